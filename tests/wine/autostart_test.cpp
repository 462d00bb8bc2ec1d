// The kernel driver started by the system from the service keys that the
// configuration dialog registers, as Windows does at boot: no installer, no
// image path, only qmrio.sys in the system's drivers folder.
//   autostart_test configure   DeviceConfig for device 1, OK pressed by a
//                              second thread; checks the QMRIO service key
//   autostart_test check       after a restart of the prefix: the service
//                              runs and device 1 opens and reaches its card
// autostart.sh runs the two steps around the restart.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "include/qmr517.h"
#include "qmrio/driver_core.h"
#include "qmrio/kernel/qmrio_control.h"

namespace {

constexpr char kCaption[] = "Morvane TRX-517 6CH Counter Card ";
constexpr char kServiceKey[] = "SYSTEM\\CurrentControlSet\\Services\\QMRIO";

int Fail(const char* what, unsigned long code) {
  std::fprintf(stderr, "autostart_test: %s (%lu)\n", what, code);
  return 1;
}

bool QueryDword(HKEY key, const char* name, DWORD* value) {
  DWORD type = 0, size = sizeof *value;
  return RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
             ERROR_SUCCESS &&
         type == REG_DWORD;
}

int Configure(HMODULE lib) {
  using DeviceConfigFn = int32_t(WINAPI*)(int32_t, uint32_t, void*);
  auto config = reinterpret_cast<DeviceConfigFn>(
      reinterpret_cast<void*>(GetProcAddress(lib, "DeviceConfig")));
  if (!config) return Fail("no DeviceConfig export", 0);
  // The user presses OK once the dialog shows with its button, and again
  // while it stays (a click before the dialog is ready would be lost).
  std::atomic<bool> done{false};
  std::atomic<bool> pressed{false};
  std::thread user([&] {
    for (int i = 0; i < 600 && !done; ++i) {
      HWND dialog = FindWindowA("#32770", kCaption);
      HWND ok = dialog ? GetDlgItem(dialog, 1) : nullptr;
      if (ok && IsWindowVisible(dialog)) {
        PostMessageA(ok, BM_CLICK, 0, 0);
        pressed = true;
      }
      Sleep(100);
    }
  });
  const int32_t result = config(1, 84, nullptr);
  done = true;
  user.join();
  if (!pressed) return Fail("the configuration dialog did not appear", 0);
  if (result != 0) return Fail("DeviceConfig did not return 0", static_cast<unsigned long>(result));

  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return Fail("no QMRIO service key after OK", 0);
  }
  DWORD type = 0, start = 0;
  const bool ok = QueryDword(key, "Type", &type) && QueryDword(key, "Start", &start);
  const bool imagePath =
      RegQueryValueExA(key, "ImagePath", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
  RegCloseKey(key);
  if (!ok || type != 1 || start != 2) return Fail("QMRIO service key: Type/Start", start);
  if (imagePath) return Fail("QMRIO service key has an ImagePath", 0);
  std::printf("autostart_test: OK registered the QMRIO service (Type 1, Start 2, no ImagePath)\n");
  return 0;
}

int Check(HMODULE lib) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE service = manager ? OpenServiceA(manager, "QMRIO", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS status{};
  // The system starts automatic services while it boots; give it time.
  for (int i = 0; i < 300; ++i) {
    if (service && QueryServiceStatus(service, &status) &&
        status.dwCurrentState == SERVICE_RUNNING) {
      break;
    }
    Sleep(100);
  }
  if (service) CloseServiceHandle(service);
  if (manager) CloseServiceHandle(manager);
  if (status.dwCurrentState != SERVICE_RUNNING) {
    return Fail("the QMRIO service is not running after the restart", status.dwCurrentState);
  }

  using DriverProcFn = uint32_t(WINAPI*)(uint32_t, uint32_t, uint32_t, uintptr_t, uintptr_t);
  auto proc =
      reinterpret_cast<DriverProcFn>(reinterpret_cast<void*>(GetProcAddress(lib, "DriverProc")));
  uint32_t handle = 0;
  uint32_t r = proc(0, 0, QMR517_FN_DEVICE_OPEN, 1, reinterpret_cast<uintptr_t>(&handle));
  if (r != 0) return Fail("DeviceOpen(1) after the restart", r);
  // The card answers: a digital output written through the library shows on
  // the simulated card.
  Qmr517DioWritePortBlock write{0, 0xFF, 0xA5};
  r = proc(0, 0, QMR517_FN_DIO_WRITE_PORT_BYTE, handle, reinterpret_cast<uintptr_t>(&write));
  proc(0, 0, QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle), 0);
  if (r != 0) return Fail("DioWritePortByte on device 1", r);
  HANDLE control =
      CreateFileA(qmrio::kControlDevicePath, GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (control == INVALID_HANDLE_VALUE) return Fail("the control device", GetLastError());
  uint8_t latches[2] = {};
  DWORD got = 0;
  const BOOL ok =
      DeviceIoControl(control, qmrio::kGetOutputsControl, nullptr, 0, latches, 2, &got, nullptr);
  CloseHandle(control);
  if (!ok || latches[0] != 0xA5) return Fail("the card's output latch", latches[0]);
  std::printf(
      "autostart_test: the system started qmrio.sys by the service's name; device 1 "
      "serves its card\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  HMODULE lib = LoadLibraryA("qmr517.dll");
  if (!lib) return Fail("LoadLibraryA(qmr517.dll)", GetLastError());
  if (argc == 2 && std::strcmp(argv[1], "configure") == 0) return Configure(lib);
  if (argc == 2 && std::strcmp(argv[1], "check") == 0) return Check(lib);
  std::fprintf(stderr, "usage: autostart_test configure|check\n");
  return 2;
}
