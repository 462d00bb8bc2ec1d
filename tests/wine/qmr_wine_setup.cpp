// Installs and removes the simulated kernel driver in the run's Wine prefix.
//   qmr_wine_setup install C:\path\qmrio.sys   settings keys of the fixture's
//                                              cards, then the kernel service
//                                              QMRIO, started and RUNNING
//   qmr_wine_setup remove                      stops and deletes the service
// Exit status 0 on success; every failure is printed with the system's code.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tests/wine/fixture_devices.h"

namespace {

using qmr_wine::kFixtureDevices;
using qmr_wine::kServiceName;
using qmr_wine::kServicesKey;

// Prints the message and returns false in each case, so callers can write `condition || fail(...)`
// and pass the result straight up.
bool fail(const char* what, DWORD error) {
  std::fprintf(stderr, "qmr_wine_setup: %s failed, error %lu\n", what, error);
  return false;
}

bool setString(HKEY key, const char* name, const std::string& text) {
  // REG_SZ data is stored with its terminating zero, so the length is size() + 1: "QMRIO" is
  // written as 6 bytes.
  LONG rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           static_cast<DWORD>(text.size() + 1));
  return rc == ERROR_SUCCESS || fail(name, rc);
}

bool setDword(HKEY key, const char* name, DWORD value) {
  LONG rc =
      RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
  return rc == ERROR_SUCCESS || fail(name, rc);
}

// Opens the key when it already exists and creates it otherwise, so a repeated install overwrites
// values instead of failing. On success the caller owns the handle and has to close it; on failure
// there is nothing to close.
bool createKey(const std::string& path, HKEY* key) {
  LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, key, nullptr);
  return rc == ERROR_SUCCESS || fail(path.c_str(), rc);
}

// The two keys of one card, with the values and types of the settings store.
bool writeDeviceKeys(const qmr_wine::FixtureDevice& d) {
  char name[32];
  // Device numbers are padded to three digits: number 1 gives the key name Device001.
  std::snprintf(name, sizeof name, "Device%03lu", static_cast<unsigned long>(d.number));
  char deviceName[32];
  // The base address appears in lower-case hex without a prefix, so 0x300 would give "TRX-517
  // I/O=300H".
  std::snprintf(deviceName, sizeof deviceName, "TRX-517 I/O=%xH", d.baseAddress);

  HKEY key;
  if (!createKey(std::string(kServicesKey) + "QMRDAQ\\" + name, &key)) return false;
  // The && chain stops at the first value that fails, so one failure prints one message, and the
  // key is still closed below before the result is looked at.
  bool ok = setString(key, "DeviceName", deviceName) &&
            setString(key, "DriverName", "qmr517.dll") && setString(key, "KernelKey", "QMRIO") &&
            setDword(key, "BoardID", 84);
  RegCloseKey(key);
  if (!ok) return false;

  // The second key sits below the service's own key and carries the same card name as the first,
  // plus the card's resources: base address, port count and interrupt.
  if (!createKey(std::string(kServicesKey) + kServiceName + "\\" + name, &key)) return false;
  ok = setString(key, "DeviceName", deviceName) && setString(key, "DriverName", "qmr517.dll") &&
       setString(key, "KernelKey", "QMRIO") && setDword(key, "BaseAddress", d.baseAddress) &&
       setDword(key, "BoardID", 84) && setDword(key, "IoPortCount", 32) &&
       setDword(key, "AllowConflicts", 1) && setDword(key, "Interrupt", d.interrupt) &&
       setDword(key, "CountEdge", 0);
  // Writes Filter0 to Filter5. With ok in the loop condition, an earlier failure skips the loop
  // and a failure inside it ends it.
  for (int ch = 0; ok && ch < 6; ++ch) {
    char filter[16];
    std::snprintf(filter, sizeof filter, "Filter%d", ch);
    ok = setDword(key, filter, 0);
  }
  RegCloseKey(key);
  return ok;
}

// Polls every 50 ms until the service reports the wanted state. It returns false, with a message,
// when the query fails or more than timeoutMs has passed.
bool waitForState(SC_HANDLE service, DWORD wanted, DWORD timeoutMs) {
  DWORD start = GetTickCount();
  SERVICE_STATUS status{};
  for (;;) {
    if (!QueryServiceStatus(service, &status)) return fail("QueryServiceStatus", GetLastError());
    if (status.dwCurrentState == wanted) return true;
    // The unsigned difference stays right when the tick count wraps past 2^32 between the two
    // readings.
    if (GetTickCount() - start > timeoutMs) {
      std::fprintf(stderr, "qmr_wine_setup: service state %lu, waited for %lu\n",
                   status.dwCurrentState, wanted);
      return false;
    }
    Sleep(50);
  }
}

// Stops and deletes the service when it exists. True when it is gone.
bool removeService(SC_HANDLE manager) {
  SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_ALL_ACCESS);
  if (!service) {
    DWORD e = GetLastError();
    // A service that does not exist counts as removed, so both a first install and a repeated
    // remove succeed here.
    return e == ERROR_SERVICE_DOES_NOT_EXIST || fail("OpenService", e);
  }
  SERVICE_STATUS status{};
  // A driver that is not running refuses the stop request; that is no error here, and the code
  // goes straight on to the deletion.
  if (ControlService(service, SERVICE_CONTROL_STOP, &status)) {
    waitForState(service, SERVICE_STOPPED, 30000);
  }
  bool ok = DeleteService(service) || fail("DeleteService", GetLastError());
  // The service manager drops a deleted service once it is stopped and its last handle is closed,
  // so this close has to come before a service of the same name can be created.
  CloseServiceHandle(service);
  return ok;
}

bool install(const char* imagePath) {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager", GetLastError());
  // Starts from a clean state: an earlier service of this name has to go first, since
  // CreateServiceA refuses a name already in use.
  bool ok = removeService(manager);
  SC_HANDLE service = nullptr;
  if (ok) {
    service = CreateServiceA(manager, kServiceName, kServiceName, SERVICE_ALL_ACCESS,
                             SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             imagePath, nullptr, nullptr, nullptr, nullptr, nullptr);
    ok = service || fail("CreateService", GetLastError());
  }
  // The card keys are written after the service is created, because one of them lies below its
  // key, and before it is started, because the driver takes its devices from the keys it finds at
  // start.
  for (const auto& d : kFixtureDevices) ok = ok && writeDeviceKeys(d);
  if (ok) ok = StartServiceA(service, 0, nullptr) || fail("StartService", GetLastError());
  // StartServiceA can return before the driver is up, so success is reported after RUNNING is
  // seen, with up to 60 seconds allowed.
  if (ok) ok = waitForState(service, SERVICE_RUNNING, 60000);
  if (ok) std::printf("qmr_wine_setup: service QMRIO running from %s\n", imagePath);
  if (service) CloseServiceHandle(service);
  CloseServiceHandle(manager);
  return ok;
}

bool remove() {
  SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return fail("OpenSCManager", GetLastError());
  bool ok = removeService(manager);
  CloseServiceHandle(manager);
  if (ok) std::printf("qmr_wine_setup: service QMRIO removed\n");
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit status 1 means the requested action failed and 2 means the arguments were not understood.
  // The argument count must match exactly, so "install" without a path ends in the usage text.
  if (argc == 3 && std::strcmp(argv[1], "install") == 0) return install(argv[2]) ? 0 : 1;
  if (argc == 2 && std::strcmp(argv[1], "remove") == 0) return remove() ? 0 : 1;
  std::fprintf(stderr, "usage: qmr_wine_setup install IMAGE-PATH | remove\n");
  return 2;
}
