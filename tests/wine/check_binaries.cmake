cmake_minimum_required(VERSION 3.25)
# Reads the built Windows binaries' tables with objdump:
#   qmr517.dll  exports exactly the library's 31 names (no more, none by
#               ordinal only) and imports only system DLLs;
#   qmrio.sys   is a native-subsystem image with an entry point that exports
#               no names and imports only ntoskrnl.exe and HAL.dll.
# cmake -DOBJDUMP=... -DDLL=qmr517.dll -DSYS=qmrio.sys -P check_binaries.cmake
set(expected_exports
    AboutProc CheckEvent ConfigDlgProc517 CounterEventRead CounterEventStart CounterFreqRead
    CounterFreqStart CounterPWMEnable CounterPWMSetting CounterPulseStart CounterReset
    DeviceClose DeviceConfig DeviceGetFeatures DeviceOpen DioGetCurrentDOBit
    DioGetCurrentDOByte DioReadBit DioReadPortByte DioWriteBit DioWritePortByte DllMain
    DriverProc EnableEvent _CounterConfig@20 _FreqOutReset@8 _FreqOutStart@16
    _ReadPortByte@12 _ReadPortWord@12 _WritePortByte@12 _WritePortWord@12)
# The system's own DLLs (compared case-insensitively).
set(system_dlls kernel32.dll user32.dll advapi32.dll msvcrt.dll gdi32.dll ntdll.dll comctl32.dll
    version.dll)

set(failures)

function(read_headers file out)
  execute_process(COMMAND ${OBJDUMP} -p ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${file} failed")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(imported_dlls text out)
  string(REGEX MATCHALL "DLL Name: [^\n]+" lines "${text}")
  set(dlls)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "DLL Name: *" "" name "${line}")
    string(STRIP "${name}" name)
    list(APPEND dlls "${name}")
  endforeach()
  set(${out} "${dlls}" PARENT_SCOPE)
endfunction()

# --- qmr517.dll --------------------------------------------------------------
read_headers(${DLL} text)
string(REPLACE ";" "," text_lines "${text}")
string(REPLACE "\n" ";" text_lines "${text_lines}")
set(exports)
set(in_table FALSE)
foreach(line IN LISTS text_lines)
  if(line MATCHES "^\\[Ordinal/Name Pointer\\] Table")
    set(in_table TRUE)
  elseif(in_table AND line MATCHES "^[ \t]+\\[[ 0-9]+\\] (.+)$")
    string(STRIP "${CMAKE_MATCH_1}" name)
    list(APPEND exports "${name}")
  elseif(in_table)
    set(in_table FALSE)
  endif()
endforeach()
list(SORT exports)
set(want ${expected_exports})
list(SORT want)
if(NOT exports STREQUAL want)
  set(extra ${exports})
  list(REMOVE_ITEM extra ${want})
  set(missing ${want})
  list(REMOVE_ITEM missing ${exports})
  list(APPEND failures "qmr517.dll exports: unexpected [${extra}], missing [${missing}]")
endif()
if(NOT text MATCHES "Export Address Table[ \t]+0000001f")
  list(APPEND failures "qmr517.dll: the export address table does not hold exactly 31 entries")
endif()

imported_dlls("${text}" dlls)
if(NOT dlls)
  list(APPEND failures "qmr517.dll: no import table found")
endif()
foreach(dll IN LISTS dlls)
  string(TOLOWER "${dll}" lower)
  if(NOT lower IN_LIST system_dlls)
    list(APPEND failures "qmr517.dll imports ${dll}, not a system DLL")
  endif()
endforeach()
list(LENGTH exports count)
message(STATUS "qmr517.dll exports ${count} names")
message(STATUS "qmr517.dll imports: ${dlls}")

# --- qmrio.sys -----------------------------------------------------------------
if(SYS)
  read_headers(${SYS} text)
  if(NOT text MATCHES "Subsystem[ \t]+00000001")
    list(APPEND failures "qmrio.sys is not a native-subsystem image")
  endif()
  if(text MATCHES "AddressOfEntryPoint[ \t]+00000000")
    list(APPEND failures "qmrio.sys has no entry point")
  endif()
  if(text MATCHES "\\[Ordinal/Name Pointer\\] Table\n[ \t]+\\[")
    list(APPEND failures "qmrio.sys exports names")
  endif()
  imported_dlls("${text}" dlls)
  foreach(dll IN LISTS dlls)
    string(TOLOWER "${dll}" lower)
    if(NOT lower MATCHES "^(ntoskrnl\\.exe|hal\\.dll)$")
      list(APPEND failures "qmrio.sys imports ${dll}")
    endif()
  endforeach()
  message(STATUS "qmrio.sys imports: ${dlls}")
endif()

if(failures)
  list(JOIN failures "\n  " report)
  message(FATAL_ERROR "binary checks failed:\n  ${report}")
endif()
message(STATUS "binary checks passed")
