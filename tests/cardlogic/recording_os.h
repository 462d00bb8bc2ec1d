// A test backend that records every kernel request the library sends and
// answers them from a script: register reads from per-offset byte queues,
// failures with a chosen last error, a tick count the test moves, event waits
// from a queue of outcomes. The registry is one flat set of DWORD values that
// every device key shows, enough for DeviceOpen.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "device/port_access.h"
#include "platform/os.h"

namespace cardlogic_test {

using qmr::OsHandle;

// Replaces the operating system under the library with plain members: a test fills the script
// fields, calls the library, then reads the logs. Requests are kept raw, and Accesses() reduces
// them to the byte-wide register reads and writes that tests compare with lists built from W and
// R. Time is one tick counter which time-outs, sleeps and an optional step advance, so waiting
// loops finish at once and give the same result on each run. Registry, memory and dialog calls
// have just enough behaviour for the library to proceed.
struct Request {
  uint32_t code;
  std::vector<uint8_t> in;
  uint32_t outSize;
  uint8_t answer = 0;  // first byte answered to a read
};

// One register access as the card sees it.
struct Access {
  bool write;
  uint32_t offset;
  uint8_t value;  // byte written, or byte answered
  // Compares all three members, so an expected read must also name the byte that was answered.
  bool operator==(const Access&) const = default;
};
// GoogleTest finds this by argument-dependent lookup and uses it in failure messages. The cast to
// int prints the byte as a number, not as a character: W(18, 3) appears as W(18, 0x3).
inline void PrintTo(const Access& a, std::ostream* os) {
  *os << (a.write ? "W(" : "R(") << a.offset << ", 0x" << std::hex << int{a.value} << std::dec
      << ")";
}
inline Access W(uint32_t offset, uint8_t value) {
  return {true, offset, value};
}
inline Access R(uint32_t offset, uint8_t value) {
  return {false, offset, value};
}

// Makes a recognisable value for comparing; this backend does not dereference it.
inline OsHandle FakeHandle(uintptr_t v) {
  return reinterpret_cast<OsHandle>(v);
}

class RecordingOs : public qmr::Os {
 public:
  // Not constexpr, because a reinterpret_cast is not allowed in a constant expression.
  static inline const OsHandle kChannel = FakeHandle(0xC0);
  static inline const OsHandle kEvent = FakeHandle(0xE0);

  RecordingOs() {
    // Every name gets an entry first, since a query for a missing one answers kFileNotFound.
    for (const char* name :
         {"BaseAddress", "BoardID", "IoPortCount", "AllowConflicts", "Interrupt", "CountEdge",
          "Filter0", "Filter1", "Filter2", "Filter3", "Filter4", "Filter5"}) {
      values[name] = 0;
    }
    values["BaseAddress"] = 0x240;
    values["BoardID"] = 84;
    values["IoPortCount"] = 32;
    values["Interrupt"] = 5;
  }

  // --- What the test scripts ---------------------------------------------------
  std::map<std::string, uint32_t> values;         // registry values of every device key
  std::map<uint32_t, std::deque<uint8_t>> reads;  // byte answers per register offset
  bool failRequests = false;                      // every request fails ...
  uint32_t lastError = 0;                         // ... leaving this error
  uint32_t tick = 1000;
  // At 0 the clock stands still between waits, so a loop that polls the tick without sleeping
  // needs a step here to see time pass.
  uint32_t tickStep = 0;              // added after every GetTickCount
  std::deque<uint32_t> waitOutcomes;  // WaitForSingleObject results; empty: time-out
  OsHandle nextEvent = kEvent;        // what OpenEvent returns

  // --- What the library did ----------------------------------------------------
  std::vector<Request> requests;
  std::vector<std::string> openedEvents;
  std::vector<OsHandle> closed;
  std::vector<OsHandle> waitedOn;
  std::vector<OsHandle> resets;
  std::vector<uint32_t> sleeps;

  // Empties the logs only. Script fields, unread answer bytes and the tick carry over to the next
  // step.
  void Clear() {
    requests.clear();
    openedEvents.clear();
    closed.clear();
    waitedOn.clear();
    resets.clear();
    sleeps.clear();
  }

  // The register accesses among the requests, in order.
  std::vector<Access> Accesses() const {
    std::vector<Access> out;
    // Word accesses and event requests are left out, so an empty result does not prove that
    // nothing was sent; check requests for that. The byte written sits at index 4, behind the four
    // offset bytes.
    for (const Request& r : requests) {
      if (r.code == qmr::request::kWriteByte) out.push_back(W(Offset(r), r.in[4]));
      if (r.code == qmr::request::kReadByte) out.push_back(R(Offset(r), r.answer));
    }
    return out;
  }
  static uint32_t Offset(const Request& r) {
    uint32_t v = 0;
    // Needs at least four input bytes, which holds for the port requests this is called on.
    std::memcpy(&v, r.in.data(), 4);
    return v;
  }

  // --- Os --------------------------------------------------------------------
  OsHandle CreateFile(const char*, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return kChannel;
  }
  // Logs the request and, for port reads, fills the output from the queue of the register offset.
  // Returns 1 for success and 0 for failure, as the Windows call does.
  int DeviceIoControl(OsHandle, uint32_t code, const void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) override {
    std::lock_guard<std::mutex> hold(mutex_);
    Request r{code, {}, outSize};
    if (in != nullptr)
      r.in.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inSize);
    *returned = 0;
    // A failed request is logged too, but takes no byte from the queues, so scripted answers
    // remain for a later read.
    if (failRequests) {
      requests.push_back(r);
      requests.back().answer = 0;
      return 0;
    }
    uint8_t answer = 0;
    if (code == qmr::request::kReadByte || code == qmr::request::kReadWord) {
      auto& queue = reads[Offset(r)];
      // One byte per output position, so a word read uses up two. A queue that is missing or has
      // run out answers 0.
      for (uint32_t i = 0; i < outSize; ++i) {
        uint8_t b = 0;
        if (!queue.empty()) {
          b = queue.front();
          queue.pop_front();
        }
        static_cast<uint8_t*>(out)[i] = b;
        if (i == 0) answer = b;
      }
      *returned = outSize;
    }
    requests.push_back(r);
    requests.back().answer = answer;
    return 1;
  }
  int CloseHandle(OsHandle handle) override {
    std::lock_guard<std::mutex> hold(mutex_);
    closed.push_back(handle);
    return 1;
  }
  // Returns the scripted value whether or not the latest call failed.
  uint32_t GetLastError() override { return lastError; }

  int32_t RegOpenKeyEx(OsHandle, const char*, uint32_t, uint32_t, OsHandle* result) override {
    *result = FakeHandle(0x4E);
    return 0;
  }
  // Ignores the key, so all devices share the same values. A null data pointer asks for type and
  // size only; a buffer under 4 bytes gets kMoreData and leaves the size as it was.
  int32_t RegQueryValueEx(OsHandle, const char* name, uint32_t* type, uint8_t* data,
                          uint32_t* size) override {
    auto it = values.find(name);
    if (it == values.end()) return qmr::err::kFileNotFound;
    if (type != nullptr) *type = qmr::os::kRegDword;
    if (data != nullptr) {
      if (*size < 4) return qmr::err::kMoreData;
      std::memcpy(data, &it->second, 4);
    }
    *size = 4;
    return 0;
  }
  int32_t RegCreateKeyEx(OsHandle, const char*, uint32_t, uint32_t, OsHandle* result,
                         uint32_t*) override {
    *result = FakeHandle(0x4E);
    return 0;
  }
  // Reports success but stores nothing: a later query still returns what the test put in values.
  int32_t RegSetValueEx(OsHandle, const char*, uint32_t, const uint8_t*, uint32_t) override {
    return 0;
  }
  int32_t RegEnumKeyEx(OsHandle, uint32_t, char*, uint32_t*) override {
    return qmr::err::kNoMoreItems;
  }
  int32_t RegDeleteKey(OsHandle, const char*) override { return 0; }
  int32_t RegCloseKey(OsHandle) override { return 0; }

  // Memory is zeroed whatever the flags say. The handle is the block's own address, which is why
  // GlobalLock can return it unchanged.
  OsHandle GlobalAlloc(uint32_t, size_t bytes) override { return std::calloc(1, bytes); }
  void* GlobalLock(OsHandle block) override { return block; }
  int GlobalUnlock(OsHandle) override { return 0; }
  OsHandle GlobalFree(OsHandle block) override {
    std::free(block);
    return nullptr;
  }

  OsHandle OpenEvent(uint32_t, int, const char* name) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // The name is logged even when nextEvent is null, so a failed open leaves a trace as well.
    openedEvents.push_back(name);
    return nextEvent;
  }
  uint32_t WaitForSingleObject(OsHandle handle, uint32_t ms) override {
    std::lock_guard<std::mutex> hold(mutex_);
    waitedOn.push_back(handle);
    uint32_t outcome = qmr::os::kWaitTimeout;
    // Checked before the script, so a null handle uses up no outcome.
    if (handle == nullptr) {
      outcome = qmr::os::kWaitFailed;
    } else if (!waitOutcomes.empty()) {
      outcome = waitOutcomes.front();
      waitOutcomes.pop_front();
    }
    // Holds for scripted time-outs as well as the default one. A signalled or failed wait takes no
    // time.
    if (outcome == qmr::os::kWaitTimeout) tick += ms;
    return outcome;
  }
  int ResetEvent(OsHandle event) override {
    std::lock_guard<std::mutex> hold(mutex_);
    resets.push_back(event);
    return 1;
  }
  void Sleep(uint32_t ms) override {
    std::lock_guard<std::mutex> hold(mutex_);
    sleeps.push_back(ms);
    tick += ms;
  }
  uint32_t GetTickCount() override {
    std::lock_guard<std::mutex> hold(mutex_);
    uint32_t now = tick;
    tick += tickStep;
    return now;
  }
  int MultiByteToWideChar(uint32_t, uint32_t, const char* src, int srcLen, char16_t* dst,
                          int dstLen) override {
    // A negative length means a terminated string, and the terminator is counted:
    // "QMR_EVT_INTERRUPT0" needs 19 units. If they do not fit, the result is 0 and nothing is
    // written.
    const int n = srcLen < 0 ? static_cast<int>(std::strlen(src)) + 1 : srcLen;
    if (n > dstLen) return 0;
    // Going through unsigned char keeps bytes from 0x80 up from being sign-extended.
    for (int i = 0; i < n; ++i) dst[i] = static_cast<unsigned char>(src[i]);
    return n;
  }

 private:
  // Guards the logs, queues and tick inside the Os calls. Clear(), Accesses() and direct use of
  // the fields do not take it, so tests should touch them while no other thread is in the library.
  std::mutex mutex_;
};

// A dialog backend no test of this group uses.
class NoDialogs : public qmr::DialogOs {
 public:
  // -1 is the Windows result for a dialog that could not be created.
  intptr_t DialogBoxParam(OsHandle, int, OsHandle, qmr::DialogProc, intptr_t) override {
    return -1;
  }
  int EndDialog(OsHandle, intptr_t) override { return 0; }
  intptr_t SendDlgItemMessage(OsHandle, int, uint32_t, uintptr_t, intptr_t) override { return 0; }
  int CheckRadioButton(OsHandle, int, int, int) override { return 0; }
  uint32_t IsDlgButtonChecked(OsHandle, int) override { return 0; }
  OsHandle GetDlgItem(OsHandle, int) override { return nullptr; }
  int EnableWindow(OsHandle, int) override { return 0; }
  int WinHelp(OsHandle, const char*, uint32_t, uintptr_t) override { return 0; }
  int MessageBox(OsHandle, const char*, const char*, uint32_t) override { return 0; }
  OsHandle SetFocus(OsHandle) override { return nullptr; }
};

}  // namespace cardlogic_test
