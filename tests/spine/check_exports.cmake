# Compares the defined dynamic symbols of LIBRARY with the expected exports.
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY} OUTPUT_VARIABLE out
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
set(expected
    AboutProc CheckEvent ConfigDlgProc517 CounterConfig CounterEventRead CounterEventStart
    CounterFreqRead CounterFreqStart CounterPWMEnable CounterPWMSetting CounterPulseStart
    CounterReset DeviceClose DeviceConfig DeviceGetFeatures DeviceOpen DioGetCurrentDOBit
    DioGetCurrentDOByte DioReadBit DioReadPortByte DioWriteBit DioWritePortByte DllMain
    DriverProc EnableEvent FreqOutReset FreqOutStart ReadPortByte ReadPortWord WritePortByte
    WritePortWord)
string(REPLACE "\n" ";" lines "${out}")
set(found)
set(unexpected)
foreach(line IN LISTS lines)
  # "<address> <type> <name>"; versioned names carry "@...".
  if(line MATCHES "^[0-9a-fA-F]+ [A-Za-z] ([^@ ]+)")
    set(name ${CMAKE_MATCH_1})
    if(name MATCHES "^trx517sim_")
      continue()
    endif()
    list(FIND expected ${name} at)
    if(at EQUAL -1)
      list(APPEND unexpected ${name})
    else()
      list(APPEND found ${name})
    endif()
  endif()
endforeach()
list(REMOVE_DUPLICATES found)
set(missing ${expected})
if(found)
  list(REMOVE_ITEM missing ${found})
endif()
if(missing OR unexpected)
  message(FATAL_ERROR "exports differ: missing [${missing}] unexpected [${unexpected}]")
endif()
list(LENGTH found n)
message(STATUS "${n} exports as expected")
