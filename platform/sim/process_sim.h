// The Linux library's simulated machine: one SimOs for the process, in real
// time, whose kernel channel serves "\\.\QMRIO%03d" for every device number
// whose settings key HKLM\SYSTEM\CurrentControlSet\Services\QMRIO\DeviceNNN
// exists, as the port I/O driver serves the devices that have keys. Each such
// device gets one simulated card the first time it is reached; the card then
// lives as long as the process (it keeps its state across closes and opens,
// as hardware does).
#pragma once

#include <cstdint>
#include <memory>

#include "platform/sim/sim_card_device.h"
#include "platform/sim/sim_os.h"

namespace qmr {

// The process's SimOs (the same object as ProcessOs()).
SimOs& ProcessSimOs();

// The card of device number n, created on first use; null when the device
// has no settings key and never had a card.
std::shared_ptr<SimCardDevice> ProcessCard(int32_t device);

// "SYSTEM\\CurrentControlSet\\Services\\QMRIO\\DeviceNNN" for device n.
std::string DeviceSettingsKey(int32_t device);
std::string DeviceEntryKey(int32_t device);

}  // namespace qmr
