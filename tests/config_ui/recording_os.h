// An Os that passes every call to another one (the sim backend) and, on the
// way, records the registry calls by key path, fails a chosen call, and keeps
// count of open keys and of global memory blocks and their locks.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/os.h"

namespace qmr_test {

using qmr::OsHandle;

class RecordingOs : public qmr::Os {
 public:
  explicit RecordingOs(qmr::Os& inner) : inner_(inner) {}

  // The `nth` call (from 1) of `call` ("RegCreateKeyEx", "RegSetValueEx",
  // "RegOpenKeyEx", "GlobalAlloc", "GlobalLock", ...) fails; registry calls
  // with `error`.
  void Fail(const std::string& call, int nth, int32_t error = qmr::err::kAccessDenied) {
    failCall_ = call;
    failNth_ = nth;
    failError_ = error;
  }
  // One line per registry call: "RegSetValueEx SYSTEM\...\QMRDAQ:Type 4 =1".
  const std::vector<std::string>& Trace() const { return trace_; }
  void ClearTrace() { trace_.clear(); }
  // Lines of the trace that change the registry (create, set, delete).
  std::vector<std::string> Changes() const;
  int OpenKeys() const { return static_cast<int>(keys_.size()); }
  int LiveBlocks() const { return liveBlocks_; }
  int LockedBlocks() const { return lockedBlocks_; }
  struct Alloc {
    uint32_t flags;
    size_t bytes;
  };
  const std::vector<Alloc>& Allocs() const { return allocs_; }

  OsHandle CreateFile(const char* name, uint32_t access, uint32_t share, uint32_t disposition,
                      uint32_t flags) override {
    return inner_.CreateFile(name, access, share, disposition, flags);
  }
  int DeviceIoControl(OsHandle device, uint32_t code, const void* in, uint32_t inSize, void* out,
                      uint32_t outSize, uint32_t* returned) override {
    return inner_.DeviceIoControl(device, code, in, inSize, out, outSize, returned);
  }
  int CloseHandle(OsHandle handle) override { return inner_.CloseHandle(handle); }
  uint32_t GetLastError() override { return inner_.GetLastError(); }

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

  OsHandle OpenEvent(uint32_t access, int inherit, const char* name) override {
    return inner_.OpenEvent(access, inherit, name);
  }
  uint32_t WaitForSingleObject(OsHandle handle, uint32_t milliseconds) override {
    return inner_.WaitForSingleObject(handle, milliseconds);
  }
  int ResetEvent(OsHandle event) override { return inner_.ResetEvent(event); }
  void Sleep(uint32_t milliseconds) override { inner_.Sleep(milliseconds); }
  uint32_t GetTickCount() override { return inner_.GetTickCount(); }
  int MultiByteToWideChar(uint32_t codePage, uint32_t flags, const char* src, int srcLen,
                          char16_t* dst, int dstLen) override {
    return inner_.MultiByteToWideChar(codePage, flags, src, srcLen, dst, dstLen);
  }

 private:
  bool Failing(const char* call);
  std::string Path(OsHandle key, const char* subKey) const;

  qmr::Os& inner_;
  std::string failCall_;
  int failNth_ = 0;
  int32_t failError_ = 0;
  std::map<std::string, int> counts_;
  std::map<OsHandle, std::string> keys_;
  std::vector<std::string> trace_;
  std::vector<Alloc> allocs_;
  int liveBlocks_ = 0;
  int lockedBlocks_ = 0;
};

}  // namespace qmr_test
