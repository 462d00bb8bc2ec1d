// The benchmark's kernel channel: answers every request at once. Reads of an
// input counter's data register return a count that steps down on every latch.
#include <cstdlib>
#include <cstring>

#include "device/port_access.h"
#include "platform/os.h"

namespace {

using qmr::OsHandle;

// Stateless apart from the latch count, the byte order and the tick. Handles are ignored, so every
// channel opened through it shares that state.
class InstantOsImpl : public qmr::Os {
 public:
  OsHandle CreateFile(const char*, uint32_t, uint32_t, uint32_t, uint32_t) override {
    return reinterpret_cast<OsHandle>(0xC0);
  }
  int DeviceIoControl(OsHandle, uint32_t code, const void* in, uint32_t, void* out, uint32_t,
                      uint32_t* returned) override {
    if (code == qmr::request::kWriteByte) {
      const uint8_t* bytes = static_cast<const uint8_t*>(in);
      // Only the low byte of the offset is compared and the value is ignored, so mode writes to 11
      // or 15 also move the count.
      if (bytes[0] == 11 || bytes[0] == 15) {  // a latch: the count moves on
        // Unsigned 16-bit arithmetic wraps: the first latch gives 0xFFF8, read back as 0xF8 and
        // then 0xFF; from 1 the next latch gives 0xFFFA.
        count_ -= 7;
        high_ = false;
      }
      *returned = 0;
      return 1;
    }
    *static_cast<uint8_t*>(out) =
        high_ ? static_cast<uint8_t>(count_ >> 8) : static_cast<uint8_t>(count_ & 0xFF);
    // Reads alternate low and high byte whatever their offset; a latch restarts at the low byte,
    // so each latch needs its reads in pairs.
    high_ = !high_;
    *returned = 1;
    return 1;
  }
  int CloseHandle(OsHandle) override { return 1; }
  uint32_t GetLastError() override { return 0; }
  int32_t RegOpenKeyEx(OsHandle, const char*, uint32_t, uint32_t, OsHandle* r) override {
    *r = reinterpret_cast<OsHandle>(0x4E);
    return 0;
  }
  int32_t RegQueryValueEx(OsHandle, const char* name, uint32_t*, uint8_t* data,
                          uint32_t* size) override {
    // Other names succeed with 0. The key is ignored, so all devices get the same settings; data
    // must have room for four bytes.
    uint32_t v = 0;
    if (std::strcmp(name, "BoardID") == 0) v = 84;
    if (std::strcmp(name, "BaseAddress") == 0) v = 0x240;
    std::memcpy(data, &v, 4);
    *size = 4;
    return 0;
  }
  int32_t RegCreateKeyEx(OsHandle, const char*, uint32_t, uint32_t, OsHandle*, uint32_t*) override {
    return 5;
  }
  int32_t RegSetValueEx(OsHandle, const char*, uint32_t, const uint8_t*, uint32_t) override {
    return 5;
  }
  int32_t RegEnumKeyEx(OsHandle, uint32_t, char*, uint32_t*) override { return 259; }
  int32_t RegDeleteKey(OsHandle, const char*) override { return 5; }
  int32_t RegCloseKey(OsHandle) override { return 0; }
  // The handle is the zeroed block's own address, which is why GlobalLock can return it unchanged.
  OsHandle GlobalAlloc(uint32_t, size_t bytes) override { return std::calloc(1, bytes); }
  void* GlobalLock(OsHandle block) override { return block; }
  int GlobalUnlock(OsHandle) override { return 0; }
  OsHandle GlobalFree(OsHandle block) override {
    std::free(block);
    return nullptr;
  }
  OsHandle OpenEvent(uint32_t, int, const char*) override { return nullptr; }
  uint32_t WaitForSingleObject(OsHandle, uint32_t) override { return qmr::os::kWaitFailed; }
  int ResetEvent(OsHandle) override { return 0; }
  void Sleep(uint32_t) override {}
  // Each call moves time on by one, so two successive readings differ without any real delay.
  uint32_t GetTickCount() override { return ++tick_; }
  int MultiByteToWideChar(uint32_t, uint32_t, const char*, int, char16_t*, int) override {
    return 0;
  }

 private:
  uint16_t count_ = 0xFFFF;
  bool high_ = false;
  uint32_t tick_ = 0;
};

}  // namespace

// Built on the first call and shared by all callers, so count and tick carry over between
// benchmarks.
qmr::Os& InstantOs() {
  static InstantOsImpl os;
  return os;
}
