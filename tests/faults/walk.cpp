/*
 * Records the system calls that an operation of the library makes on a simulated OS, then repeats
 * the operation with one of those calls failing at a time. RunWalk drives this: each run builds a
 * fresh System, lets the setup finish, calls Mark and runs the operation through CallLog, whose
 * wrappers log a call before passing it to the SimOs. Failures work by position within a category,
 * so the log and the SimOs must start counting together and agree on what they count. The
 * remaining helpers turn record and registry state into comparable text and check that nothing
 * stays open.
 */
#include "tests/faults/walk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "dio/dio.h"

namespace qmr_evidence {

const char* ApiName(Api api) {
  switch (api) {
    case Api::CreateFile:
      return "CreateFile";
    case Api::DeviceIoControl:
      return "DeviceIoControl";
    case Api::CloseHandle:
      return "CloseHandle";
    case Api::RegOpenKeyEx:
      return "RegOpenKeyEx";
    case Api::RegQueryValueEx:
      return "RegQueryValueEx";
    case Api::RegCreateKeyEx:
      return "RegCreateKeyEx";
    case Api::RegSetValueEx:
      return "RegSetValueEx";
    case Api::RegEnumKeyEx:
      return "RegEnumKeyEx";
    case Api::RegDeleteKey:
      return "RegDeleteKey";
    case Api::RegCloseKey:
      return "RegCloseKey";
    case Api::GlobalAlloc:
      return "GlobalAlloc";
    case Api::GlobalLock:
      return "GlobalLock";
    case Api::GlobalUnlock:
      return "GlobalUnlock";
    case Api::GlobalFree:
      return "GlobalFree";
    case Api::OpenEvent:
      return "OpenEvent";
    case Api::WaitForSingleObject:
      return "WaitForSingleObject";
    case Api::ResetEvent:
      return "ResetEvent";
    case Api::Sleep:
      return "Sleep";
    case Api::GetTickCount:
      return "GetTickCount";
    case Api::MultiByteToWideChar:
      return "MultiByteToWideChar";
  }
  // Every enumerator returns above. With no default label, a compiler can warn when a new Api
  // value has no name here.
  return "?";
}

// Decides which counter a call advances, so for kernel, registry and allocation calls the grouping
// has to match the SimOs's own; otherwise an injected index would hit a different call there than
// in the log. RunWalk cross-checks the kernel and registry totals, but not the allocation ones.
Category CategoryOf(Api api) {
  switch (api) {
    case Api::CreateFile:
    case Api::DeviceIoControl:
      return Category::Kernel;
    case Api::RegOpenKeyEx:
    case Api::RegQueryValueEx:
    case Api::RegCreateKeyEx:
    case Api::RegSetValueEx:
    case Api::RegEnumKeyEx:
    case Api::RegDeleteKey:
    case Api::RegCloseKey:
      return Category::Registry;
    case Api::GlobalAlloc:
    case Api::GlobalLock:
      return Category::Alloc;
    case Api::OpenEvent:
    case Api::WaitForSingleObject:
    case Api::ResetEvent:
    case Api::MultiByteToWideChar:
      return Category::Event;
    default:
      // Releases and timing calls such as CloseHandle, GlobalUnlock, GlobalFree and Sleep end up
      // here: they are logged, but get no index and no failing run.
      return Category::None;
  }
}

// RunWalk compares these strings between runs to tell whether two calls are the same, so only
// values that repeat from run to run belong in them; a handle value would not. A request with code
// 0x1234 reads "DeviceIoControl(0x00001234)".
std::string Call::Describe() const {
  std::ostringstream s;
  s << ApiName(api) << "(" << name;
  if (api == Api::DeviceIoControl) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", code);
    s << hex;
  }
  s << ")";
  return s.str();
}

// --- CallLog -----------------------------------------------------------------

void CallLog::Mark() {
  std::lock_guard<std::mutex> hold(lock_);
  calls_.clear();
  counts_.clear();
  // The category alone arms an injection; the index, error and kind left from the last one have no
  // effect without it.
  injectCategory_.reset();
  // Both sides restart together, so that index 1 means the same call in the log and in the SimOs.
  sim_.ClearFaults();
  sim_.ResetCallCounts();
}

std::vector<Call> CallLog::Calls() const {
  // The copy is made under the lock, so a test can go through it while another thread is still
  // logging.
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

// Call this after Mark, which would drop the injection. A kernel, registry or allocation failure
// is armed twice with the same index: here, to flag the log entry, and in the SimOs, which
// produces the failure. Event failures and swallowed requests are not armed in the SimOs, as the
// wrappers below answer those themselves.
void CallLog::Inject(Category category, uint64_t index, uint32_t error, Fault how) {
  std::lock_guard<std::mutex> hold(lock_);
  injectCategory_ = category;
  injectIndex_ = index;
  injectError_ = error;
  injectHow_ = how;
  if (how == Fault::Fail) {
    switch (category) {
      case Category::Kernel:
        sim_.FailCall(qmr::SimCall::Kernel, index, error);
        break;
      case Category::Registry:
        sim_.FailCall(qmr::SimCall::Registry, index, error);
        break;
      case Category::Alloc:
        sim_.FailCall(qmr::SimCall::Alloc, index, error);
        break;
      default:
        break;
    }
  }
}

bool CallLog::Log(Api api, std::string name, uint32_t code) {
  std::lock_guard<std::mutex> hold(lock_);
  Call c;
  c.api = api;
  c.name = std::move(name);
  c.code = code;
  c.category = CategoryOf(api);
  // The increment comes first, so positions start at 1; calls without a category keep index 0.
  if (c.category != Category::None) c.index = ++counts_[c.category];
  // Matches one call only, because the count moves past the index: with Kernel and 3 injected, the
  // third kernel call is flagged and the fourth is not.
  c.failed = injectCategory_ && *injectCategory_ == c.category && injectIndex_ == c.index;
  calls_.push_back(c);
  return c.failed;
}

OsHandle CallLog::CreateFile(const char* name, uint32_t access, uint32_t share,
                             uint32_t disposition, uint32_t flags) {
  // The result of Log is not needed, since the SimOs fails the call itself at the same index. A
  // null name is logged as "" because a std::string cannot be built from null, while the SimOs
  // still gets the original pointer.
  Log(Api::CreateFile, name != nullptr ? name : "");
  return sim_.CreateFile(name, access, share, disposition, flags);
}

int CallLog::DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize,
                             void* out, uint32_t outSize, uint32_t* returned) {
  const bool hit = Log(Api::DeviceIoControl, "", code);
  // Only a swallowed request is answered here; one that is to fail goes on to the SimOs. With an
  // 8-byte output buffer the caller sees eight zero bytes and a returned size of 8, without a
  // buffer a size of 0. `returned` must not be null on this path.
  if (hit && injectHow_ == Fault::Swallow) {
    // Not delivered; reported as done, a read answering zeros.
    if (out != nullptr) std::memset(out, 0, outSize);
    *returned = out != nullptr ? outSize : 0;
    // Clears an error left by an earlier call, so that GetLastError agrees with the reported
    // success.
    sim_.SetLastError(0);
    return 1;
  }
  return sim_.DeviceIoControl(device, code, in, inSize, out, outSize, returned);
}

int CallLog::CloseHandle(OsHandle handle) {
  Log(Api::CloseHandle, "");
  return sim_.CloseHandle(handle);
}

int32_t CallLog::RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                              OsHandle* result) {
  Log(Api::RegOpenKeyEx, subKey != nullptr ? subKey : "");
  return sim_.RegOpenKeyEx(key, subKey, options, sam, result);
}

int32_t CallLog::RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                                 uint32_t* size) {
  Log(Api::RegQueryValueEx, name != nullptr ? name : "");
  return sim_.RegQueryValueEx(key, name, type, data, size);
}

int32_t CallLog::RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                                OsHandle* result, uint32_t* disposition) {
  Log(Api::RegCreateKeyEx, subKey != nullptr ? subKey : "");
  return sim_.RegCreateKeyEx(key, subKey, options, sam, result, disposition);
}

int32_t CallLog::RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                               uint32_t size) {
  Log(Api::RegSetValueEx, name != nullptr ? name : "");
  return sim_.RegSetValueEx(key, name, type, data, size);
}

int32_t CallLog::RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) {
  // The index stands in for a name, so the steps of an enumeration can be told apart in the log.
  Log(Api::RegEnumKeyEx, std::to_string(index));
  return sim_.RegEnumKeyEx(key, index, name, nameSize);
}

int32_t CallLog::RegDeleteKey(OsHandle key, const char* subKey) {
  Log(Api::RegDeleteKey, subKey != nullptr ? subKey : "");
  return sim_.RegDeleteKey(key, subKey);
}

int32_t CallLog::RegCloseKey(OsHandle key) {
  Log(Api::RegCloseKey, "");
  return sim_.RegCloseKey(key);
}

OsHandle CallLog::GlobalAlloc(uint32_t flags, size_t bytes) {
  // With the size as the name, a walk also notices when an allocation before the failing call
  // changes its size between runs.
  Log(Api::GlobalAlloc, std::to_string(bytes));
  return sim_.GlobalAlloc(flags, bytes);
}

void* CallLog::GlobalLock(OsHandle block) {
  Log(Api::GlobalLock, "");
  return sim_.GlobalLock(block);
}

int CallLog::GlobalUnlock(OsHandle block) {
  Log(Api::GlobalUnlock, "");
  return sim_.GlobalUnlock(block);
}

OsHandle CallLog::GlobalFree(OsHandle block) {
  Log(Api::GlobalFree, "");
  return sim_.GlobalFree(block);
}

OsHandle CallLog::OpenEvent(uint32_t access, int inherit, const char* name) {
  // The SimOs is not asked at all when this call is to fail. The error is still stored there,
  // because GetLastError reads it from the SimOs.
  if (Log(Api::OpenEvent, name != nullptr ? name : "")) {
    sim_.SetLastError(injectError_);
    return nullptr;
  }
  return sim_.OpenEvent(access, inherit, name);
}

uint32_t CallLog::WaitForSingleObject(OsHandle handle, uint32_t milliseconds) {
  // The entry is in the log before the wait begins, which lets another thread see that a waiter
  // has arrived. Log has released its lock by then, so calls from other threads are not held up
  // during the wait.
  if (Log(Api::WaitForSingleObject, std::to_string(milliseconds))) {
    sim_.SetLastError(injectError_);
    return qmr::os::kWaitFailed;
  }
  return sim_.WaitForSingleObject(handle, milliseconds);
}

int CallLog::ResetEvent(OsHandle event) {
  if (Log(Api::ResetEvent, "")) {
    sim_.SetLastError(injectError_);
    return 0;
  }
  return sim_.ResetEvent(event);
}

void CallLog::Sleep(uint32_t milliseconds) {
  Log(Api::Sleep, std::to_string(milliseconds));
  sim_.Sleep(milliseconds);
}

uint32_t CallLog::GetTickCount() {
  // Not logged: waits poll it in loops, and it cannot fail.
  return sim_.GetTickCount();
}

int CallLog::MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                                 char16_t* dst, int dstLen) {
  if (Log(Api::MultiByteToWideChar, src != nullptr ? src : "")) {
    sim_.SetLastError(injectError_);
    return 0;
  }
  return sim_.MultiByteToWideChar(codePage, flags, src, srcLen, dst, dstLen);
}

// --- System --------------------------------------------------------------------

System::System() {
  sim.SetManualWaitRealMs(0);
  // The library is a member and so already exists here; the settings and cards only need to be in
  // place before the first Open.
  WriteSettingsKey(sim, 0, qmr::kBoardTypeCode, 0x240);
  WriteSettingsKey(sim, 1, qmr::kBoardTypeCode, 0x300);
  WriteSettingsKey(sim, 2, qmr::kBoardTypeCode, 0x320);
  card0 = std::make_shared<CardDevice>(sim);
  card1 = std::make_shared<CardDevice>(sim);
  sim.RegisterDevice(KernelName(0), card0);
  sim.RegisterDevice(KernelName(1), card1);
}

System::~System() {
  // The cards hold on to the SimOs; they go first.
  sim.UnregisterDevice(KernelName(0));
  // Both names are unregistered before the references below are dropped. Devices still open are
  // not closed by this body; CloseAll does that.
  sim.UnregisterDevice(KernelName(1));
  card0.reset();
  card1.reset();
}

uint32_t System::Open(uint32_t device) {
  uint32_t handle = 0;
  const uint32_t r = qmr::DeviceOpen(lib, device, &handle);
  // A fatal ASSERT cannot be used in a function that returns a value, so after a failed open the
  // test goes on with whatever handle DeviceOpen left, 0 if it wrote none.
  EXPECT_EQ(r, 0u) << "opening device " << device;
  return handle;
}

void System::CloseAll() {
  // Takes the head of the list anew each round, since a close can change the list. The guard ends
  // the loop after 1000 rounds if closing does not empty it, and the check below then reports
  // that.
  for (int guard = 0; lib.OpenDeviceList != nullptr && guard < 1000; ++guard) {
    // A local copy, because DeviceClose takes the address of the handle variable and may write to
    // it.
    uint32_t handle = lib.OpenDeviceList->Handle;
    qmr::DeviceClose(lib, &handle);
  }
  EXPECT_EQ(lib.OpenDeviceList, nullptr) << "the open-device list does not empty";
}

std::string RecordState(const qmr::DeviceRecord& r) {
  std::ostringstream s;
  auto row = [&](const char* name, const auto& array, int n) {
    s << name << ":";
    // The cast makes byte-sized elements print as numbers instead of characters.
    for (int i = 0; i < n; ++i) s << " " << static_cast<uint64_t>(array[i]);
    s << "\n";
  };
  s << "DeviceNumber: " << r.DeviceNumber << "\nOpenCount: " << r.OpenCount << "\n";
  row("DoShadow", r.DoShadow, 2);
  row("EventFirstRead", r.EventFirstRead, 6);
  row("EventOverflows", r.EventOverflows, 6);
  row("EventBase", r.EventBase, 6);
  row("EventLastCount", r.EventLastCount, 6);
  row("FreqFirstRead", r.FreqFirstRead, 6);
  row("FreqOverflows", r.FreqOverflows, 6);
  row("FreqLastCount", r.FreqLastCount, 6);
  row("FreqLastTick", r.FreqLastTick, 6);
  row("FreqLastTotal", r.FreqLastTotal, 6);
  s << "GeneratorMask: " << r.GeneratorMask << "\n";
  row("ChannelMode", r.ChannelMode, 6);
  // Only whether an event handle is present is printed, as its value can differ between two runs
  // that are otherwise equal.
  s << "EventEnabled: " << r.EventEnabled << "\nEventType: " << r.EventType
    << "\nEventCount: " << r.EventCount << "\nEventHandle: " << (r.EventHandle != nullptr)
    << "\nPwmTimeBase:";
  // Default stream precision gives six significant digits, so smaller differences between two time
  // bases do not show.
  for (float f : r.PwmTimeBase) s << " " << f;
  s << "\nBaseAddress: " << r.Settings.BaseAddress << "\n";
  return s.str();
}

namespace {
// Goes depth first: the key, its values, then its subkeys, in the order the SimOs lists them. A
// value of type 3 with the bytes 40 02 ends in "|3|4002". A missing key adds nothing, so
// RegistryTree then returns an empty string.
void Tree(qmr::SimOs& sim, const std::string& path, std::ostringstream& s) {
  if (!sim.KeyExists(path)) return;
  s << path << "\n";
  for (const std::string& v : sim.ValueNames(path)) {
    // Used below without a check, because the name has just come from ValueNames; the registry
    // must not change in between.
    auto value = sim.GetValue(path, v);
    s << path << "|" << v << "|" << value->type << "|";
    char hex[4];
    for (uint8_t b : value->data) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      s << hex;
    }
    s << "\n";
  }
  for (const std::string& k : sim.SubKeys(path)) Tree(sim, path + "\\" + k, s);
}
}  // namespace

std::string RegistryTree(qmr::SimOs& sim, const std::string& path) {
  std::ostringstream s;
  Tree(sim, path, s);
  return s.str();
}

void ExpectNothingLive(qmr::SimOs& sim) {
  // These checks are non-fatal, so one run reports each kind of leak. They hold only after the
  // devices are closed.
  EXPECT_EQ(sim.LiveBlocks(), 0u) << "memory blocks left";
  EXPECT_EQ(sim.LiveKeyHandles(), 0u) << "registry keys left open";
  EXPECT_EQ(sim.LiveDeviceHandles(), 0u) << "kernel channels left open";
  EXPECT_EQ(sim.LiveEventHandles(), 0u) << "event handles left open";
}

uint32_t DefaultError(const Call& call) {
  switch (call.category) {
    case Category::Registry:
      return qmr::err::kAccessDenied;
    case Category::Alloc:
      return qmr::err::kNotEnoughMemory;
    case Category::Kernel:
      // An open fails as if the driver were absent, a request as if the device itself had failed.
      return call.api == Api::CreateFile ? qmr::err::kFileNotFound : 1117;  // ERROR_IO_DEVICE
    case Category::Event:
      return call.api == Api::OpenEvent ? qmr::err::kFileNotFound : qmr::err::kInvalidHandle;
    default:
      return 0;
  }
}

int Find(const std::vector<Call>& calls, Api api, const std::string& name) {
  for (size_t i = 0; i < calls.size(); ++i) {
    // An empty name matches any call of that api, so it cannot be used to look for calls logged
    // without a name.
    if (calls[i].api == api && (name.empty() || calls[i].name == name)) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::vector<Call> RunWalk(const WalkSpec& spec) {
  std::vector<Call> faultFree;
  {
    SCOPED_TRACE(spec.name + ", without faults");
    System s;
    spec.setup(s);
    // Comes after the setup, so that only the operation's own calls are numbered and later failed.
    s.os.Mark();
    const uint32_t r = spec.op(s);
    // Taken before the check and CloseAll, whose own calls would otherwise join the list and get
    // failing runs too.
    faultFree = s.os.Calls();
    // The call log counts as the SimOs does.
    EXPECT_EQ(
        s.sim.CallCount(qmr::SimCall::Kernel),
        static_cast<uint64_t>(std::count_if(faultFree.begin(), faultFree.end(), [](const Call& c) {
          return c.category == Category::Kernel;
        })));
    EXPECT_EQ(
        s.sim.CallCount(qmr::SimCall::Registry),
        static_cast<uint64_t>(std::count_if(faultFree.begin(), faultFree.end(), [](const Call& c) {
          return c.category == Category::Registry;
        })));
    spec.check(s, r, nullptr, faultFree);
    s.CloseAll();
    ExpectNothingLive(s.sim);
  }
  // One run per counted call: two kernel requests, a registry call and a CloseHandle give three
  // runs.
  for (const Call& target : faultFree) {
    if (target.category == Category::None) continue;
    const uint32_t error = spec.error ? spec.error(target) : DefaultError(target);
    SCOPED_TRACE(spec.name + ", failing " + target.Describe() + " (call " +
                 std::to_string(target.index) + " of its kind, error " + std::to_string(error) +
                 ")");
    System s;
    spec.setup(s);
    s.os.Mark();
    s.os.Inject(target.category, target.index, error);
    const uint32_t r = spec.op(s);
    const std::vector<Call> calls = s.os.Calls();
    // The same calls as without faults up to the failing one, which failed.
    bool hit = false;
    // Stops at the failing call, because from there on the library may rightly take another path.
    // If the run ends or leaves the known sequence earlier, `hit` can stay false and the check
    // after the loop fails.
    for (size_t i = 0; i < calls.size() && i < faultFree.size(); ++i) {
      if (calls[i].failed) {
        hit = true;
        EXPECT_EQ(calls[i].Describe(), target.Describe());
        break;
      }
      EXPECT_EQ(calls[i].Describe(), faultFree[i].Describe()) << "call " << i << " differs";
    }
    EXPECT_TRUE(hit) << "the call to fail was not made";
    // The check gets the entry from the fault-free run, so its `failed` flag is false; a non-null
    // pointer is what marks a failing run.
    spec.check(s, r, &target, faultFree);
    s.CloseAll();
    ExpectNothingLive(s.sim);
  }
  return faultFree;
}

}  // namespace qmr_evidence
