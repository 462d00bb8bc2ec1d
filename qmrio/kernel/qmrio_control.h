// Requests of qmrio.sys's control device, for tests and the test panel.
//
// qmrio.sys serves one device per card, \\.\QMRIO%03d, with the six port I/O
// and event requests of qmrio/driver_core.h, and one control device,
// \\.\QMRIOCTL, for what the library never sends:
//
//   - the card control requests of qmrio/driver_core.h (AttachSourceControl
//     ... AckInterruptControl), with the buffers given there, on the card
//     selected for the control handle;
//   - the three requests below, which belong to the driver itself.
//
// Each handle to the control device selects one card; a new handle selects
// the card of the lowest device number served. Buffers are packed and
// little-endian. Results are Windows error codes, as GetLastError reports them
// after DeviceIoControl fails.
//
//   SelectCardControl 0x9C402C00 in 4: u32 device number          out 0
//                     87 when the driver serves no such device
//   ListCardsControl  0x9C402C04 in 0  out 4 + 12 per card: u32 cards, then
//                     per card in device-number order u32 device number,
//                     u32 BaseAddress, u32 Interrupt (from the card's
//                     settings key); 122 when the buffer cannot hold them all
//   ResetCardControl  0x9C402C08 in 0  out 0: the selected card returns to
//                     power-on state with its clock at 0; its event is
//                     disarmed and its trace emptied
//
// Neither device accepts the other's requests (1, ERROR_INVALID_FUNCTION).
#pragma once

#include <stdint.h>

namespace qmrio {

constexpr uint32_t kSelectCardControl = 0x9C402C00u;
constexpr uint32_t kListCardsControl = 0x9C402C04u;
constexpr uint32_t kResetCardControl = 0x9C402C08u;

// User-mode names of the devices.
constexpr char kControlDevicePath[] = "\\\\.\\QMRIOCTL";
// "\\\\.\\QMRIO%03d" formatted with the device number.
constexpr char kCardDevicePathFormat[] = "\\\\.\\QMRIO%03d";

}  // namespace qmrio
