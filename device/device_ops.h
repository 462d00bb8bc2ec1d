// Opening and closing devices, the open-device list and the feature block.
#pragma once

#include <cstdint>

#include "device/device_record.h"
#include "dispatch/library.h"

namespace qmr {

constexpr uint32_t kFeatureBlockSize = 520;
extern const uint8_t kFeatureBlock[kFeatureBlockSize];

uint32_t DeviceOpen(Library& lib, uint32_t deviceNumber, uint32_t* handleOut);
uint32_t DeviceClose(Library& lib, uint32_t* handleVariable);
uint32_t DeviceGetFeatures(Library& lib, uint32_t handle, void* buffer, uint16_t size);

// The open record that the host's handle names, or null when the handle is
// null or names no open record (never returned, or released by a close).
DeviceRecord* FindRecordByHandle(Library& lib, uint32_t handle);

// The open-device list.
DeviceRecord* FindOpenDevice(Library& lib, uint32_t deviceNumber);
DeviceRecord* AddOpenDevice(Library& lib, uint32_t deviceNumber, const BoardSettings& settings);
uint32_t ReleaseOpenDevice(Library& lib, uint32_t deviceNumber, uint32_t* handleVariable);
uint32_t ResetDeviceState(DeviceRecord& record);

// (BaseAddress << 16) + code, the composed form of most failures.
inline uint32_t Composed(const DeviceRecord& record, uint32_t code) {
  return (static_cast<uint32_t>(record.Settings.BaseAddress) << 16) + code;
}

}  // namespace qmr
