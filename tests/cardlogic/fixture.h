// One open device on the recording backend, its record and request log.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <vector>

#include "device/device_ops.h"
#include "dispatch/library.h"
#include "tests/cardlogic/recording_os.h"

namespace cardlogic_test {

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qmr::DeviceOpen(lib, 0, &handle), 0u);
    record = qmr::FindRecordByHandle(lib, handle);
    ASSERT_NE(record, nullptr);
    os.Clear();
  }
  void TearDown() override {
    if (handle != 0) qmr::DeviceClose(lib, &handle);
  }

  // Queues the bytes the card answers to reads of `offset`.
  void Answer(uint32_t offset, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) os.reads[offset].push_back(b);
  }
  // Queues the latched reading `count` of an input counter's data register.
  void AnswerCount(uint32_t offset, uint16_t count) {
    Answer(offset, {static_cast<uint8_t>(count & 0xFF), static_cast<uint8_t>(count >> 8)});
  }
  std::vector<Access> Accesses() const { return os.Accesses(); }
  uint32_t Composed(uint32_t code) const { return (0x240u << 16) + code; }

  RecordingOs os;
  NoDialogs ui;
  qmr::Library lib{os, ui};
  uint32_t handle = 0;
  qmr::DeviceRecord* record = nullptr;
};

}  // namespace cardlogic_test
