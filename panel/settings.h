// The board settings of a device number in the registry, read and written in
// the layout the library's settings store uses: the device settings key
// SYSTEM\CurrentControlSet\Services\QMRIO\DeviceNNN (all numbers as REG_DWORD,
// filters packed as frequency | 0x100000 when on) and the device entry key
// SYSTEM\CurrentControlSet\Services\QMRDAQ\DeviceNNN.
#pragma once

#include <cstdint>
#include <string>

#include "panel/simulator.h"

namespace panel {

struct Settings {
  uint32_t boardId = 84;
  uint16_t baseAddress = 0x240;
  uint16_t interrupt = 2;
  uint16_t ioPortCount = 32;
  uint16_t allowConflicts = 1;
  uint16_t countEdge = 0;
  uint16_t filterEnable[6] = {};
  uint32_t filterFreq[6] = {};
};

std::string SettingsKeyPath(uint32_t device);      // ...\QMRIO\DeviceNNN
std::string EntryKeyPath(uint32_t device);         // ...\QMRDAQ\DeviceNNN
std::string DeviceNameText(uint16_t baseAddress);  // "TRX-517 I/O=240H"

// Reads the device settings key as the library does. False with `missing`
// naming the key or the first missing value.
bool ReadSettings(Registry& reg, uint32_t device, Settings* out, std::string* missing);
// Rewrites both keys as the library's settings store does. False with `error`.
bool WriteSettings(Registry& reg, uint32_t device, const Settings& s, std::string* error);

constexpr uint32_t kFilterFreqMax = 1048575;  // 20 bits of the packed value

}  // namespace panel
