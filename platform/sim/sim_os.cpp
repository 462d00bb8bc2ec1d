/*
 * Simulates a slice of the Windows API in memory: device handles and I/O controls, the registry,
 * global memory, events, a tick clock and code page conversion, along with a device that records
 * the port accesses sent to it. The API state sits in SimOs::Impl, where one handle table serves
 * keys, devices and events under one lock, while the clock and the time pollers have locks of
 * their own. A device request looks up its target under the lock, calls the device with the lock
 * released, then takes it again to log the result. Moving simulated time runs the pollers, which
 * can signal events that a wait is watching.
 */
#include "platform/sim/sim_os.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace qmr {

namespace {

// Kept per thread, as Windows keeps it, so a failure on one thread does not change what another
// thread reads back.
thread_local uint32_t tlsLastError = 0;

// Folds the ASCII letters a to z and returns other bytes as they are, so the result does not
// depend on the C locale.
char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Registry names compare as Windows compares them: case-insensitively, by
// their upper-case form.
struct CaseLess {
  // Bytes are compared unsigned, so those from 0x80 up sort after ASCII. When one name is a prefix
  // of the other the shorter sorts first: "Com" comes before "Com1", while "Irq" and "IRQ" are
  // neither before nor after each other and so are one map key.
  bool operator()(const std::string& a, const std::string& b) const {
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
      const auto x = static_cast<unsigned char>(Upper(a[i]));
      const auto y = static_cast<unsigned char>(Upper(b[i]));
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

// Equality is derived from the ordering, so it agrees with the lookups in maps that use CaseLess.
bool SameName(const std::string& a, const std::string& b) {
  return !CaseLess()(a, b) && !CaseLess()(b, a);
}

// Splits at backslashes and drops empty parts, so "\A\\B\" gives A and B. A null or empty path
// gives no parts, which Walk and WalkCreate take to mean the starting key itself.
std::vector<std::string> SplitPath(const char* path) {
  std::vector<std::string> parts;
  if (path == nullptr) return parts;
  std::string cur;
  for (const char* p = path; *p; ++p) {
    if (*p == '\\') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  return parts;
}

// The two predefined roots are recognised by value in Resolve and RegCloseKey and have no entry in
// the handle table.
constexpr uintptr_t kRootLocalMachine = 0x80000002u;
constexpr uintptr_t kRootCurrentUser = 0x80000001u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kErrAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// Turns a requested access mask into the specific rights the registry calls test later. The low 24
// bits pass through; the generic and maximum-allowed flags lie above them and are expanded here,
// since a test for a single right such as kKeyQueryValue would not see them.
uint32_t MapKeyAccess(uint32_t sam) {
  uint32_t access = sam & 0x00FFFFFFu;
  if (sam & (kMaximumAllowed | kGenericAll)) access |= os::kKeyAllAccess;
  if (sam & os::kGenericRead) access |= os::kKeyRead;
  if (sam & os::kGenericWrite) access |= sim::kKeyWrite;
  return access;
}

// Windows-1252 bytes 0x80..0x9F; 0 where the code page leaves a byte
// undefined (those map to the same code point, as Windows does).
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// Looks up bytes 0x80 to 0x9F in the table and passes other bytes through with the same number:
// 0x82 takes entry 2 and becomes 0x201A, while 0x81 has a zero entry and stays 0x0081.
char16_t FromCp1252(unsigned char c) {
  if (c >= 0x80 && c < 0xA0 && kCp1252High[c - 0x80] != 0) return kCp1252High[c - 0x80];
  return c;
}

// Keeps a value name on one line of the registry text. The backslash is escaped too, so that a
// name holding a real backslash followed by n is not read back as a newline.
std::string EscapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

// Reverses EscapeName. A backslash at the end of the text or before an unknown letter gives false,
// and name then holds just the part decoded so far.
bool UnescapeName(const std::string& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      *name += text[i];
      continue;
    }
    // Steps onto the character after the backslash; the loop's own increment then moves past the
    // pair.
    if (++i == text.size()) return false;
    switch (text[i]) {
      case '\\':
        *name += '\\';
        break;
      case 'n':
        *name += '\n';
        break;
      case 'r':
        *name += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Gives 0 to 15, or -1 for a character that is not a hex digit, which LoadRegistryText uses to
// reject the line.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Holds the state behind SimOs. Locks nest in the order pollersRun, then lock, then clockLock: a
// poller runs with pollersRun held and may call back into SimOs, so RunPollers must not be entered
// by a thread that holds lock. The mutexes are not recursive, so helpers marked as needing one
// expect the caller to hold it and do not take it themselves.
struct SimOs::Impl {
  // --- Registry ----------------------------------------------------------------
  struct Key {
    std::string name;
    // A plain pointer, as the parent owns its subkeys through shared pointers and a shared pointer
    // back would form a cycle. It is null for a root and for a key that was itself deleted.
    Key* parent = nullptr;
    // Open handles keep a removed key's memory alive; this flag lets Resolve tell such a key from
    // one still in the tree.
    bool deleted = false;
    std::map<std::string, std::shared_ptr<Key>, CaseLess> subkeys;
    std::map<std::string, SimRegValue, CaseLess> values;
  };
  std::shared_ptr<Key> localMachine = std::make_shared<Key>();
  std::shared_ptr<Key> currentUser = std::make_shared<Key>();

  // --- Events --------------------------------------------------------------------
  struct Event {
    std::string name;  // empty: unnamed
    bool manual = true;
    bool signalled = false;
    // Counts references taken by name through CreateNamedEvent, apart from the open handles
    // counted below. The event stays registered while either count is above zero.
    int driverRefs = 0;
    int handles = 0;
  };
  // Event names use the map's default ordering and so are case-sensitive, unlike registry and
  // device names.
  std::map<std::string, std::shared_ptr<Event>> namedEvents;
  // Holds unnamed events as well, which is why LiveEvents counts here and not in namedEvents. The
  // pointers own nothing, so ReleaseEventRef takes an event out when its last counted reference
  // goes.
  std::set<Event*> liveEvents;
  // Shared by all events, so a signal must notify all waiters: waking just one could pick a thread
  // that waits for a different event.
  std::condition_variable eventChanged;

  // --- Handles -------------------------------------------------------------------
  enum class Kind { Key, Device, Event };
  // One slot of the shared handle table. kind says which of the pointers is filled in; the others
  // stay null, so check kind before using one.
  struct Entry {
    Kind kind;
    std::shared_ptr<Key> key;
    uint32_t access = 0;
    std::shared_ptr<SimKernelDevice> device;
    std::string deviceName;
    std::shared_ptr<Event> event;
  };
  std::map<uintptr_t, Entry> handles;
  // Counts up and is not wound back on close, so the number of a closed handle is not handed to
  // the next object and a stale handle is simply not found.
  uintptr_t nextHandle = 0x1000;

  // For a moveable block the map key is a made-up handle and the memory has to be reached through
  // GlobalLock; for a fixed block the key is the memory's own address.
  struct Block {
    std::unique_ptr<uint8_t[]> memory;
    size_t size;
    bool moveable;
    uint32_t locks = 0;
  };
  std::map<uintptr_t, Block> blocks;

  // --- Kernel devices and the log ------------------------------------------------
  std::map<std::string, std::shared_ptr<SimKernelDevice>, CaseLess> devices;
  DeviceResolver resolver;
  std::deque<SimRequest> log;
  // Counts requests the log has already dropped, so it can exceed log.size(). ClearRequests sets
  // it back to zero.
  uint64_t logTotal = 0;

  // --- Faults ----------------------------------------------------------------------
  struct Fault {
    // Call numbers start at 1 and are counted per category. A times of 0 means the fault does not
    // run out.
    uint64_t first;
    uint64_t times;
    uint32_t error = 0;
  };
  // Both arrays are indexed directly by the SimCall value, so adding a category means making both
  // of them larger.
  std::vector<Fault> faults[3];
  uint64_t counts[3] = {0, 0, 0};

  // Everything above is guarded by `lock`.
  mutable std::mutex lock;

  // --- Clock (its own lock) ----------------------------------------------------------
  mutable std::mutex clockLock;
  SimClockMode mode;
  std::chrono::steady_clock::time_point base = std::chrono::steady_clock::now();
  // Added to the real time passed since base. AdvanceNs raises it to jump ahead, and SetClockMode
  // sets it so that time carries on from where the manual clock stood.
  int64_t realOffsetNs = 0;
  uint64_t manualNs = 0;
  // The latest time handed out; NowLocked does not go below it.
  uint64_t lastNs = 0;
  // GetTickCount reports tickBase plus the whole milliseconds passed since tickBaseNs.
  uint32_t tickBase = 0;
  uint64_t tickBaseNs = 0;
  // The longest real time, in milliseconds, that a timed wait on the manual clock gives other
  // threads to signal before it advances the clock.
  uint32_t manualWaitRealMs = 1;

  std::mutex pollersRun;  // held while pollers are called
  std::mutex pollersLock;
  std::map<int, TimePoller> pollers;
  int nextPoller = 1;
  // Mirrors pollers.size() so that the wait loop and RunPollers can see that there is nothing to
  // call without taking pollersLock.
  std::atomic<int> pollerCount{0};

  explicit Impl(SimClockMode m) : mode(m) {}

  // Must hold clockLock.
  uint64_t NowLocked() {
    // Works out the time for the current mode, then clamps it to the last value given, so callers
    // can subtract two readings without going negative. In real mode a sum below zero is first
    // raised to zero, because the result is unsigned.
    uint64_t now;
    if (mode == SimClockMode::Manual) {
      now = manualNs;
    } else {
      const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - base)
                               .count();
      const int64_t t = real + realOffsetNs;
      now = t < 0 ? 0 : static_cast<uint64_t>(t);
    }
    if (now < lastNs) now = lastNs;
    lastNs = now;
    return now;
  }

  // Calls the pollers in the order they were added, since ids count up and the map is sorted by
  // id. The list is copied under pollersLock and called without it, so a poller may add another
  // one, which first runs on the next pass. Holding pollersRun throughout keeps two passes from
  // overlapping and lets RemoveTimePoller wait for a pass to end; a poller that advanced the clock
  // or removed a poller would therefore block on itself.
  void RunPollers(uint64_t now) {
    if (pollerCount.load() == 0) return;
    std::lock_guard<std::mutex> run(pollersRun);
    std::vector<TimePoller> list;
    {
      std::lock_guard<std::mutex> g(pollersLock);
      for (auto& [id, p] : pollers) list.push_back(p);
    }
    for (auto& p : list) p(now);
  }

  // Must hold lock. Counts the call; true (with *error) when it is to fail.
  bool Inject(SimCall category, uint32_t* error) {
    // The count rises for failing calls too. With first 3 and times 2, calls 3 and 4 fail, as 3 <=
    // n < 5, and call 5 goes through. If several faults cover the same call, the one added first
    // supplies the error.
    const auto c = static_cast<size_t>(category);
    const uint64_t n = ++counts[c];
    for (const Fault& f : faults[c]) {
      if (n >= f.first && (f.times == 0 || n < f.first + f.times)) {
        *error = f.error;
        return true;
      }
    }
    return false;
  }

  // Needs lock held, as the counter is shared by keys, devices, events and moveable memory blocks.
  uintptr_t NewHandle() {
    const uintptr_t h = nextHandle;
    nextHandle += 4;
    return h;
  }

  // Needs lock held. The oldest records are dropped once the log is over capacity, while logTotal
  // goes on counting.
  void Log(SimRequest r) {
    ++logTotal;
    log.push_back(std::move(r));
    while (log.size() > kRequestLogCapacity) log.pop_front();
  }

  // Must hold lock. The key a handle names: 0, 6 or 1018.
  int32_t Resolve(OsHandle handle, std::shared_ptr<Key>* key, uint32_t* access) {
    // The roots are matched before the table is searched and come with full access. A handle of
    // another kind is reported as invalid, just like an unknown one.
    const auto h = reinterpret_cast<uintptr_t>(handle);
    if (h == kRootLocalMachine || h == kRootCurrentUser) {
      *key = h == kRootLocalMachine ? localMachine : currentUser;
      *access = os::kKeyAllAccess;
      return err::kSuccess;
    }
    auto it = handles.find(h);
    if (it == handles.end() || it->second.kind != Kind::Key) return err::kInvalidHandle;
    // Tested on each use, because the key may have been deleted through another handle or replaced
    // by a registry load after this one was opened.
    if (it->second.key->deleted) return sim::kErrKeyDeleted;
    *key = it->second.key;
    *access = it->second.access;
    return err::kSuccess;
  }

  // Follows existing subkeys and gives null at the first missing part. With no parts it returns
  // the starting key.
  std::shared_ptr<Key> Walk(std::shared_ptr<Key> from, const std::vector<std::string>& parts) {
    for (const auto& p : parts) {
      auto it = from->subkeys.find(p);
      if (it == from->subkeys.end()) return nullptr;
      from = it->second;
    }
    return from;
  }

  // Creates the missing keys of parts below from; *created when the last one was new.
  std::shared_ptr<Key> WalkCreate(std::shared_ptr<Key> from, const std::vector<std::string>& parts,
                                  bool* created) {
    *created = false;
    // The flag is rewritten at each part, so it ends up describing the last one. If A exists,
    // creating A\B\C makes B and C and reports true; the same call again reports false, and so
    // does an empty path.
    for (const auto& p : parts) {
      auto it = from->subkeys.find(p);
      if (it == from->subkeys.end()) {
        auto k = std::make_shared<Key>();
        // A new key keeps the spelling of the path that created it; later lookups in other letter
        // case find the same key without renaming it.
        k->name = p;
        k->parent = from.get();
        from->subkeys.emplace(p, k);
        from = k;
        *created = true;
      } else {
        from = it->second;
        *created = false;
      }
    }
    return from;
  }

  // Marks the whole subtree, since handles may be open on keys deep inside it and those must fail
  // as well.
  static void MarkDeleted(Key& key) {
    key.deleted = true;
    for (auto& [n, k] : key.subkeys) MarkDeleted(*k);
  }

  // Must hold lock. A path of the direct-access helpers: its root and parts.
  std::shared_ptr<Key> Root(const std::string& path, std::vector<std::string>* parts) {
    *parts = SplitPath(path.c_str());
    // A leading root name, short or long, is removed: "HKCU\Software" gives the current-user root
    // and the part Software. A path without one is taken as lying under the local-machine root,
    // with its parts unchanged.
    if (!parts->empty()) {
      const std::string& first = parts->front();
      if (SameName(first, "HKLM") || SameName(first, "HKEY_LOCAL_MACHINE")) {
        parts->erase(parts->begin());
        return localMachine;
      }
      if (SameName(first, "HKCU") || SameName(first, "HKEY_CURRENT_USER")) {
        parts->erase(parts->begin());
        return currentUser;
      }
    }
    return localMachine;
  }

  // Needs lock held. Gives null when a part of the path is missing, and the root itself for an
  // empty path or a bare root name.
  std::shared_ptr<Key> Find(const std::string& path) {
    std::vector<std::string> parts;
    auto root = Root(path, &parts);
    return Walk(root, parts);
  }

  // Writes the format LoadRegistryText reads: a bracketed path line, then one line per value with
  // the decimal type, the data in hex and the escaped name. A value Irq of type 4 with bytes 01 00
  // 00 00 becomes "4 01000000 Irq". The name goes last so that it may contain spaces. The maps are
  // sorted, so equal contents give equal text when names are spelled alike.
  static void DumpKey(const Key& key, const std::string& path, std::ostringstream& out) {
    out << '[' << path << "]\n";
    for (const auto& [name, v] : key.values) {
      out << v.type << ' ';
      if (v.data.empty()) {
        // The dash keeps the data field from being blank, so that the loader can still split the
        // line at its first two spaces.
        out << '-';
      } else {
        char hex[3];
        for (uint8_t b : v.data) {
          std::snprintf(hex, sizeof hex, "%02x", b);
          out << hex;
        }
      }
      out << ' ' << EscapeName(name) << '\n';
    }
    for (const auto& [name, k] : key.subkeys) DumpKey(*k, path + "\\" + k->name, out);
  }

  // Needs lock held; call it after lowering either count. It does nothing while a count remains,
  // otherwise it takes the event out of both tables.
  void ReleaseEventRef(const std::shared_ptr<Event>& e) {
    if (e->driverRefs == 0 && e->handles == 0) {
      liveEvents.erase(e.get());
      if (!e->name.empty()) {
        auto it = namedEvents.find(e->name);
        // The name is released just when it still refers to this very event, so another event
        // registered under the same name is left alone.
        if (it != namedEvents.end() && it->second == e) namedEvents.erase(it);
      }
    }
  }

  // Needs lock held. The shared pointer it returns keeps the event usable for a waiter even if the
  // handle is closed during the wait.
  std::shared_ptr<Event> EventOf(OsHandle handle) {
    auto it = handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == handles.end() || it->second.kind != Kind::Event) return nullptr;
    return it->second.event;
  }

  // Needs lock held. Tests the signal and, for an auto-reset event, clears it in the same step, so
  // one signal lets one waiter through. A manual-reset event stays signalled until it is reset.
  static bool Consume(Event& e) {
    if (!e.signalled) return false;
    if (!e.manual) e.signalled = false;
    return true;
  }
};

SimOs::SimOs(SimClockMode mode) : impl_(std::make_unique<Impl>(mode)) {}

SimOs::~SimOs() {
  // Devices and resolvers are let go while the SimOs is still whole: a device
  // (a SimCardDevice) takes its poller and its named event back as it goes.
  std::map<uintptr_t, Impl::Entry> handles;
  std::map<std::string, std::shared_ptr<SimKernelDevice>, CaseLess> devices;
  DeviceResolver resolver;
  {
    // The tables are emptied under the lock, but their contents are destroyed after it is
    // released: a device's destructor may call ReleaseNamedEvent, which takes the same lock.
    std::lock_guard<std::mutex> g(impl_->lock);
    handles.swap(impl_->handles);
    devices.swap(impl_->devices);
    resolver.swap(impl_->resolver);
  }
  // Devices still open get the Close call that CloseHandle would have given them, one for each
  // open handle.
  for (auto& [h, e] : handles) {
    if (e.kind == Impl::Kind::Device && e.device) e.device->Close();
  }
  handles.clear();
  devices.clear();
  resolver = nullptr;
}

uint32_t SimOs::GetLastError() {
  return tlsLastError;
}
void SimOs::SetLastError(uint32_t error) {
  tlsLastError = error;
}

// --- Kernel channel -----------------------------------------------------------------

OsHandle SimOs::CreateFile(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                           uint32_t flags) {
  (void)disposition;
  (void)flags;
  // Starts as a failed open with an invalid handle; the paths below fill in the outcome, and each
  // logs the record once before returning.
  SimRequest r{
      SimRequest::Kind::Open, name ? name : "", InvalidHandle(), 0, {}, 0, false, 0, {}, false};
  std::shared_ptr<SimKernelDevice> device;
  DeviceResolver resolver;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    uint32_t error = 0;
    if (impl_->Inject(SimCall::Kernel, &error)) {
      r.error = error;
      r.injected = true;
      impl_->Log(r);
      tlsLastError = error;
      return InvalidHandle();
    }
    if (name == nullptr) {
      r.error = err::kInvalidParameter;
      impl_->Log(r);
      tlsLastError = r.error;
      return InvalidHandle();
    }
    auto it = impl_->devices.find(name);
    if (it != impl_->devices.end()) device = it->second;
    // Copied out so that it can be called after the lock is released.
    resolver = impl_->resolver;
  }
  // The resolver is asked when no device is registered under the name. What it returns is kept by
  // the handle and not added to the device table, so the next open of that name asks again.
  if (!device && resolver) device = resolver(name);
  // The error reported when there is no such device; a device that refuses to open can put its own
  // in its place.
  uint32_t error = err::kFileNotFound;
  // Runs without the lock, because a device may call back into SimOs.
  if (!device || !device->Open(access, share, &error)) {
    std::lock_guard<std::mutex> g(impl_->lock);
    r.error = error;
    impl_->Log(r);
    tlsLastError = error;
    return InvalidHandle();
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  const uintptr_t h = impl_->NewHandle();
  Impl::Entry e{Impl::Kind::Device, nullptr, access, device, name, nullptr};
  impl_->handles.emplace(h, std::move(e));
  r.handle = reinterpret_cast<OsHandle>(h);
  r.ok = true;
  impl_->Log(r);
  tlsLastError = err::kSuccess;
  return r.handle;
}

int SimOs::DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize,
                           void* out, uint32_t outSize, uint32_t* returned) {
  uint32_t localReturned = 0;
  if (returned == nullptr) returned = &localReturned;
  SimRequest r{SimRequest::Kind::Ioctl, "", device, code, {}, outSize, false, 0, {}, false};
  if (in != nullptr && inSize > 0) {
    const auto* p = static_cast<const uint8_t*>(in);
    // Copied before the device runs, so the log holds the request as sent even if the caller uses
    // one buffer for input and output.
    r.input.assign(p, p + inSize);
  }
  std::shared_ptr<SimKernelDevice> target;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    uint32_t error = 0;
    bool fail = false;
    auto it = impl_->handles.find(reinterpret_cast<uintptr_t>(device));
    // Looked up before the fault check, so an injected failure is still logged with the name of
    // the device it hit.
    if (it != impl_->handles.end()) r.device = it->second.deviceName;
    if (impl_->Inject(SimCall::Kernel, &error)) {
      fail = true;
      r.injected = true;
    } else if (it == impl_->handles.end() || it->second.kind != Impl::Kind::Device) {
      fail = true;
      error = err::kInvalidHandle;
    } else {
      // This extra reference keeps the device alive through the unlocked call below, even if
      // another thread closes the handle meanwhile.
      target = it->second.device;
    }
    if (fail) {
      *returned = 0;
      r.error = error;
      impl_->Log(r);
      tlsLastError = error;
      return 0;
    }
  }
  uint32_t got = 0;
  uint32_t error = 0;
  const bool ok = target->Ioctl(code, in, inSize, out, outSize, &got, &error);
  std::lock_guard<std::mutex> g(impl_->lock);
  if (ok) {
    // Bounds the count the device reported, so the copy into the log cannot read past the caller's
    // buffer.
    got = std::min(got, outSize);
    *returned = got;
    if (out != nullptr && got > 0) {
      const auto* p = static_cast<const uint8_t*>(out);
      r.output.assign(p, p + got);
    }
    r.ok = true;
    impl_->Log(r);
    return 1;
  }
  *returned = 0;
  r.error = error;
  impl_->Log(r);
  tlsLastError = error;
  return 0;
}

// Takes the entry out of the table under the lock, so a second close of the same handle fails with
// an invalid-handle error. For a device the log record is written first and the device's own Close
// runs after the lock is released. entry is declared outside the locked block, so a device whose
// last reference it holds is also destroyed without the lock.
int SimOs::CloseHandle(OsHandle handle) {
  Impl::Entry entry;
  {
    std::lock_guard<std::mutex> g(impl_->lock);
    auto it = impl_->handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == impl_->handles.end()) {
      tlsLastError = err::kInvalidHandle;
      return 0;
    }
    entry = std::move(it->second);
    impl_->handles.erase(it);
    if (entry.kind == Impl::Kind::Event) {
      --entry.event->handles;
      impl_->ReleaseEventRef(entry.event);
    } else if (entry.kind == Impl::Kind::Device) {
      impl_->Log(SimRequest{
          SimRequest::Kind::Close, entry.deviceName, handle, 0, {}, 0, true, 0, {}, false});
    }
  }
  if (entry.kind == Impl::Kind::Device) entry.device->Close();
  return 1;
}

void SimOs::RegisterDevice(const std::string& name, std::shared_ptr<SimKernelDevice> device) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->devices[name] = std::move(device);
}

void SimOs::UnregisterDevice(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->devices.erase(name);
}

void SimOs::SetDeviceResolver(DeviceResolver resolver) {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->resolver = std::move(resolver);
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<SimRequest> SimOs::Requests() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return {impl_->log.begin(), impl_->log.end()};
}

std::vector<SimRequest> SimOs::Ioctls() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<SimRequest> out;
  for (const auto& r : impl_->log) {
    if (r.kind == SimRequest::Kind::Ioctl) out.push_back(r);
  }
  return out;
}

uint64_t SimOs::RequestTotal() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->logTotal;
}

void SimOs::ClearRequests() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->log.clear();
  impl_->logTotal = 0;
}

// --- Registry --------------------------------------------------------------------------

int32_t SimOs::RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                            OsHandle* result) {
  (void)options;
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  if (result == nullptr) return err::kInvalidParameter;
  *result = nullptr;
  std::shared_ptr<Impl::Key> base;
  uint32_t access;
  // A nonzero code is returned as it is. result was set to null above, so a failure past that
  // point leaves no stale handle with the caller.
  if (int32_t rc = impl_->Resolve(key, &base, &access)) return rc;
  auto target = impl_->Walk(base, SplitPath(subKey));
  if (!target) return err::kFileNotFound;
  const uintptr_t h = impl_->NewHandle();
  // The new handle carries the rights asked for here, whatever the handle it was opened from
  // holds. An empty path gives a second, separate handle to the same key.
  impl_->handles.emplace(
      h, Impl::Entry{Impl::Kind::Key, target, MapKeyAccess(sam), nullptr, "", nullptr});
  *result = reinterpret_cast<OsHandle>(h);
  return err::kSuccess;
}

// Follows the Windows size protocol: on entry *size is the room in data, on return the length of
// the value. With data null the call just reports type and length.
int32_t SimOs::RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                               uint32_t* size) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  std::shared_ptr<Impl::Key> k;
  uint32_t access;
  if (int32_t rc = impl_->Resolve(key, &k, &access)) return rc;
  if (!(access & sim::kKeyQueryValue)) return err::kAccessDenied;
  if (data != nullptr && size == nullptr) return err::kInvalidParameter;
  // A null name means the key's default value, which is stored under the empty name.
  auto it = k->values.find(name ? name : "");
  if (it == k->values.end()) return err::kFileNotFound;
  const SimRegValue& v = it->second;
  const auto length = static_cast<uint32_t>(v.data.size());
  if (type != nullptr) *type = v.type;
  if (data == nullptr) {
    if (size != nullptr) *size = length;
    return err::kSuccess;
  }
  // The needed length is reported and data is left untouched, so the caller can enlarge its buffer
  // and ask again. The type has already been filled in by then.
  if (*size < length) {
    *size = length;
    return err::kMoreData;
  }
  if (length > 0) std::memcpy(data, v.data.data(), length);
  *size = length;
  return err::kSuccess;
}

int32_t SimOs::RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                              OsHandle* result, uint32_t* disposition) {
  (void)options;
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  if (result == nullptr) return err::kInvalidParameter;
  *result = nullptr;
  std::shared_ptr<Impl::Key> base;
  uint32_t access;
  if (int32_t rc = impl_->Resolve(key, &base, &access)) return rc;
  bool created = false;
  // Creates missing keys along the whole path, while disposition speaks for the last one: with
  // just A present, opening A\B reports a new key.
  auto target = impl_->WalkCreate(base, SplitPath(subKey), &created);
  const uintptr_t h = impl_->NewHandle();
  impl_->handles.emplace(
      h, Impl::Entry{Impl::Kind::Key, target, MapKeyAccess(sam), nullptr, "", nullptr});
  *result = reinterpret_cast<OsHandle>(h);
  if (disposition != nullptr) {
    *disposition = created ? os::kRegCreatedNewKey : os::kRegOpenedExistingKey;
  }
  return err::kSuccess;
}

int32_t SimOs::RegSetValueEx(OsHandle key, const char* name, uint32_t type, const uint8_t* data,
                             uint32_t size) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  std::shared_ptr<Impl::Key> k;
  uint32_t access;
  if (int32_t rc = impl_->Resolve(key, &k, &access)) return rc;
  if (!(access & sim::kKeySetValue)) return err::kAccessDenied;
  // Setting an empty value with a null pointer is allowed; a null pointer with a length is refused
  // before it could be read.
  if (data == nullptr && size > 0) return err::kNoAccess;
  SimRegValue v{type, {}};
  if (size > 0) v.data.assign(data, data + size);
  const std::string n = name ? name : "";
  auto it = k->values.find(n);
  if (it == k->values.end()) {
    k->values.emplace(n, std::move(v));
  } else {
    // Type and data are replaced together, and the name keeps the spelling it was first stored
    // with.
    it->second = std::move(v);
  }
  return err::kSuccess;
}

int32_t SimOs::RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  std::shared_ptr<Impl::Key> k;
  uint32_t access;
  if (int32_t rc = impl_->Resolve(key, &k, &access)) return rc;
  if (!(access & os::kKeyEnumerateSubKeys)) return err::kAccessDenied;
  if (name == nullptr || nameSize == nullptr) return err::kInvalidParameter;
  if (index >= k->subkeys.size()) return err::kNoMoreItems;
  // Subkeys are numbered in their case-insensitive name order, not in order of creation. Adding or
  // deleting a key during an enumeration therefore shifts the indexes after it.
  auto it = k->subkeys.begin();
  std::advance(it, index);
  const std::string& n = it->second->name;
  const auto length = static_cast<uint32_t>(n.size());
  // The room passed in must include the terminating zero, but the length returned leaves it out:
  // "Card" needs 5 and reports 4.
  if (length + 1 > *nameSize) return err::kMoreData;
  std::memcpy(name, n.c_str(), length + 1);
  *nameSize = length;
  return err::kSuccess;
}

int32_t SimOs::RegDeleteKey(OsHandle key, const char* subKey) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Registry, &error)) return static_cast<int32_t>(error);
  if (subKey == nullptr) return err::kInvalidParameter;
  std::shared_ptr<Impl::Key> base;
  uint32_t access;
  if (int32_t rc = impl_->Resolve(key, &base, &access)) return rc;
  // An empty path names the key behind the handle itself. The handle's rights are not consulted
  // here.
  auto target = impl_->Walk(base, SplitPath(subKey));
  if (!target) return err::kFileNotFound;
  if (target->parent == nullptr) return err::kAccessDenied;  // a root
  // A key with subkeys is refused, as in Windows; DeleteKeyTree is the call that removes a whole
  // branch.
  if (!target->subkeys.empty()) return err::kAccessDenied;
  // target holds a reference, so the key and the name passed to erase outlive its removal from the
  // parent. Handles still open on it fail in Resolve from now on.
  target->deleted = true;
  target->parent->subkeys.erase(target->name);
  target->parent = nullptr;
  return err::kSuccess;
}

int32_t SimOs::RegCloseKey(OsHandle key) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  // An injected fault changes just the code returned. The handle is closed regardless, so a test
  // of this error does not leave a handle in the live count.
  const bool fail = impl_->Inject(SimCall::Registry, &error);
  const auto h = reinterpret_cast<uintptr_t>(key);
  int32_t rc = err::kSuccess;
  // Closing a predefined root succeeds and changes nothing.
  if (h != kRootLocalMachine && h != kRootCurrentUser) {
    auto it = impl_->handles.find(h);
    if (it == impl_->handles.end() || it->second.kind != Impl::Kind::Key) {
      rc = err::kInvalidHandle;
    } else {
      impl_->handles.erase(it);
    }
  }
  return fail ? static_cast<int32_t>(error) : rc;
}

bool SimOs::KeyExists(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->Find(path) != nullptr;
}

void SimOs::CreateKey(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> parts;
  auto root = impl_->Root(path, &parts);
  bool created;
  impl_->WalkCreate(root, parts, &created);
}

bool SimOs::DeleteKeyTree(const std::string& path) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->Find(path);
  // A missing key and a root both give false; ClearRegistry is the way to empty the roots.
  if (!k || k->parent == nullptr) return false;
  Impl::MarkDeleted(*k);
  k->parent->subkeys.erase(k->name);
  k->parent = nullptr;
  return true;
}

std::vector<std::string> SimOs::SubKeys(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> out;
  if (auto k = impl_->Find(path)) {
    // Returns the name stored in each key, in the order RegEnumKeyEx numbers them.
    for (const auto& [n, sub] : k->subkeys) out.push_back(sub->name);
  }
  return out;
}

std::vector<std::string> SimOs::ValueNames(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> out;
  if (auto k = impl_->Find(path)) {
    for (const auto& [n, v] : k->values) out.push_back(n);
  }
  return out;
}

std::optional<SimRegValue> SimOs::GetValue(const std::string& path, const std::string& name) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->Find(path);
  if (!k) return std::nullopt;
  auto it = k->values.find(name);
  if (it == k->values.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> SimOs::GetDword(const std::string& path, const std::string& name) const {
  // GetValue takes the lock itself, so it must not be held here. A value of another type or of a
  // length other than 4 gives no result instead of a partial number.
  auto v = GetValue(path, name);
  if (!v || v->type != os::kRegDword || v->data.size() != 4) return std::nullopt;
  uint32_t value;
  std::memcpy(&value, v->data.data(), 4);
  return value;
}

std::optional<std::string> SimOs::GetString(const std::string& path,
                                            const std::string& name) const {
  auto v = GetValue(path, name);
  if (!v) return std::nullopt;
  // The type is not checked. The text ends at the first zero byte, so a terminator stored with the
  // value is not part of the result, and data without one is returned whole.
  std::string text(v->data.begin(), v->data.end());
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  return text;
}

// Creates the key and its missing parents first. The helper works on paths, so neither handle
// rights nor injected faults apply to it.
void SimOs::SetValue(const std::string& path, const std::string& name, uint32_t type,
                     const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::vector<std::string> parts;
  auto root = impl_->Root(path, &parts);
  bool created;
  auto k = impl_->WalkCreate(root, parts, &created);
  auto it = k->values.find(name);
  if (it == k->values.end()) {
    k->values.emplace(name, SimRegValue{type, data});
  } else {
    it->second = SimRegValue{type, data};
  }
}

void SimOs::SetDword(const std::string& path, const std::string& name, uint32_t value) {
  std::vector<uint8_t> data(4);
  // Stored in the machine's own byte order, the way GetDword copies it back.
  std::memcpy(data.data(), &value, 4);
  SetValue(path, name, os::kRegDword, data);
}

void SimOs::SetString(const std::string& path, const std::string& name, const std::string& text) {
  std::vector<uint8_t> data(text.begin(), text.end());
  // The terminating zero is stored as part of the data, as Windows string values normally have it,
  // so RegQueryValueEx reports one byte more than the text length.
  data.push_back(0);
  SetValue(path, name, os::kRegSz, data);
}

bool SimOs::DeleteValue(const std::string& path, const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto k = impl_->Find(path);
  return k && k->values.erase(name) > 0;
}

void SimOs::ClearRegistry() {
  std::lock_guard<std::mutex> g(impl_->lock);
  // Keys below the roots are marked deleted before they are dropped, so that handles open on them
  // report it. The roots stay valid, just empty.
  for (auto* root : {&impl_->localMachine, &impl_->currentUser}) {
    for (auto& [n, k] : (*root)->subkeys) Impl::MarkDeleted(*k);
    (*root)->subkeys.clear();
    (*root)->values.clear();
  }
}

std::string SimOs::Dump(const std::string& path) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::ostringstream out;
  // An empty path dumps both roots, which is what SaveRegistry writes out. A path that does not
  // exist gives an empty string.
  if (path.empty()) {
    Impl::DumpKey(*impl_->localMachine, "HKLM", out);
    Impl::DumpKey(*impl_->currentUser, "HKCU", out);
    return out.str();
  }
  std::vector<std::string> parts;
  auto root = impl_->Root(path, &parts);
  auto k = impl_->Walk(root, parts);
  if (!k) return "";
  std::string name = root == impl_->localMachine ? "HKLM" : "HKCU";
  // Spell the path with the keys' own names.
  std::vector<std::string> names;
  // Climbs to the root, collecting names from the innermost outwards; the loop after it adds them
  // in reverse. A lookup by "hklm\SOFTWARE" thus prints the spelling with which the keys were
  // created.
  for (auto* p = k.get(); p->parent != nullptr; p = p->parent) names.push_back(p->name);
  for (auto it = names.rbegin(); it != names.rend(); ++it) name += "\\" + *it;
  Impl::DumpKey(*k, name, out);
  return out.str();
}

bool SimOs::SaveRegistry(const std::string& file) const {
  // The heading starts with '#', which the loader skips.
  const std::string text = "# trx517 simulated registry\n" + Dump();
  // The text goes to a temporary file that is renamed over the target, so a failed write leaves an
  // earlier saved registry as it was.
  const std::string tmp = file + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out << text;
    // Output is buffered, so a full disk may not show until the flush; the stream is tested after
    // it and closed by the end of the block, before the rename.
    out.flush();
    if (!out) return false;
  }
  if (std::rename(tmp.c_str(), file.c_str()) != 0) {
    std::remove(tmp.c_str());
    return false;
  }
  return true;
}

bool SimOs::LoadRegistry(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return LoadRegistryText(text.str());
}

// Replaces the whole registry with the parsed text and does not merge: keys missing from the text
// are gone, and an empty text gives an empty registry. Parsing fills separate trees, so a
// malformed line returns false with the present registry unchanged. Value lines belong to the last
// bracketed path above them, and one that comes before the first path is an error.
bool SimOs::LoadRegistryText(const std::string& text) {
  auto lm = std::make_shared<Impl::Key>();
  auto cu = std::make_shared<Impl::Key>();
  std::shared_ptr<Impl::Key> current;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Accepts files with Windows line ends. A carriage return that belongs to a name is safe from
    // this, since EscapeName writes it as a backslash and r.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return false;
      auto parts = SplitPath(line.substr(1, line.size() - 2).c_str());
      if (parts.empty()) return false;
      std::shared_ptr<Impl::Key> root;
      // Here the root must be written out, unlike in Root, which falls back to the local machine.
      if (SameName(parts[0], "HKLM") || SameName(parts[0], "HKEY_LOCAL_MACHINE")) {
        root = lm;
      } else if (SameName(parts[0], "HKCU") || SameName(parts[0], "HKEY_CURRENT_USER")) {
        root = cu;
      } else {
        return false;
      }
      parts.erase(parts.begin());
      bool created;
      // Works on the new trees and touches no shared state, which is why the lock is not yet
      // needed.
      current = impl_->WalkCreate(root, parts, &created);
      continue;
    }
    if (!current) return false;
    // Splits at the first two spaces; what follows the second is the name, further spaces
    // included. An empty rest is the key's default value.
    const size_t s1 = line.find(' ');
    if (s1 == std::string::npos) return false;
    const size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string::npos) return false;
    const std::string typeText = line.substr(0, s1);
    const std::string hex = line.substr(s1 + 1, s2 - s1 - 1);
    std::string name;
    if (!UnescapeName(line.substr(s2 + 1), &name)) return false;
    char* end = nullptr;
    const unsigned long type = std::strtoul(typeText.c_str(), &end, 10);
    // The number must fill the whole field, so "4x" is rejected, as is a line that starts with a
    // space.
    if (typeText.empty() || *end != '\0') return false;
    SimRegValue v{static_cast<uint32_t>(type), {}};
    if (hex != "-") {
      if (hex.size() % 2 != 0) return false;
      for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = HexDigit(hex[i]);
        const int lo = HexDigit(hex[i + 1]);
        if (hi < 0 || lo < 0) return false;
        // Two digits make one byte: "1f" gives 1 * 16 + 15 = 31.
        v.data.push_back(static_cast<uint8_t>(hi * 16 + lo));
      }
    }
    current->values[name] = std::move(v);
  }
  std::lock_guard<std::mutex> g(impl_->lock);
  // Must come before the moves below, which drop the old keys; handles may still be holding some
  // of them.
  for (auto* root : {&impl_->localMachine, &impl_->currentUser}) {
    for (auto& [n, k] : (*root)->subkeys) Impl::MarkDeleted(*k);
  }
  // Handles to the roots' keys are now handles to deleted keys; the roots
  // themselves are predefined and keep their identity.
  impl_->localMachine->subkeys = std::move(lm->subkeys);
  impl_->localMachine->values = std::move(lm->values);
  impl_->currentUser->subkeys = std::move(cu->subkeys);
  impl_->currentUser->values = std::move(cu->values);
  // The top-level keys still point at the temporary roots, which are destroyed on return. Deeper
  // keys need no change, as moving the map leaves the Key objects where they are.
  for (auto* root : {&impl_->localMachine, &impl_->currentUser}) {
    for (auto& [n, k] : (*root)->subkeys) k->parent = root->get();
  }
  return true;
}

// --- Global memory ------------------------------------------------------------------------

OsHandle SimOs::GlobalAlloc(uint32_t flags, size_t bytes) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Alloc, &error)) {
    tlsLastError = error;
    return nullptr;
  }
  // A request for zero bytes still gets one byte of storage, so the block has an address of its
  // own.
  Impl::Block b{std::make_unique<uint8_t[]>(bytes > 0 ? bytes : 1), bytes,
                (flags & os::kGmemMoveable) != 0, 0};
  // Memory not asked to be zeroed is not: a reader that relies on zeros shows.
  std::memset(b.memory.get(), (flags & os::kGmemZeroInit) ? 0 : 0xCD, bytes > 0 ? bytes : 1);
  // The handle is worked out before the block is moved into the table, as b.memory is null
  // afterwards.
  const uintptr_t h = b.moveable ? impl_->NewHandle() : reinterpret_cast<uintptr_t>(b.memory.get());
  impl_->blocks.emplace(h, std::move(b));
  return reinterpret_cast<OsHandle>(h);
}

// Returns the address of the memory for both kinds of block. It counts as an Alloc call, so in a
// test sequence both GlobalAlloc and GlobalLock use up fault numbers.
void* SimOs::GlobalLock(OsHandle block) {
  std::lock_guard<std::mutex> g(impl_->lock);
  uint32_t error = 0;
  if (impl_->Inject(SimCall::Alloc, &error)) {
    tlsLastError = error;
    return nullptr;
  }
  auto it = impl_->blocks.find(reinterpret_cast<uintptr_t>(block));
  if (it == impl_->blocks.end()) {
    tlsLastError = err::kInvalidHandle;
    return nullptr;
  }
  // Locks nest on a moveable block and each needs its own GlobalUnlock.
  if (it->second.moveable) ++it->second.locks;
  return it->second.memory.get();
}

int SimOs::GlobalUnlock(OsHandle block) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->blocks.find(reinterpret_cast<uintptr_t>(block));
  if (it == impl_->blocks.end()) {
    tlsLastError = err::kInvalidHandle;
    return 0;
  }
  Impl::Block& b = it->second;
  if (!b.moveable) return 1;  // a fixed block keeps no lock count (as Windows)
  if (b.locks == 0) {
    tlsLastError = sim::kErrNotLocked;
    return 0;
  }
  // As in Windows, 1 means the block is still locked. The unlock that brings the count to zero
  // returns 0 with the last error set to success, which tells it apart from a real failure.
  if (--b.locks > 0) return 1;
  tlsLastError = err::kSuccess;
  return 0;
}

// Returns null on success and the handle itself on failure, as Windows does. The memory is
// released whatever its lock count is.
OsHandle SimOs::GlobalFree(OsHandle block) {
  std::lock_guard<std::mutex> g(impl_->lock);
  if (impl_->blocks.erase(reinterpret_cast<uintptr_t>(block)) == 0) {
    tlsLastError = err::kInvalidHandle;
    return block;
  }
  return nullptr;
}

// --- Events ----------------------------------------------------------------------------------

void SimOs::CreateNamedEvent(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  // Creates the event on first use, manual-reset and not signalled. If CreateEvent already made
  // one with this name, it is shared with its mode and state unchanged. Each call adds a reference
  // that one ReleaseNamedEvent gives back.
  auto& e = impl_->namedEvents[name];
  if (!e) {
    e = std::make_shared<Impl::Event>();
    e->name = name;
    impl_->liveEvents.insert(e.get());
  }
  ++e->driverRefs;
}

void SimOs::ReleaseNamedEvent(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->namedEvents.find(name);
  // A release without a matching create is ignored; without the zero test the unsuitable count
  // would go negative and the event would not be let go.
  if (it == impl_->namedEvents.end() || it->second->driverRefs == 0) return;
  auto e = it->second;
  --e->driverRefs;
  impl_->ReleaseEventRef(e);
}

// Sets the signal by name, without a handle, and returns false if no such event exists.
bool SimOs::SetNamedEvent(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->namedEvents.find(name);
  if (it == impl_->namedEvents.end()) return false;
  it->second->signalled = true;
  impl_->eventChanged.notify_all();
  return true;
}

bool SimOs::ResetNamedEvent(const std::string& name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->namedEvents.find(name);
  if (it == impl_->namedEvents.end()) return false;
  it->second->signalled = false;
  return true;
}

std::optional<bool> SimOs::NamedEventState(const std::string& name) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto it = impl_->namedEvents.find(name);
  if (it == impl_->namedEvents.end()) return std::nullopt;
  return it->second->signalled;
}

OsHandle SimOs::CreateEvent(int manualReset, int initialState, const char* name) {
  std::lock_guard<std::mutex> g(impl_->lock);
  std::shared_ptr<Impl::Event> e;
  bool existed = false;
  // A null or empty name makes a new unnamed event, which can be reached through this handle
  // alone.
  if (name != nullptr && *name) {
    auto it = impl_->namedEvents.find(name);
    if (it != impl_->namedEvents.end()) e = it->second;
    existed = e != nullptr;
  }
  if (!e) {
    e = std::make_shared<Impl::Event>();
    e->name = name ? name : "";
    // Mode and initial state apply to a new event; for an existing name both arguments are
    // ignored.
    e->manual = manualReset != 0;
    e->signalled = initialState != 0;
    impl_->liveEvents.insert(e.get());
    if (!e->name.empty()) impl_->namedEvents[e->name] = e;
  }
  ++e->handles;
  const uintptr_t h = impl_->NewHandle();
  impl_->handles.emplace(
      h, Impl::Entry{Impl::Kind::Event, nullptr, os::kEventAllAccess, nullptr, "", e});
  // Both outcomes return a usable handle, so the last error is how the caller learns whether the
  // event existed. It is also set on success, to clear an older code.
  tlsLastError = existed ? kErrAlreadyExists : err::kSuccess;
  return reinterpret_cast<OsHandle>(h);
}

int SimOs::SetEvent(OsHandle event) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto e = impl_->EventOf(event);
  if (!e) {
    tlsLastError = err::kInvalidHandle;
    return 0;
  }
  e->signalled = true;
  impl_->eventChanged.notify_all();
  return 1;
}

OsHandle SimOs::OpenEvent(uint32_t access, int inherit, const char* name) {
  (void)access;
  (void)inherit;
  std::lock_guard<std::mutex> g(impl_->lock);
  if (name == nullptr) {
    tlsLastError = err::kInvalidParameter;
    return nullptr;
  }
  auto it = impl_->namedEvents.find(name);
  if (it == impl_->namedEvents.end()) {
    tlsLastError = err::kFileNotFound;
    return nullptr;
  }
  // Counted as an open handle, so the event outlives the release of its named references until
  // CloseHandle is called.
  ++it->second->handles;
  const uintptr_t h = impl_->NewHandle();
  impl_->handles.emplace(h,
                         Impl::Entry{Impl::Kind::Event, nullptr, access, nullptr, "", it->second});
  return reinterpret_cast<OsHandle>(h);
}

int SimOs::ResetEvent(OsHandle event) {
  std::lock_guard<std::mutex> g(impl_->lock);
  auto e = impl_->EventOf(event);
  if (!e) {
    tlsLastError = err::kInvalidHandle;
    return 0;
  }
  e->signalled = false;
  return 1;
}

// Waits for an event handle; handles of other kinds fail. A zero timeout is a poll, a timed wait
// on the manual clock moves simulated time, and the remaining cases wait in real time. The lock is
// released around the pollers, since those signal events through calls that take it, and the state
// is tested again afterwards.
uint32_t SimOs::WaitForSingleObject(OsHandle handle, uint32_t milliseconds) {
  using namespace std::chrono;
  std::unique_lock<std::mutex> g(impl_->lock);
  auto e = impl_->EventOf(handle);
  if (!e) {
    tlsLastError = err::kInvalidHandle;
    return os::kWaitFailed;
  }
  if (Impl::Consume(*e)) return os::kWaitObject0;
  if (milliseconds == 0) {
    // A poll; in real time the cards look at their interrupt first.
    if (impl_->pollerCount.load() == 0 || ClockMode() != SimClockMode::Real) {
      return os::kWaitTimeout;
    }
    g.unlock();
    impl_->RunPollers(NowNs());
    g.lock();
    return Impl::Consume(*e) ? os::kWaitObject0 : os::kWaitTimeout;
  }
  const bool infinite = milliseconds == sim::kInfinite;

  // A manual clock does not move by itself, so the wait has to advance it. With a 500 ms timeout
  // and the default of 1, other threads get up to 1 ms of real time to signal; after that the
  // clock jumps 500 ms and the pollers run, which may still signal the event. If the signal comes
  // in the real-time window, the clock does not move.
  if (ClockMode() == SimClockMode::Manual && !infinite) {
    const uint32_t realMs = std::min(milliseconds, ManualWaitRealMs());
    impl_->eventChanged.wait_for(g, std::chrono::milliseconds(realMs),
                                 [&] { return e->signalled; });
    if (Impl::Consume(*e)) return os::kWaitObject0;
    // AdvanceMs runs the pollers and must be called without the lock.
    g.unlock();
    AdvanceMs(milliseconds);
    g.lock();
    return Impl::Consume(*e) ? os::kWaitObject0 : os::kWaitTimeout;
  }

  // An infinite wait computes this too but does not test it.
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    // Worked out afresh on each round, as a poller may be added or the clock mode changed during
    // the wait.
    const bool polling = impl_->pollerCount.load() > 0 && ClockMode() == SimClockMode::Real;
    if (polling) {
      g.unlock();
      impl_->RunPollers(NowNs());
      g.lock();
      if (Impl::Consume(*e)) return os::kWaitObject0;
    }
    const auto now = steady_clock::now();
    // Tested after the pollers have run, so an event they raise right at the deadline still counts
    // as signalled.
    if (!infinite && now >= deadline) return os::kWaitTimeout;
    // With pollers the wait is cut into 1 ms slices so that they keep running. Without them an
    // infinite wait wakes every 50 ms to look at the polling condition again, and a timed one
    // sleeps up to its deadline.
    auto until = infinite ? now + std::chrono::milliseconds(polling ? 1 : 50) : deadline;
    if (polling) until = std::min(until, now + std::chrono::milliseconds(1));
    impl_->eventChanged.wait_until(g, until, [&] { return e->signalled; });
    if (Impl::Consume(*e)) return os::kWaitObject0;
  }
}

// --- Clock -----------------------------------------------------------------------------------

SimClockMode SimOs::ClockMode() const {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  return impl_->mode;
}

void SimOs::SetClockMode(SimClockMode mode) {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  if (mode == impl_->mode) return;
  // The time is read in the old mode and becomes the starting point of the new one, so the switch
  // causes no jump. Going to real mode at 5 s of simulated time with 3 s passed since base gives
  // an offset of 2 s.
  const uint64_t now = impl_->NowLocked();
  impl_->mode = mode;
  if (mode == SimClockMode::Manual) {
    impl_->manualNs = now;
  } else {
    const int64_t real = std::chrono::duration_cast<std::chrono::nanoseconds>(
                             std::chrono::steady_clock::now() - impl_->base)
                             .count();
    impl_->realOffsetNs = static_cast<int64_t>(now) - real;
  }
}

uint64_t SimOs::NowNs() {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  return impl_->NowLocked();
}

uint32_t SimOs::GetTickCount() {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  const uint64_t now = impl_->NowLocked();
  // Wraps at 32 bits as the Windows counter does, so a test can cross the wrap: set to 0xFFFFFFFE,
  // it reads 3 after 5 ms.
  return impl_->tickBase + static_cast<uint32_t>((now - impl_->tickBaseNs) / 1000000u);
}

void SimOs::SetTickCount(uint32_t ms) {
  // Changes just the tick reading; NowNs and the pollers' time carry on unaffected.
  std::lock_guard<std::mutex> g(impl_->clockLock);
  impl_->tickBaseNs = impl_->NowLocked();
  impl_->tickBase = ms;
}

void SimOs::AdvanceMs(uint32_t ms) {
  // Widened before the multiplication, since 5000 ms is already 5,000,000,000 ns and does not fit
  // in 32 bits.
  AdvanceNs(static_cast<uint64_t>(ms) * 1000000u);
}

// Moves the clock ahead in either mode: the manual time is set anew from the current reading, the
// real one gets a larger offset. The pollers are then given the time that was reached.
void SimOs::AdvanceNs(uint64_t ns) {
  uint64_t now;
  {
    std::lock_guard<std::mutex> g(impl_->clockLock);
    if (impl_->mode == SimClockMode::Manual) {
      impl_->manualNs = impl_->NowLocked() + ns;
    } else {
      impl_->realOffsetNs += static_cast<int64_t>(ns);
    }
    now = impl_->NowLocked();
  }
  // Called after clockLock is released, so a poller can read the clock.
  impl_->RunPollers(now);
}

uint32_t SimOs::ManualWaitRealMs() const {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  return impl_->manualWaitRealMs;
}

void SimOs::SetManualWaitRealMs(uint32_t ms) {
  std::lock_guard<std::mutex> g(impl_->clockLock);
  impl_->manualWaitRealMs = ms;
}

void SimOs::Sleep(uint32_t milliseconds) {
  // On the manual clock a sleep takes no real time: it advances the clock, which runs the pollers,
  // then yields so that other threads can react.
  if (ClockMode() == SimClockMode::Manual) {
    AdvanceMs(milliseconds);
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Takes pollersLock but not pollersRun, so it can be called from inside a poller. The id returned
// is what RemoveTimePoller expects.
int SimOs::AddTimePoller(TimePoller poller) {
  std::lock_guard<std::mutex> g(impl_->pollersLock);
  const int id = impl_->nextPoller++;
  impl_->pollers.emplace(id, std::move(poller));
  ++impl_->pollerCount;
  return id;
}

void SimOs::RemoveTimePoller(int id) {
  // Waits for a running pass to end, so once this returns the poller is not being called and what
  // it refers to can be destroyed. For the same reason it must not be called from inside a poller.
  std::lock_guard<std::mutex> run(impl_->pollersRun);
  std::lock_guard<std::mutex> g(impl_->pollersLock);
  if (impl_->pollers.erase(id) > 0) --impl_->pollerCount;
}

// --- Text -------------------------------------------------------------------------------------

int SimOs::MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                               char16_t* dst, int dstLen) {
  (void)flags;
  if ((codePage != os::kCpAcp && codePage != sim::kCp1252) || src == nullptr || dstLen < 0 ||
      (dstLen > 0 && dst == nullptr)) {
    tlsLastError = err::kInvalidParameter;
    return 0;
  }
  // A negative length means zero-terminated text, and the terminator is converted and counted:
  // "abc" with -1 gives 4. With an explicit length no terminator is added.
  const size_t count = srcLen < 0 ? std::strlen(src) + 1 : static_cast<size_t>(srcLen);
  if (count == 0) {
    tlsLastError = err::kInvalidParameter;
    return 0;
  }
  // A destination length of zero asks for the size needed. Each byte becomes one 16-bit unit, so
  // that is the source count.
  if (dstLen == 0) return static_cast<int>(count);
  if (count > static_cast<size_t>(dstLen)) {
    tlsLastError = sim::kErrInsufficientBuffer;
    return 0;
  }
  for (size_t i = 0; i < count; ++i) dst[i] = FromCp1252(static_cast<unsigned char>(src[i]));
  return static_cast<int>(count);
}

// --- Fault injection and live counts ------------------------------------------------------------

void SimOs::FailCall(SimCall category, uint64_t n, uint32_t error, uint64_t times) {
  // n is compared with the count since the start or the last ResetCallCounts, not with calls made
  // from now on. If 10 calls were already made, the next one is number 11.
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->faults[static_cast<size_t>(category)].push_back({n, times, error});
}

void SimOs::ClearFaults() {
  std::lock_guard<std::mutex> g(impl_->lock);
  for (auto& f : impl_->faults) f.clear();
}

uint64_t SimOs::CallCount(SimCall category) const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->counts[static_cast<size_t>(category)];
}

void SimOs::ResetCallCounts() {
  // Numbering starts over at 1 while the faults stay registered, so a fault that has run out can
  // strike again.
  std::lock_guard<std::mutex> g(impl_->lock);
  for (auto& c : impl_->counts) c = 0;
}

size_t SimOs::LiveBlocks() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->blocks.size();
}

size_t SimOs::LiveLockedBlocks() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  size_t n = 0;
  // Fixed blocks keep a count of zero and so do not show up here, even after GlobalLock.
  for (const auto& [h, b] : impl_->blocks) n += b.locks > 0 ? 1 : 0;
  return n;
}

namespace {
// A template so that it can take Impl's handle table without naming its types. The caller holds
// the lock.
template <typename Map, typename Kind>
size_t CountKind(const Map& handles, Kind kind) {
  size_t n = 0;
  for (const auto& [h, e] : handles) n += e.kind == kind ? 1 : 0;
  return n;
}
}  // namespace

size_t SimOs::LiveKeyHandles() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return CountKind(impl_->handles, Impl::Kind::Key);
}

size_t SimOs::LiveDeviceHandles() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return CountKind(impl_->handles, Impl::Kind::Device);
}

size_t SimOs::LiveEventHandles() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return CountKind(impl_->handles, Impl::Kind::Event);
}

size_t SimOs::LiveEvents() const {
  std::lock_guard<std::mutex> g(impl_->lock);
  return impl_->liveEvents.size();
}

// --- The recording device ------------------------------------------------------------------------

namespace {
constexpr uint32_t kReadByte = 0x9C406400u;
constexpr uint32_t kReadWord = 0x9C406404u;
constexpr uint32_t kWriteByte = 0x9C40A428u;
constexpr uint32_t kWriteWord = 0x9C40A42Cu;
constexpr uint32_t kEnableEvent = 0x9C40243Cu;
constexpr uint32_t kDisableEvent = 0x9C402440u;
// Eventual names start at byte 12 of this input, which leaves room for 30 units of 16 bits.
constexpr uint32_t kEventInputSize = 72;

// Reads a little-endian number byte by byte, so the input needs no alignment. The top byte is
// widened to unsigned before the shift, as shifting it by 24 as an int could reach the sign bit.
uint32_t Load32(const void* p) {
  const auto* b = static_cast<const uint8_t*>(p);
  return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
}
}  // namespace

SimRecordingDevice::~SimRecordingDevice() {
  // Gives back the reference taken when the event was armed, so the SimOs must still exist at this
  // point.
  if (os_ != nullptr && !armed_.empty()) os_->ReleaseNamedEvent(armed_);
}

// Adds to what is still waiting; these bytes are handed out in order before the fixed read values
// are used.
void SimRecordingDevice::QueueReads(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(lock_);
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
}

void SimRecordingDevice::SetReadValue(uint8_t value) {
  std::lock_guard<std::mutex> g(lock_);
  readValue_ = value;
}

void SimRecordingDevice::SetReadValueAt(uint32_t offset, uint8_t value) {
  std::lock_guard<std::mutex> g(lock_);
  readAt_[offset] = value;
}

void SimRecordingDevice::FailRequests(uint32_t error) {
  std::lock_guard<std::mutex> g(lock_);
  // While this is nonzero, requests fail with it before they are decoded, so they are neither
  // recorded nor take bytes from the queue. Setting 0 ends the failures.
  failError_ = error;
}

void SimRecordingDevice::FailOpen(uint32_t error) {
  std::lock_guard<std::mutex> g(lock_);
  openError_ = error;
}

std::vector<SimRecordingDevice::Access> SimRecordingDevice::Accesses() const {
  std::lock_guard<std::mutex> g(lock_);
  return accesses_;
}

std::vector<std::pair<uint32_t, uint8_t>> SimRecordingDevice::ByteWrites() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<std::pair<uint32_t, uint8_t>> out;
  for (const auto& a : accesses_) {
    // Word writes are left out and not split into two bytes; Accesses shows them.
    if (a.write && a.width == 1) out.emplace_back(a.offset, static_cast<uint8_t>(a.value));
  }
  return out;
}

void SimRecordingDevice::ClearAccesses() {
  std::lock_guard<std::mutex> g(lock_);
  accesses_.clear();
}

int SimRecordingDevice::Opens() const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_;
}

int SimRecordingDevice::Closes() const {
  std::lock_guard<std::mutex> g(lock_);
  return closes_;
}

std::vector<uint8_t> SimRecordingDevice::LastEventInput() const {
  std::lock_guard<std::mutex> g(lock_);
  return eventInput_;
}

std::string SimRecordingDevice::ArmedEvent() const {
  std::lock_guard<std::mutex> g(lock_);
  return armed_;
}

bool SimRecordingDevice::Open(uint32_t access, uint32_t share, uint32_t* error) {
  (void)access;
  (void)share;
  std::lock_guard<std::mutex> g(lock_);
  // A refused open is not counted, so Opens gives the successful ones.
  if (openError_ != 0) {
    *error = openError_;
    return false;
  }
  ++opens_;
  return true;
}

void SimRecordingDevice::Close() {
  std::lock_guard<std::mutex> g(lock_);
  ++closes_;
}

// Needs lock_ held. Queued bytes come first whatever the offset is, then the value set for that
// offset, then the general read value.
uint8_t SimRecordingDevice::NextRead(uint32_t offset) {
  if (queueNext_ < queue_.size()) return queue_[queueNext_++];
  auto it = readAt_.find(offset);
  return it != readAt_.end() ? it->second : readValue_;
}

bool SimRecordingDevice::Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out,
                               uint32_t outSize, uint32_t* returned, uint32_t* error) {
  // The event names are collected under lock_ and acted on after it is released, so the device
  // does not hold its own lock while it waits for the one in SimOs.
  std::string release;
  std::string create;
  {
    std::lock_guard<std::mutex> g(lock_);
    *returned = 0;
    if (failError_ != 0) {
      *error = failError_;
      return false;
    }
    auto* o = static_cast<uint8_t*>(out);
    switch (code) {
      case kReadByte:
        // Sizes must match exactly. A request of the wrong size fails before NextRead, so it
        // leaves the queue and the access record unchanged.
        if (inSize != 4 || in == nullptr || outSize != 1 || out == nullptr) {
          *error = err::kBadLength;
          return false;
        } else {
          const uint32_t offset = Load32(in);
          o[0] = NextRead(offset);
          accesses_.push_back({false, 1, offset, o[0]});
          *returned = 1;
          return true;
        }
      case kReadWord:
        if (inSize != 4 || in == nullptr || outSize != 2 || out == nullptr) {
          *error = err::kBadLength;
          return false;
        } else {
          const uint32_t offset = Load32(in);
          // The low byte is read first, in a statement of its own, so queued bytes 34 and 12 hex
          // give the word 0x1234. It is recorded as one access of width 2.
          o[0] = NextRead(offset);
          o[1] = NextRead(offset + 1);
          accesses_.push_back({false, 2, offset, static_cast<uint32_t>(o[0] | (o[1] << 8))});
          *returned = 2;
          return true;
        }
      case kWriteByte:
        if (inSize != 5 || in == nullptr || outSize != 0) {
          *error = err::kBadLength;
          return false;
        } else {
          const auto* b = static_cast<const uint8_t*>(in);
          // The offset fills the first four bytes and the value the fifth: 10 03 00 00 5A writes
          // 0x5A to offset 0x310.
          accesses_.push_back({true, 1, Load32(in), b[4]});
          return true;
        }
      case kWriteWord:
        if (inSize != 6 || in == nullptr || outSize != 0) {
          *error = err::kBadLength;
          return false;
        } else {
          const auto* b = static_cast<const uint8_t*>(in);
          accesses_.push_back({true, 2, Load32(in), static_cast<uint32_t>(b[4] | (b[5] << 8))});
          return true;
        }
      case kEnableEvent:
        if (inSize != kEventInputSize || in == nullptr || outSize != 0) {
          *error = err::kBadLength;
          return false;
        } else {
          const auto* b = static_cast<const uint8_t*>(in);
          eventInput_.assign(b, b + inSize);
          std::string name;
          // Reads 16-bit little-endian units up to a zero unit or the end of the input. Units of
          // 0x100 and above do not fit in a char and become '?'.
          for (uint32_t i = 12; i + 1 < inSize; i += 2) {
            const uint16_t unit = static_cast<uint16_t>(b[i] | (b[i + 1] << 8));
            if (unit == 0) break;
            name += unit < 0x100 ? static_cast<char>(unit) : '?';
          }
          // An event armed earlier is released, as the device holds one at a time. An empty name
          // arms nothing but still lets the old one go.
          release = armed_;
          armed_ = name;
          create = name;
          break;
        }
      case kDisableEvent:
        if (inSize != 0 || outSize != 0) {
          *error = err::kBadLength;
          return false;
        }
        // With nothing armed, release stays empty and the request succeeds without touching an
        // event.
        release = armed_;
        armed_.clear();
        break;
      default:
        *error = sim::kErrInvalidFunction;
        return false;
    }
  }
  if (os_ != nullptr) {
    // Creating comes before releasing, so arming the same name again takes the reference count
    // from 1 to 2 and back to 1. In the other order the event could be dropped in between and come
    // back without its signal.
    if (!create.empty()) os_->CreateNamedEvent(create);
    if (!release.empty()) os_->ReleaseNamedEvent(release);
  }
  return true;
}

}  // namespace qmr
