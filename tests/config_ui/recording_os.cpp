/*
 * Forwards registry and global memory calls to the wrapped Os while keeping the books a test can
 * check afterwards. A call picked to fail is stopped by Failing before it is forwarded, so the
 * inner Os never sees it and its state stays as it was. Handles from a successful open or create
 * go into keys_ with their full path; Path uses that map to name later calls, and RegCloseKey
 * drops the entry.
 */
#include "recording_os.h"

#include <cstring>

namespace qmr_test {

using qmr::OsHandle;

bool RecordingOs::Failing(const char* call) {
  // Counts run from construction and Fail does not reset them, so nth includes calls made before
  // it was set. With failNth_ at 0 nothing fails, because n is at least 1.
  const int n = ++counts_[call];
  return failCall_ == call && n == failNth_;
}

std::string RecordingOs::Path(OsHandle key, const char* subKey) const {
  std::string base = key == qmr::HkeyLocalMachine() ? "HKLM" : "?";
  // A recorded path replaces the default base: a handle stored as HKLM\A with subKey B gives
  // HKLM\A\B, while an unknown handle shows as "?".
  auto it = keys_.find(key);
  if (it != keys_.end()) base = it->second;
  if (subKey == nullptr || *subKey == '\0') return base;
  return base + "\\" + subKey;
}

std::vector<std::string> RecordingOs::Changes() const {
  std::vector<std::string> out;
  for (const std::string& line : trace_) {
    // Failed attempts match too, since the result stands only at the end of the line.
    if (line.rfind("RegCreateKeyEx", 0) == 0 || line.rfind("RegSetValueEx", 0) == 0 ||
        line.rfind("RegDeleteKey", 0) == 0) {
      out.push_back(line);
    }
  }
  return out;
}

int32_t RecordingOs::RegOpenKeyEx(OsHandle key, const char* subKey, uint32_t options, uint32_t sam,
                                  OsHandle* result) {
  const std::string path = Path(key, subKey);
  int32_t r = failError_;
  if (!Failing("RegOpenKeyEx")) r = inner_.RegOpenKeyEx(key, subKey, options, sam, result);
  trace_.push_back("RegOpenKeyEx " + path + " -> " + std::to_string(r));
  // *result is read only after success; a handle value that comes back again takes the new path.
  if (r == 0) keys_[*result] = path;
  return r;
}

int32_t RecordingOs::RegQueryValueEx(OsHandle key, const char* name, uint32_t* type, uint8_t* data,
                                     uint32_t* size) {
  // Counted so that it can fail, but leaves no line in the trace.
  if (Failing("RegQueryValueEx")) return failError_;
  return inner_.RegQueryValueEx(key, name, type, data, size);
}

int32_t RecordingOs::RegCreateKeyEx(OsHandle key, const char* subKey, uint32_t options,
                                    uint32_t sam, OsHandle* result, uint32_t* disposition) {
  const std::string path = Path(key, subKey);
  int32_t r = failError_;
  if (!Failing("RegCreateKeyEx")) {
    r = inner_.RegCreateKeyEx(key, subKey, options, sam, result, disposition);
  }
  trace_.push_back("RegCreateKeyEx " + path + " -> " + std::to_string(r));
  if (r == 0) keys_[*result] = path;
  return r;
}

int32_t RecordingOs::RegSetValueEx(OsHandle key, const char* name, uint32_t type,
                                   const uint8_t* data, uint32_t size) {
  std::string line = "RegSetValueEx " + Path(key, nullptr) + ":" + (name ? name : "") + " " +
                     std::to_string(type) + " ";
  // A four-byte DWORD prints as a number; other data is quoted at its full size, with a
  // terminating NUL if the caller counted one.
  if (type == qmr::os::kRegDword && size == 4) {
    uint32_t v;
    std::memcpy(&v, data, 4);
    line += "=" + std::to_string(v);
  } else {
    line += "\"" + std::string(reinterpret_cast<const char*>(data), size) + "\"";
  }
  int32_t r = failError_;
  if (!Failing("RegSetValueEx")) r = inner_.RegSetValueEx(key, name, type, data, size);
  trace_.push_back(line + " -> " + std::to_string(r));
  return r;
}

int32_t RecordingOs::RegEnumKeyEx(OsHandle key, uint32_t index, char* name, uint32_t* nameSize) {
  if (Failing("RegEnumKeyEx")) return failError_;
  return inner_.RegEnumKeyEx(key, index, name, nameSize);
}

int32_t RecordingOs::RegDeleteKey(OsHandle key, const char* subKey) {
  const std::string path = Path(key, subKey);
  int32_t r = failError_;
  if (!Failing("RegDeleteKey")) r = inner_.RegDeleteKey(key, subKey);
  trace_.push_back("RegDeleteKey " + path + " -> " + std::to_string(r));
  return r;
}

int32_t RecordingOs::RegCloseKey(OsHandle key) {
  keys_.erase(key);
  return inner_.RegCloseKey(key);
}

OsHandle RecordingOs::GlobalAlloc(uint32_t flags, size_t bytes) {
  // Logged before the failure check, so Allocs also lists requests that returned null.
  allocs_.push_back({flags, bytes});
  if (Failing("GlobalAlloc")) return nullptr;
  OsHandle h = inner_.GlobalAlloc(flags, bytes);
  if (h != nullptr) ++liveBlocks_;
  return h;
}

void* RecordingOs::GlobalLock(OsHandle block) {
  if (Failing("GlobalLock")) return nullptr;
  void* p = inner_.GlobalLock(block);
  // Counts locks rather than blocks: one block locked twice adds two.
  if (p != nullptr) ++lockedBlocks_;
  return p;
}

int RecordingOs::GlobalUnlock(OsHandle block) {
  --lockedBlocks_;
  return inner_.GlobalUnlock(block);
}

OsHandle RecordingOs::GlobalFree(OsHandle block) {
  OsHandle r = inner_.GlobalFree(block);
  // GlobalFree returns null on success, so a failed free leaves the block counted.
  if (r == nullptr) --liveBlocks_;
  return r;
}

}  // namespace qmr_test
