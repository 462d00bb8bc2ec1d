/*
 * Turns a device's board settings into registry values and back, working only through the Registry
 * interface, so the same layout serves whichever backend is passed in. Reading stops at the first
 * absent key or value and names it. Writing rebuilds the entry key first and the settings key
 * second, and a failure it reports leaves what was already written in place.
 */
#include "panel/settings.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace panel {
namespace {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegDword = 4;

// Little-endian whatever the host's byte order: 0x240 becomes 40 02 00 00.
std::vector<uint8_t> Dword(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// The terminating zero belongs to the stored data; SimRegistry::SetValue refuses a string without
// it.
std::vector<uint8_t> Sz(const std::string& s) {
  std::vector<uint8_t> d(s.begin(), s.end());
  d.push_back(0);
  return d;
}

std::string KeyPath(const char* service, uint32_t device) {
  char buf[96];
  // Pads to at least three digits: device 7 gives Device007, device 1000 gives Device1000.
  std::snprintf(buf, sizeof buf, "SYSTEM\\CurrentControlSet\\Services\\%s\\Device%03u", service,
                device);
  return buf;
}

}  // namespace

std::string SettingsKeyPath(uint32_t device) {
  return KeyPath("QMRIO", device);
}
std::string EntryKeyPath(uint32_t device) {
  return KeyPath("QMRDAQ", device);
}

std::string DeviceNameText(uint16_t baseAddress) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "TRX-517 I/O=%xH", baseAddress);
  return buf;
}

bool ReadSettings(Registry& reg, uint32_t device, Settings* out, std::string* missing) {
  *out = Settings{};
  const std::string key = SettingsKeyPath(device);
  if (!reg.KeyExists(key)) {
    *missing = "HKLM\\" + key;
    return false;
  }
  // Takes a value of any type with up to four bytes. Shorter data fills the front of a zeroed t;
  // longer data counts as missing. On failure *v keeps its old value.
  auto read = [&](const char* name, uint32_t* v) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    if (!reg.Query(key, name, &type, &data) || data.size() > 4) {
      *missing = std::string("value ") + name + " of HKLM\\" + key;
      return false;
    }
    uint32_t t = 0;
    std::memcpy(&t, data.data(), data.size());
    *v = t;
    return true;
  };
  uint32_t v = 0;
  if (!read("BaseAddress", &v)) return false;
  out->baseAddress = static_cast<uint16_t>(v);
  if (!read("BoardID", &v)) return false;
  out->boardId = v;
  if (!read("IoPortCount", &v)) return false;
  out->ioPortCount = static_cast<uint16_t>(v);
  if (!read("AllowConflicts", &v)) return false;
  out->allowConflicts = static_cast<uint16_t>(v);
  if (!read("Interrupt", &v)) return false;
  out->interrupt = static_cast<uint16_t>(v);
  if (!read("CountEdge", &v)) return false;
  out->countEdge = static_cast<uint16_t>(v);
  // All six values are read before any is unpacked, so a missing Filter5 leaves every filter field
  // at its default, although the fields above are already filled.
  uint32_t packed[6];
  for (int c = 0; c < 6; ++c) {
    char name[16];
    std::snprintf(name, sizeof name, "Filter%d", c);
    if (!read(name, &packed[c])) return false;
  }
  for (int c = 0; c < 6; ++c) {
    out->filterEnable[c] = (packed[c] >> 20) & 1;
    // For example, 0x1003E8 unpacks to enabled with a frequency of 1000.
    out->filterFreq[c] = packed[c] & 0xFFFFF;
  }
  return true;
}

bool WriteSettings(Registry& reg, uint32_t device, const Settings& s, std::string* error) {
  const std::string name = DeviceNameText(s.baseAddress);
  auto fail = [&](const std::string& what, int32_t code) {
    *error = what + " failed (error " + std::to_string(code) + ")";
    return false;
  };
  auto writeKey = [&](const std::string& key) -> int32_t {
    // Values left from earlier settings must not survive the rewrite. A first write has no key to
    // delete, so the result is not checked.
    reg.DeleteTree(key);
    if (int32_t r = reg.CreateKey(key)) return r;
    reg.SetValue(key, "DeviceName", kRegSz, Sz(name));
    reg.SetValue(key, "DriverName", kRegSz, Sz("qmr517.dll"));
    return reg.SetValue(key, "KernelKey", kRegSz, Sz("QMRIO"));
  };
  const std::string entry = EntryKeyPath(device);
  if (int32_t r = writeKey(entry)) return fail("writing HKLM\\" + entry, r);
  if (int32_t r = reg.SetValue(entry, "BoardID", kRegDword, Dword(s.boardId))) {
    return fail("writing BoardID of HKLM\\" + entry, r);
  }
  const std::string key = SettingsKeyPath(device);
  if (int32_t r = writeKey(key)) return fail("writing HKLM\\" + key, r);
  struct {
    const char* name;
    uint32_t value;
  } values[] = {{"BaseAddress", s.baseAddress}, {"BoardID", s.boardId},
                {"IoPortCount", s.ioPortCount}, {"AllowConflicts", s.allowConflicts},
                {"Interrupt", s.interrupt},     {"CountEdge", s.countEdge}};
  for (const auto& v : values) {
    if (int32_t r = reg.SetValue(key, v.name, kRegDword, Dword(v.value))) {
      return fail(std::string("writing ") + v.name, r);
    }
  }
  for (int c = 0; c < 6; ++c) {
    // A larger frequency would spill into bit 20, the enable flag: 2000000 is stored as 1048575.
    uint32_t f = s.filterFreq[c] > kFilterFreqMax ? kFilterFreqMax : s.filterFreq[c];
    uint32_t packed = f | (s.filterEnable[c] ? 0x100000u : 0u);
    char vname[16];
    std::snprintf(vname, sizeof vname, "Filter%d", c);
    if (int32_t r = reg.SetValue(key, vname, kRegDword, Dword(packed))) {
      return fail(std::string("writing ") + vname, r);
    }
  }
  return true;
}

}  // namespace panel
