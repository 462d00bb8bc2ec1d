// The sim backend of the OS boundary: a whole small Windows in memory, for the
// Linux library and for tests on both platforms. A test makes a fresh SimOs
// per case; the Linux library runs on one process-wide SimOs in real time
// (ProcessOs(), platform/sim/process_os.cpp).
//
// What it models, each with the semantics of the Windows call it stands for:
//   - the registry: the roots HKLM and HKCU, nested keys with case-insensitive
//     names (kept and enumerated in the order of their upper-case forms, as
//     Windows does; Wine orders by the lower-case forms, which differs only
//     for the characters [ \ ] ^ _ ` between 'Z' and 'a'),
//     values with a type and raw bytes, access rights, handles that are checked
//     and never reused, deleted keys (operations on a handle to a deleted key
//     give 1018); test helpers to read and write keys and values directly and
//     to load and save the whole registry as a text file;
//   - the kernel channel: CreateFile routes a device name to an in-process
//     driver (a SimKernelDevice), DeviceIoControl forwards to it; every
//     request is logged in a bounded ring for tests to assert on;
//   - global memory blocks with a live-block count (a fixed block's handle is
//     its address and it keeps no lock count, as on Windows; a block not asked
//     to be zeroed is filled with 0xCD, so a reader relying on zeros shows);
//   - named events (manual- or auto-reset) with real blocking waits; a wait
//     on anything but an open event handle fails at once with 6 (InvalidHandle()
//     included, which on Windows would name the current process);
//   - a clock: the 32-bit millisecond tick count and a 64-bit nanosecond time
//     for simulated cards, either real (steady clock) or manual (tests set and
//     step it);
//   - fault injection: the n-th kernel request, registry call or allocation
//     fails with a chosen error;
//   - the last error, per thread.
//
// Registry details worth knowing:
//   - Rights: a value query needs KEY_QUERY_VALUE (1) on the handle, a value
//     write KEY_SET_VALUE (2), an enumeration KEY_ENUMERATE_SUB_KEYS (8);
//     otherwise the call gives 5. Creating or deleting a subkey needs no right
//     on the parent handle (as on Windows and Wine: RegDeleteKey opens the
//     subkey itself for DELETE, RegCreateKeyEx needs nothing of its parent).
//   - Values are stored as the bytes given: a REG_SZ written with size
//     length + 1 reads back with that size. (Windows keeps strings in UTF-16
//     and converts; for the ANSI text the library writes, the sizes agree.)
//   - RegQueryValueEx with a short buffer gives 234 and the needed size and
//     writes no data; a null data pointer asks for the size only; a non-null
//     data pointer with a null size pointer gives 87.
//   - RegEnumKeyEx with a short buffer gives 234 and leaves *nameSize as it
//     was (as Wine does).
//   - RegDeleteKey with an empty name deletes the key the handle names (when
//     it has no subkeys); a null name gives 87; a root cannot be deleted (5).
//   - Empty path components ("A\\\\B", a trailing backslash) are skipped.
//
// Clock modes:
//   - Real: NowNs() follows the steady clock from the SimOs's creation;
//     Sleep and waits block for real.
//   - Manual (the default): time moves only when a test sets or steps it, or
//     when the library waits: Sleep(ms) advances the clock by ms at once,
//     and a WaitForSingleObject that is not satisfied first blocks for real
//     for at most ManualWaitRealMs() (so another thread can signal it), then
//     advances the clock by its milliseconds and times out (or ends signalled
//     when a time poller, a simulated card, sets the event during that step).
//     A wait of 0 ms polls and leaves the clock alone. A library loop
//     that waits in slices until a tick-count deadline therefore ends after
//     a known number of slices whatever the machine's speed. An INFINITE
//     wait blocks for real until signalled.
//   In both modes AdvanceMs/AdvanceNs move the clock forward (in real mode on
//   top of the steady clock) and SetTickCount moves the tick count alone.
//   Time pollers (AddTimePoller) are called with the new time whenever the
//   clock is advanced, and in real mode every millisecond of a wait: that is
//   how simulated cards get to raise their interrupts while the library waits.
//
// Thread safety: every call may come from any thread. Kernel devices are
// called without any SimOs lock held, so they may call back into the SimOs
// (to create or set a named event); a device serialises its own calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/os.h"

namespace qmr {

class SimOs;

// Further Windows values the sim backend and its tests use.
namespace sim {
// The predefined root HKEY_CURRENT_USER (the sim serves it too, so the
// registry tests run unchanged against scratch keys of the real registry).
inline OsHandle HkeyCurrentUser() {
  return reinterpret_cast<OsHandle>(static_cast<uintptr_t>(0x80000001u));
}
constexpr uint32_t kErrInvalidFunction = 1;       // ERROR_INVALID_FUNCTION
constexpr uint32_t kErrInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER
constexpr uint32_t kErrNotLocked = 158;           // ERROR_NOT_LOCKED
constexpr uint32_t kErrKeyDeleted = 1018;         // ERROR_KEY_DELETED
constexpr uint32_t kKeyQueryValue = 0x0001;
constexpr uint32_t kKeySetValue = 0x0002;
constexpr uint32_t kKeyCreateSubKey = 0x0004;
constexpr uint32_t kKeyWrite = 0x20006;
constexpr uint32_t kInfinite = 0xFFFFFFFFu;  // INFINITE, for waits
constexpr uint32_t kCp1252 = 1252;
}  // namespace sim

// An in-process kernel driver: serves the device names it is registered under.
// All calls come without SimOs locks held and may come from several threads.
class SimKernelDevice {
 public:
  virtual ~SimKernelDevice() = default;
  // A CreateFile of the device. Return false with *error set to refuse it.
  virtual bool Open(uint32_t access, uint32_t share, uint32_t* error) {
    (void)access;
    (void)share;
    (void)error;
    return true;
  }
  // The CloseHandle of a handle Open accepted.
  virtual void Close() {}
  // One DeviceIoControl. On success return true with *returned set (0 when
  // there is no output); on failure return false with *error set.
  virtual bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
                     uint32_t* returned, uint32_t* error) = 0;
};

// One call on the kernel channel, as logged.
struct SimRequest {
  enum class Kind : uint8_t { Open, Ioctl, Close };
  Kind kind;
  std::string device;  // the name the handle was opened by
  OsHandle handle;     // the handle (InvalidHandle() for a failed open)
  uint32_t code;       // the request code (0 for Open and Close)
  std::vector<uint8_t> input;
  uint32_t outSize;
  bool ok;
  uint32_t error;               // the last error left by a failure, 0 on success
  std::vector<uint8_t> output;  // the bytes returned on success
  bool injected;                // failed by fault injection; the device saw nothing
};

// A registry value as stored.
struct SimRegValue {
  uint32_t type;
  std::vector<uint8_t> data;
  bool operator==(const SimRegValue&) const = default;
};

enum class SimClockMode { Real, Manual };

// Categories of calls that fault injection counts and can make fail.
//   Kernel:   CreateFile and DeviceIoControl
//   Registry: all seven Reg* calls (a RegCloseKey made to fail still releases
//             its handle, so a test that walks every call sees no leak)
//   Alloc:    GlobalAlloc and GlobalLock
enum class SimCall { Kernel = 0, Registry = 1, Alloc = 2 };

class SimOs : public Os {
 public:
  explicit SimOs(SimClockMode mode = SimClockMode::Manual);
  ~SimOs() override;
  SimOs(const SimOs&) = delete;
  SimOs& operator=(const SimOs&) = delete;

  // --- Os ----------------------------------------------------------------------
  OsHandle CreateFile(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override;
  int DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) override;
  int CloseHandle(OsHandle handle) override;
  uint32_t GetLastError() override;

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

  // Code page 0 (the ANSI code page) and 1252 are Windows-1252: bytes 0x80 to
  // 0x9F map to the characters of that code page, the five bytes it leaves
  // undefined (0x81, 0x8D, 0x8F, 0x90, 0x9D) and 0xA0 to 0xFF to the same
  // code points. dstLen 0 asks for the length needed. A short buffer gives 0
  // with last error 122, another code page 0 with 87.
  int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                          char16_t* dst, int dstLen) override;

  // Sets the calling thread's last error (as SetLastError).
  void SetLastError(uint32_t error);

  // --- Registry: direct access for tests and hosts ------------------------------
  // Paths name a root first: "HKLM\\SYSTEM\\..." (also "HKEY_LOCAL_MACHINE",
  // "HKCU", "HKEY_CURRENT_USER"); a path without a root name is under HKLM.
  bool KeyExists(const std::string& path) const;
  // Creates the key and every missing key above it.
  void CreateKey(const std::string& path);
  // Deletes the key with everything below it; false when it does not exist.
  bool DeleteKeyTree(const std::string& path);
  // Subkey and value names of a key, in the order RegEnumKeyEx gives subkeys
  // (values in the same case-insensitive order). Empty when it does not exist.
  std::vector<std::string> SubKeys(const std::string& path) const;
  std::vector<std::string> ValueNames(const std::string& path) const;
  std::optional<SimRegValue> GetValue(const std::string& path, const std::string& name) const;
  // A REG_DWORD's number (nullopt when missing, not 4 bytes or of another type).
  std::optional<uint32_t> GetDword(const std::string& path, const std::string& name) const;
  // A string value's text up to its first NUL (nullopt when missing).
  std::optional<std::string> GetString(const std::string& path, const std::string& name) const;
  // Writes a value of any type and size, creating the key path.
  void SetValue(const std::string& path, const std::string& name, uint32_t type,
                const std::vector<uint8_t>& data);
  void SetDword(const std::string& path, const std::string& name, uint32_t value);
  // A REG_SZ of the text and its NUL.
  void SetString(const std::string& path, const std::string& name, const std::string& text);
  bool DeleteValue(const std::string& path, const std::string& name);
  // Empties both roots.
  void ClearRegistry();
  // The keys and values under path (all of the registry when empty), one
  // line each, in the registry file's format.
  std::string Dump(const std::string& path = "") const;
  // Saves the whole registry to a text file and loads it back (replacing
  // what the registry held). Format, one entry per line:
  //   [HKLM\SYSTEM\CurrentControlSet]   a key (every key is listed)
  //   4 40020000 BaseAddress            a value of the key above: type in
  //                                     decimal, data in hex ("-" when
  //                                     empty), name ("\\" and "\n" escaped)
  // Lines starting with '#' are comments. False when the file cannot be
  // written, read or parsed (the registry is then left as it was).
  bool SaveRegistry(const std::string& file) const;
  bool LoadRegistry(const std::string& file);
  bool LoadRegistryText(const std::string& text);

  // --- Kernel channel ----------------------------------------------------------
  // Serves `name` (compared case-insensitively) with `device`, replacing
  // another device of that name. Handles already open keep their device.
  void RegisterDevice(const std::string& name, std::shared_ptr<SimKernelDevice> device);
  void UnregisterDevice(const std::string& name);
  // Asked for names no registered device serves; returns the device or null.
  using DeviceResolver = std::function<std::shared_ptr<SimKernelDevice>(const std::string& name)>;
  void SetDeviceResolver(DeviceResolver resolver);

  // The request log: the most recent kRequestLogCapacity calls, oldest first.
  static constexpr size_t kRequestLogCapacity = 4096;
  std::vector<SimRequest> Requests() const;
  // Only the DeviceIoControl entries.
  std::vector<SimRequest> Ioctls() const;
  // Calls logged since creation or the last clear (kept plus dropped).
  uint64_t RequestTotal() const;
  void ClearRequests();

  // --- Named events ------------------------------------------------------------
  // The driver side: creates the named event (manual-reset, not signalled) or,
  // when it exists, takes another reference to it without changing its state
  // (as IoCreateNotificationEvent). Each call is balanced by ReleaseNamedEvent.
  // An event exists, and OpenEvent finds it by name, while a reference or a
  // handle to it remains.
  void CreateNamedEvent(const std::string& name);
  void ReleaseNamedEvent(const std::string& name);
  // Sets or resets a named event; false when none of that name exists.
  bool SetNamedEvent(const std::string& name);
  bool ResetNamedEvent(const std::string& name);
  // nullopt when no such event exists, else whether it is signalled.
  std::optional<bool> NamedEventState(const std::string& name) const;
  // CreateEventA: a handle to a new event, or to the existing one of that
  // name (last error 183 then, its state unchanged); name may be null.
  OsHandle CreateEvent(int manualReset, int initialState, const char* name);
  // SetEvent. Non-zero on success.
  int SetEvent(OsHandle event);

  // --- Clock ---------------------------------------------------------------------
  SimClockMode ClockMode() const;
  // Switches mode; the time goes on from where it is.
  void SetClockMode(SimClockMode mode);
  // Nanoseconds since creation (never runs backwards).
  uint64_t NowNs();
  // GetTickCount gives `ms` now and counts on from it (wrapping at 2^32).
  void SetTickCount(uint32_t ms);
  void AdvanceMs(uint32_t ms);
  void AdvanceNs(uint64_t ns);
  // Manual mode: how long an unsatisfied wait blocks for real before it
  // times out (default 1 ms).
  uint32_t ManualWaitRealMs() const;
  void SetManualWaitRealMs(uint32_t ms);
  // Called with the time after every clock advance and, in real mode, every
  // millisecond of a wait. Returns an id for RemoveTimePoller. A poller runs
  // without SimOs locks held; RemoveTimePoller waits for a running call.
  using TimePoller = std::function<void(uint64_t nowNs)>;
  int AddTimePoller(TimePoller poller);
  void RemoveTimePoller(int id);

  // --- Fault injection -----------------------------------------------------------
  // Calls of each category are counted from 1 since creation or the last
  // ResetCallCounts. FailCall makes the n-th call of the category (one call,
  // or `times` calls from the n-th on; 0 = all from the n-th on) fail with
  // `error` (registry: the call's result; kernel and allocation: the last
  // error). A test finds how many calls an operation makes with CallCount and
  // then walks n over them.
  void FailCall(SimCall category, uint64_t n, uint32_t error, uint64_t times = 1);
  void ClearFaults();
  uint64_t CallCount(SimCall category) const;
  void ResetCallCounts();

  // --- Live counts, for leak checks -------------------------------------------------
  size_t LiveBlocks() const;         // global memory blocks not yet freed
  size_t LiveLockedBlocks() const;   // of them, those with a lock count above 0
  size_t LiveKeyHandles() const;     // registry handles not yet closed
  size_t LiveDeviceHandles() const;  // kernel channel handles not yet closed
  size_t LiveEventHandles() const;   // event handles not yet closed
  size_t LiveEvents() const;         // event objects that exist

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A kernel device for request-level tests of the card logic without a card:
// reads are answered from a script, writes are recorded.
//
// Serves ReadByteRequest, ReadWordRequest, WriteByteRequest, WriteWordRequest
// (with exactly the buffer sizes the driver takes: 24 otherwise), EnableEventRequest (72 bytes: it
// creates the event named in the buffer in its SimOs, if given one, as the
// real driver does) and DisableEventRequest (releases it); any other code
// gives 1. A read byte comes from the queue of scripted bytes while it has
// any, else from the value set for its offset, else from the default value
// (0). A word read takes two bytes the same way, the low one first (at the
// offset, then offset + 1).
class SimRecordingDevice : public SimKernelDevice {
 public:
  explicit SimRecordingDevice(SimOs* os = nullptr) : os_(os) {}
  ~SimRecordingDevice() override;

  struct Access {
    bool write;
    uint8_t width;  // 1 or 2 bytes
    uint32_t offset;
    uint32_t value;  // written, or returned by the read
    bool operator==(const Access&) const = default;
  };

  void QueueReads(const std::vector<uint8_t>& bytes);
  void SetReadValue(uint8_t value);
  void SetReadValueAt(uint32_t offset, uint8_t value);
  // Every request (0: none) fails with this error; Open fails with OpenError.
  void FailRequests(uint32_t error);
  void FailOpen(uint32_t error);

  std::vector<Access> Accesses() const;
  // Only the writes, as (offset, value) of byte writes.
  std::vector<std::pair<uint32_t, uint8_t>> ByteWrites() const;
  void ClearAccesses();
  int Opens() const;
  int Closes() const;
  // The last EnableEventRequest's input (empty when none came).
  std::vector<uint8_t> LastEventInput() const;
  // The name of the armed event ("" when disarmed).
  std::string ArmedEvent() const;

  bool Open(uint32_t access, uint32_t share, uint32_t* error) override;
  void Close() override;
  bool Ioctl(uint32_t code, const void* in, uint32_t inSize, void* out, uint32_t outSize,
             uint32_t* returned, uint32_t* error) override;

 private:
  uint8_t NextRead(uint32_t offset);

  SimOs* os_;
  mutable std::mutex lock_;
  std::vector<uint8_t> queue_;
  size_t queueNext_ = 0;
  uint8_t readValue_ = 0;
  std::map<uint32_t, uint8_t> readAt_;
  uint32_t failError_ = 0;
  uint32_t openError_ = 0;
  std::vector<Access> accesses_;
  int opens_ = 0;
  int closes_ = 0;
  std::vector<uint8_t> eventInput_;
  std::string armed_;
};

}  // namespace qmr
