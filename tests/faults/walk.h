// Fault-injection walks: run an operation once without faults to learn every
// system call it makes, then once per call with that call failing, and check
// the result, the state afterwards and that nothing leaked.
//
// The library runs on a CallLog, a pass-through Os in front of a SimOs that
// records each call with what it names (the value, key, device or event, the
// request code). Kernel requests, registry calls and allocations are failed by
// the SimOs's own fault injection (counted per category, as the SimOs counts
// them); the event calls (OpenEvent, WaitForSingleObject, ResetEvent and the
// name conversion MultiByteToWideChar), which the SimOs does not fail, are
// failed here. A kernel request can also be "swallowed": not delivered, yet
// reported as done, a read answering zeros - which is what a library that
// ignores failed requests must not be able to tell from a failure.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device/device_ops.h"
#include "device/device_record.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"
#include "tests/faults/card_device.h"

namespace qmr_evidence {

using qmr::OsHandle;

enum class Api {
  CreateFile,
  DeviceIoControl,
  CloseHandle,
  RegOpenKeyEx,
  RegQueryValueEx,
  RegCreateKeyEx,
  RegSetValueEx,
  RegEnumKeyEx,
  RegDeleteKey,
  RegCloseKey,
  GlobalAlloc,
  GlobalLock,
  GlobalUnlock,
  GlobalFree,
  OpenEvent,
  WaitForSingleObject,
  ResetEvent,
  Sleep,
  GetTickCount,
  MultiByteToWideChar,
};

const char* ApiName(Api api);

// What fault injection counts a call under; None: never made to fail.
enum class Category { None, Kernel, Registry, Alloc, Event };
Category CategoryOf(Api api);

struct Call {
  Api api;
  std::string name;   // value, subkey, device or event name ("" when none)
  uint32_t code = 0;  // request code of a DeviceIoControl
  Category category = Category::None;
  uint64_t index = 0;   // 1-based position among the calls of its category
  bool failed = false;  // made to fail (or swallowed) by injection
  std::string Describe() const;
};

// How an injected call fails.
enum class Fault { Fail, Swallow };

class CallLog : public qmr::Os {
 public:
  explicit CallLog(qmr::SimOs& sim) : sim_(sim) {}

  // Starts a new count: the calls from here on are numbered from 1 in each
  // category, here and in the SimOs.
  void Mark();
  std::vector<Call> Calls() const;
  // Makes the call at position `index` of `category` (counted from the last
  // Mark) fail with `error`, or swallows it.
  void Inject(Category category, uint64_t index, uint32_t error, Fault how = Fault::Fail);

  // --- Os ----------------------------------------------------------------------
  OsHandle CreateFile(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override;
  int DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) override;
  int CloseHandle(OsHandle handle) override;
  uint32_t GetLastError() override { return sim_.GetLastError(); }
  int32_t RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                       OsHandle* result) override;
  int32_t RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                          uint32_t* size) override;
  int32_t RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                         OsHandle* result, uint32_t* disposition) override;
  int32_t RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                        uint32_t size) override;
  int32_t RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) override;
  int32_t RegDeleteKey(OsHandle key, const char* subKey) override;
  int32_t RegCloseKey(OsHandle key) override;
  OsHandle GlobalAlloc(uint32_t flags, size_t bytes) override;
  void* GlobalLock(OsHandle block) override;
  int GlobalUnlock(OsHandle block) override;
  OsHandle GlobalFree(OsHandle block) override;
  OsHandle OpenEvent(uint32_t access, int inherit, const char* name) override;
  uint32_t WaitForSingleObject(OsHandle handle, uint32_t milliseconds) override;
  int ResetEvent(OsHandle event) override;
  void Sleep(uint32_t milliseconds) override;
  uint32_t GetTickCount() override;
  int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                          char16_t* dst, int dstLen) override;

 private:
  // Logs a call; true when it is the one to fail or swallow.
  bool Log(Api api, std::string name, uint32_t code = 0);
  void MarkFailed();

  qmr::SimOs& sim_;
  mutable std::mutex lock_;
  std::vector<Call> calls_;
  std::map<Category, uint64_t> counts_;
  std::optional<Category> injectCategory_;
  uint64_t injectIndex_ = 0;
  uint32_t injectError_ = 0;
  Fault injectHow_ = Fault::Fail;
};

// A whole simulated system: SimOs (manual clock), the call log in front of it,
// the headless dialogs, a card served as device 0 at base 0x240 and the
// library on top. Device 1 has settings at 0x300 and a card too; device 2 has
// settings but no kernel driver.
struct System {
  System();
  ~System();
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  qmr::SimOs sim;
  CallLog os{sim};
  qmr::SimDialogOs dialogs;
  std::shared_ptr<CardDevice> card0;
  std::shared_ptr<CardDevice> card1;
  qmr::Library lib{os, dialogs};

  // Opens `device` (must succeed) and returns its handle.
  uint32_t Open(uint32_t device);
  qmr::DeviceRecord* Record(uint32_t handle) { return qmr::FindRecordByHandle(lib, handle); }
  // Closes every open device until the list is empty.
  void CloseAll();
};

// The host-visible state of a record, one field per line.
std::string RecordState(const qmr::DeviceRecord& r);

// The keys and values below `path`, as "key|value|type|hex" lines in order.
std::string RegistryTree(qmr::SimOs& sim, const std::string& path);

// Expects the SimOs's live counts back at zero (no block, handle or event
// object outlives the closes).
void ExpectNothingLive(qmr::SimOs& sim);

// One walk. `setup` prepares a fresh system without faults; `op` runs the
// operation under test and returns its result; `check` gets the result and
// the failed call (null on the fault-free run) and checks the state. Every
// call of `op` that a category counts is failed once, with `error(call)`.
struct WalkSpec {
  std::string name;
  std::function<void(System&)> setup;
  std::function<uint32_t(System&)> op;
  std::function<void(System&, uint32_t result, const Call* failed,
                     const std::vector<Call>& faultFree)>
      check;
  std::function<uint32_t(const Call&)> error;  // default: DefaultError
};

uint32_t DefaultError(const Call& call);

// Runs the walk; returns the fault-free call list.
std::vector<Call> RunWalk(const WalkSpec& spec);

// Position of the first call in `calls` with api and name, or -1.
int Find(const std::vector<Call>& calls, Api api, const std::string& name = "");

}  // namespace qmr_evidence
