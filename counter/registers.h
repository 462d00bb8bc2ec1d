// The card's register map, the 8254 control words and the channel mode values.
//
// The card is 25 byte-wide registers from its base address: two generator
// chips that divide the 10 MHz base clock (one counter per channel), two input
// counter chips that count the channels' inputs, the two digital ports, one
// mode register per channel and the generator enable mask. Channels 0-2 live
// on the first chip of each pair, channels 3-5 on the second; a channel's
// counter within its chip is channel mod 3.
#pragma once

#include <cstdint>

namespace qmr::reg {

constexpr uint16_t kLastChannel = 5;
constexpr uint16_t kChannelsPerChip = 3;

// Counter of a channel within its chip (0, 1 or 2).
constexpr uint16_t CounterInChip(uint16_t channel) {
  return channel % kChannelsPerChip;
}
constexpr bool OnSecondChip(uint16_t channel) {
  return channel >= kChannelsPerChip;
}

// Generator chips: data registers 0-2 and 4-6, control registers 3 and 7.
constexpr uint16_t kGenDataFirst = 0;
constexpr uint16_t kGenControlFirst = 3;
constexpr uint16_t kGenDataSecond = 4;
constexpr uint16_t kGenControlSecond = 7;
// Input counter chips: data registers 8-10 and 12-14, control 11 and 15.
constexpr uint16_t kCountDataFirst = 8;
constexpr uint16_t kCountControlFirst = 11;
constexpr uint16_t kCountDataSecond = 12;
constexpr uint16_t kCountControlSecond = 15;
// Digital ports 0 and 1.
constexpr uint16_t kDioPortFirst = 16;
constexpr uint16_t kDioPortCount = 2;
// Channel mode registers 18-23, then the generator enable mask.
constexpr uint16_t kChannelModeFirst = 18;
constexpr uint16_t kGenEnable = 24;

constexpr uint16_t GenData(uint16_t channel) {
  return (OnSecondChip(channel) ? kGenDataSecond : kGenDataFirst) + CounterInChip(channel);
}
constexpr uint16_t GenControl(uint16_t channel) {
  return OnSecondChip(channel) ? kGenControlSecond : kGenControlFirst;
}
constexpr uint16_t CountData(uint16_t channel) {
  return (OnSecondChip(channel) ? kCountDataSecond : kCountDataFirst) + CounterInChip(channel);
}
constexpr uint16_t CountControl(uint16_t channel) {
  return OnSecondChip(channel) ? kCountControlSecond : kCountControlFirst;
}
constexpr uint16_t ChannelModeReg(uint16_t channel) {
  return kChannelModeFirst + channel;
}
constexpr uint16_t DioPort(uint16_t port) {
  return kDioPortFirst + port;
}
// The channel's bit in GenEnable (and in the record's GeneratorMask).
constexpr uint16_t GenEnableBit(uint16_t channel) {
  return static_cast<uint16_t>(1u << channel);
}

// --- 8254 control words ----------------------------------------------------
// Bits 7-6 select the counter, bits 5-4 the access (00 latches the count,
// 11 loads low byte then high byte), bits 3-1 the counting mode, bit 0 BCD.
constexpr unsigned kSelectShift = 6;
constexpr unsigned kModeShift = 1;

enum class Access : uint8_t {
  kLatch = 0x00,        // counter-latch command
  kLowThenHigh = 0x30,  // load or read low byte, then high byte
};

enum class CountMode : uint8_t {
  kInterruptOnTerminalCount = 0,
  kRateGenerator = 2,
  kSquareWave = 3,
  kSoftwareStrobe = 4,
  kHardwareStrobe = 5,
};

enum class Coding : uint8_t { kBinary = 0, kBcd = 1 };

// The counter-select bits of a channel, alone.
constexpr uint8_t CounterSelect(uint16_t channel) {
  return static_cast<uint8_t>(CounterInChip(channel) << kSelectShift);
}

// The one builder of control words.
constexpr uint8_t ControlWord(uint16_t channel, Access access, CountMode mode,
                              Coding coding = Coding::kBinary) {
  return static_cast<uint8_t>(CounterSelect(channel) | static_cast<uint8_t>(access) |
                              (static_cast<uint8_t>(mode) << kModeShift) |
                              static_cast<uint8_t>(coding));
}

// Loads a counter with a count, low byte then high byte, in `mode`.
constexpr uint8_t LoadWord(uint16_t channel, CountMode mode, Coding coding = Coding::kBinary) {
  return ControlWord(channel, Access::kLowThenHigh, mode, coding);
}

// Latches a running count for the two reads that follow.
constexpr uint8_t LatchWord(uint16_t channel) {
  return ControlWord(channel, Access::kLatch, CountMode::kInterruptOnTerminalCount);
}

// Counts loaded by the operations.
constexpr uint16_t kFullCount = 0xFFFF;  // event counting and frequency measurement
constexpr uint16_t kResetCount = 0;      // the two resets

constexpr uint8_t LowByte(uint32_t value) {
  return static_cast<uint8_t>(value & 0xFF);
}
constexpr uint8_t HighByte(uint32_t value) {
  return static_cast<uint8_t>((value >> 8) & 0xFF);
}

// --- Channel mode register values -------------------------------------------
constexpr uint16_t kModeCountRising = 0;   // count positive edges, filter off
constexpr uint16_t kModeCountFalling = 4;  // count negative edges, filter off
constexpr uint16_t kModeFilterOn = 1;      // added to either: the noise filter on
constexpr uint16_t kModePulseOutput = 3;   // pulse or PWM output
// Only this edge choice selects negative edges.
constexpr uint16_t kEdgeFalling = 1;

constexpr uint16_t EdgeMode(uint16_t edgeChoice) {
  return edgeChoice == kEdgeFalling ? kModeCountFalling : kModeCountRising;
}

// The generators' base clock, in hertz.
constexpr double kBaseClockHz = 1e7;

static_assert(ControlWord(4, Access::kLowThenHigh, CountMode::kSquareWave) == 0x76);
static_assert(LatchWord(5) == 0x80 && CountControl(5) == 15);
static_assert(LoadWord(2, CountMode::kSoftwareStrobe, Coding::kBcd) == 0xB9);
static_assert(LoadWord(0, CountMode::kHardwareStrobe) == 0x3A);
static_assert(LoadWord(1, CountMode::kInterruptOnTerminalCount) == 0x70);
static_assert(GenData(3) == 4 && GenData(5) == 6 && CountData(3) == 12 && CountData(5) == 14);
static_assert(ChannelModeReg(5) == 23 && kGenEnable == 24);

}  // namespace qmr::reg
