// The driver library as the panel sees it: its exports, found by name, and a
// device opened through DriverProc. Every card access of the panel goes
// through here, as a host's would.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "panel/host.h"
#include "qmr517.h"

namespace panel {

struct ExportInfo {
  const char* name;  // the name the host looks up on this platform
  void* address;     // null when the library does not export it
};

class Driver {
 public:
  // Loads the library and finds its exports. False with `error` set when the
  // library cannot be loaded or lacks an export the panel calls.
  bool Load(const std::string& path, std::string* error);
  Module& module() { return *module_; }
  const std::vector<ExportInfo>& exports() const { return exports_; }

  // DriverProc(0, 0, code, handle, block).
  uint32_t Proc(uint32_t code, uintptr_t handle, uintptr_t block) const;
  uint32_t FreqOutStart(uint32_t handle, uint32_t channel, float hz, uint32_t mode) const;
  uint32_t CounterConfig(uint32_t handle, uint32_t channel, uint32_t edge, uint32_t filterSwitch,
                         uint32_t filterHz) const;

 private:
  std::unique_ptr<Module> module_;
  std::vector<ExportInfo> exports_;
  decltype(&::DriverProc) driverProc_ = nullptr;
  decltype(&::FreqOutStart) freqOutStart_ = nullptr;
  decltype(&::CounterConfig) counterConfig_ = nullptr;
};

// One open device. Opens through function code 0 and closes through code 1
// when it goes out of scope.
class Device {
 public:
  Device(const Driver& driver, uint32_t number) : driver_(driver), number_(number) {}
  ~Device() { Close(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  uint32_t Open();  // the library's result
  void Close();
  uint32_t handle() const { return handle_; }
  uint32_t number() const { return number_; }
  const Driver& driver() const { return driver_; }

  uint32_t Call(uint32_t code, const void* block) const {
    return driver_.Proc(code, handle_, reinterpret_cast<uintptr_t>(block));
  }
  // Codes 35, 85, 105 take the channel in the block argument itself.
  uint32_t CallWithValue(uint32_t code, uint32_t value) const {
    return driver_.Proc(code, handle_, value);
  }

 private:
  const Driver& driver_;
  uint32_t number_;
  uint32_t handle_ = 0;
};

// The export name of operation `plain` on this platform.
const char* ExportName(const char* plain);

}  // namespace panel
