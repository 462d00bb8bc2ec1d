// The cards that the qmrio fixture of tests/wine registers before it starts
// qmrio.sys: one settings key per device number, as the library's settings
// store writes it. Other Windows tests that share the run's prefix leave these
// device numbers alone.
#pragma once

#include <cstdint>

namespace qmr_wine {

struct FixtureDevice {
  uint32_t number;
  uint16_t baseAddress;
  uint16_t interrupt;
};

inline constexpr FixtureDevice kFixtureDevices[] = {
    {1, 0x240, 5},
    {2, 0x300, 7},
};

// A device number that has settings (written by the test itself, after the
// driver started) but that the driver does not serve.
inline constexpr uint32_t kUnservedDevice = 9;

inline constexpr char kServiceName[] = "QMRIO";
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services\\";

}  // namespace qmr_wine
