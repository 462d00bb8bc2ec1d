// A simulated card in test-owned memory, with helpers that speak in the
// card's registers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "cardsim/cardsim.h"

namespace cardsim_test {

// Gives each test a fresh simulated card and wraps register traffic in short helpers. Every access
// carries its own time in nanoseconds, so tests state when something happens and no real clock is
// involved.
constexpr uint64_t kUs = 1000;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kS = 1000 * kMs;

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Elements of 8 bytes give the card its alignment, and the extra one covers the remainder of
    // the division: 1001 bytes give 126 elements, 1008 bytes.
    memory_.resize(cardsim_size(kTrace) / 8 + 1);
    card_ = cardsim_create(memory_.data(), memory_.size() * 8, kTrace);
    ASSERT_NE(card_, nullptr);
  }
  void TearDown() override { cardsim_destroy(card_); }

  void W(uint32_t offset, uint8_t value, uint64_t t) { cardsim_write(card_, offset, value, t); }
  uint8_t R(uint32_t offset, uint64_t t) { return cardsim_read(card_, offset, t); }

  // Control word then count, low byte first, to a chip (0, 1 generators; 2, 3 input counters).
  void Load(uint32_t chip, uint32_t k, uint8_t control, uint16_t count, uint64_t t) {
    // Each chip has four registers with control last: chip 2, counter 1 is control register 11 and
    // data register 9.
    W(chip * 4 + 3, static_cast<uint8_t>((k << 6) | control), t);
    W(chip * 4 + k, static_cast<uint8_t>(count), t);
    W(chip * 4 + k, static_cast<uint8_t>(count >> 8), t);
  }
  // Counter-latch command and the two reads.
  uint16_t LatchRead(uint32_t chip, uint32_t k, uint64_t t) {
    // Latching freezes the count, so both halves read afterwards belong to the same value.
    W(chip * 4 + 3, static_cast<uint8_t>(k << 6), t);
    const uint8_t lo = R(chip * 4 + k, t);
    const uint8_t hi = R(chip * 4 + k, t);
    return static_cast<uint16_t>(lo | (hi << 8));
  }
  cardsim_state State(uint64_t t) {
    cardsim_state s;
    cardsim_get_state(card_, t, &s);
    return s;
  }
  bool Out(uint32_t chip, uint32_t k, uint64_t t) { return State(t).counters[chip][k].out != 0; }
  cardsim_output Output(uint32_t ch, uint64_t t) {
    cardsim_output o;
    EXPECT_EQ(cardsim_get_output(card_, ch, t, &o), CARDSIM_OK);
    return o;
  }
  uint64_t Pulses(uint32_t ch, uint64_t t) { return State(t).input_pulses[ch]; }

  static constexpr uint32_t kTrace = 256;
  std::vector<uint64_t> memory_;
  cardsim_card* card_ = nullptr;
};

}  // namespace cardsim_test
