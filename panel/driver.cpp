/*
 * Binds the driver library's exports by name and passes the panel's calls on through the pointers
 * it finds. Load opens the module, records an address for each name in the table, then fills the
 * three pointers that are called directly. Proc, FreqOutStart and CounterConfig use those pointers
 * without a null check, so Load must have returned true first. Device works through Proc: Open
 * receives a handle that later calls carry, and Close hands it back.
 */
#include "panel/driver.h"

#include <cstring>

namespace panel {
namespace {

// A decorated name ends in the number of bytes its stdcall arguments take: FreqOutStart has four
// 4-byte arguments, hence @16.
struct NamePair {
  const char* plain;
  const char* decorated;  // null when the export has its plain name everywhere
};

// The library's 31 exports.
constexpr NamePair kExports[] = {
    {"DriverProc", nullptr},
    {"DllMain", nullptr},
    {"DeviceOpen", nullptr},
    {"DeviceClose", nullptr},
    {"DeviceGetFeatures", nullptr},
    {"DioReadPortByte", nullptr},
    {"DioWritePortByte", nullptr},
    {"DioReadBit", nullptr},
    {"DioWriteBit", nullptr},
    {"DioGetCurrentDOByte", nullptr},
    {"DioGetCurrentDOBit", nullptr},
    {"WritePortByte", "_WritePortByte@12"},
    {"WritePortWord", "_WritePortWord@12"},
    {"ReadPortByte", "_ReadPortByte@12"},
    {"ReadPortWord", "_ReadPortWord@12"},
    {"CounterEventStart", nullptr},
    {"CounterEventRead", nullptr},
    {"CounterFreqStart", nullptr},
    {"CounterFreqRead", nullptr},
    {"CounterPulseStart", nullptr},
    {"CounterReset", nullptr},
    {"EnableEvent", nullptr},
    {"CheckEvent", nullptr},
    {"CounterPWMSetting", nullptr},
    {"CounterPWMEnable", nullptr},
    {"FreqOutStart", "_FreqOutStart@16"},
    {"FreqOutReset", "_FreqOutReset@8"},
    {"CounterConfig", "_CounterConfig@20"},
    {"DeviceConfig", nullptr},
    {"ConfigDlgProc517", nullptr},
    {"AboutProc", nullptr},
};

}  // namespace

// A name that is not in the table comes back as the caller's own pointer, so that string must
// outlive the result.
const char* ExportName(const char* plain) {
  for (const auto& e : kExports) {
    if (std::strcmp(e.plain, plain) == 0) {
      return (UsesDecoratedNames() && e.decorated) ? e.decorated : e.plain;
    }
  }
  return plain;
}

bool Driver::Load(const std::string& path, std::string* error) {
  module_ = OpenModule(path, error);
  if (!module_) return false;
  exports_.clear();
  for (const auto& e : kExports) {
    const char* name = ExportName(e.plain);
    // An absent export is kept with a null address and does not by itself make Load fail.
    exports_.push_back({name, module_->Find(name)});
  }
  driverProc_ = reinterpret_cast<decltype(driverProc_)>(module_->Find(ExportName("DriverProc")));
  freqOutStart_ =
      reinterpret_cast<decltype(freqOutStart_)>(module_->Find(ExportName("FreqOutStart")));
  counterConfig_ =
      reinterpret_cast<decltype(counterConfig_)>(module_->Find(ExportName("CounterConfig")));
  // All three lookups are done before the test, so one message names every missing one of them.
  std::string missing;
  if (!driverProc_) missing += std::string(" ") + ExportName("DriverProc");
  if (!freqOutStart_) missing += std::string(" ") + ExportName("FreqOutStart");
  if (!counterConfig_) missing += std::string(" ") + ExportName("CounterConfig");
  if (!missing.empty()) {
    *error = module_->Path() + " lacks the export(s)" + missing;
    return false;
  }
  return true;
}

uint32_t Driver::Proc(uint32_t code, uintptr_t handle, uintptr_t block) const {
  return driverProc_(0, 0, code, handle, block);
}

uint32_t Driver::FreqOutStart(uint32_t handle, uint32_t channel, float hz, uint32_t mode) const {
  return freqOutStart_(handle, channel, hz, mode);
}

uint32_t Driver::CounterConfig(uint32_t handle, uint32_t channel, uint32_t edge,
                               uint32_t filterSwitch, uint32_t filterHz) const {
  return counterConfig_(handle, channel, edge, filterSwitch, filterHz);
}

uint32_t Device::Open() {
  // The handle lands in a local first, so a failed open leaves handle_ as it was.
  uint32_t h = 0;
  uint32_t r = driver_.Proc(QMR517_FN_DEVICE_OPEN, number_, reinterpret_cast<uintptr_t>(&h));
  if (r == 0) handle_ = h;
  return r;
}

void Device::Close() {
  // Zero means not open, which lets the destructor run after an explicit Close without a second
  // close call.
  if (!handle_) return;
  // Closing passes the address of handle_, where Call passes its value.
  driver_.Proc(QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle_), 0);
  handle_ = 0;
}

}  // namespace panel
