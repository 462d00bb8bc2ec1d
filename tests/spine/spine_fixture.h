// A fresh library on a fresh sim backend per test, with helpers to store a
// device's settings straight into the simulated registry and to serve its
// kernel channel with a recording device.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "device/board_settings.h"
#include "device/device_ops.h"
#include "dispatch/library.h"
#include "platform/sim/sim_dialog.h"
#include "platform/sim/sim_os.h"

namespace spine_test {

inline std::string Numbered(const char* format, int n) {
  char text[64];
  std::snprintf(text, sizeof text, format, n);
  return text;
}
inline std::string IoKey(int n) {
  return Numbered("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device%03d", n);
}
inline std::string DaqKey(int n) {
  return Numbered("HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device%03d", n);
}
inline std::string ChannelName(int n) {
  return Numbered("\\\\.\\QMRIO%03d", n);
}

// The settings a test stores unless it says otherwise.
inline qmr::BoardSettings CardSettings(uint16_t base = 0x240, uint32_t boardId = 84) {
  qmr::BoardSettings s{};
  s.BoardID = boardId;
  s.BaseAddress = base;
  s.Interrupt = 5;
  s.IoPortCount = 32;
  s.AllowConflicts = 1;
  return s;
}

class SpineTest : public ::testing::Test {
 protected:
  // Writes the device settings key of device `n` value by value, as the
  // library lays it out, without going through the library.
  void StoreSettings(int n, const qmr::BoardSettings& s) {
    const std::string key = IoKey(n);
    os.SetDword(key, "BaseAddress", s.BaseAddress);
    os.SetDword(key, "BoardID", s.BoardID);
    os.SetDword(key, "IoPortCount", s.IoPortCount);
    os.SetDword(key, "AllowConflicts", s.AllowConflicts);
    os.SetDword(key, "Interrupt", s.Interrupt);
    os.SetDword(key, "CountEdge", s.CountEdge);
    for (int ch = 0; ch < qmr::kChannelCount; ++ch) {
      os.SetDword(key, Numbered("Filter%d", ch),
                  s.FilterFreq[ch] | (s.FilterEnable[ch] != 0 ? 0x100000u : 0u));
    }
  }
  // Settings in the registry and a recording device on the channel of `n`.
  std::shared_ptr<qmr::SimRecordingDevice> AddCard(int n, uint16_t base = 0x240,
                                                   uint32_t boardId = 84) {
    StoreSettings(n, CardSettings(base, boardId));
    auto card = std::make_shared<qmr::SimRecordingDevice>(&os);
    os.RegisterDevice(ChannelName(n), card);
    return card;
  }
  uint32_t Open(uint32_t n) {
    uint32_t handle = 0;
    EXPECT_EQ(qmr::DeviceOpen(lib, n, &handle), 0u) << "device " << n;
    return handle;
  }
  qmr::DeviceRecord* Record(uint32_t handle) { return qmr::FindRecordByHandle(lib, handle); }

  qmr::SimOs os;
  qmr::SimDialogOs dialogs;
  qmr::Library lib{os, dialogs};
};

}  // namespace spine_test
