// One counter of an 8254-compatible chip, advanced in closed form.
//
// The counter is driven by three things: bus accesses (control word, count
// bytes, latch and read-back commands, reads), its GATE level, and a number
// of CLK pulses. Between two such events nothing changes its programme, so
// `Advance(n)` computes the state after n pulses directly from the number of
// pulses since the counting element (CE) was last loaded, whatever n is.
//
// Counting follows the 8254 data sheet:
// - A control word resets the counter's control logic, sets OUT to its
//   initial level (low in mode 0, high in modes 1-5) and waits for a count; the
//   CE keeps the value it had, so reads show the old value until a new count
//   is loaded (the CE does not count meanwhile).
// - A complete count is moved from the count register to the CE by the next
//   CLK pulse (modes 0, 2, 3, 4) or the next pulse after a GATE rising edge
//   (modes 1, 5); that loading pulse does not decrement.
// - Count 0 stands for 65536 (binary) or 10000 (BCD).
// - Mode 0: OUT low until the CE reaches 0, then high until reprogrammed; the
//   CE keeps counting and wraps. Writing the first byte of a two-byte count
//   stops counting; the complete count loads on the next pulse.
// - Mode 1: a GATE rising edge loads the CE; OUT is low from the load until
//   the CE reaches 0. Retriggerable.
// - Mode 2: period N; OUT low for the pulse on which the CE reaches 1, then
//   the CE reloads N. Readings run N..1. A new count written while counting
//   takes effect at the end of the period. Count 1 is not a valid rate: the
//   card then keeps OUT high.
// - Mode 3: period N; OUT high for ceil(N/2) pulses, low for floor(N/2); the
//   CE steps by 2 (even N: N, N-2, .., 2 in each half; odd N: N-1, .., 0 in
//   the high half and N-1, .., 2 in the low half). New counts as in mode 2.
// - Mode 4: OUT low for one pulse when the CE reaches 0; no reload, the CE
//   wraps, OUT stays high. A new count loads on the next pulse.
// - Mode 5: as mode 4, started by a GATE rising edge (retriggerable).
// - GATE: low stops counting in modes 0, 2, 3, 4; in modes 2 and 3 it also
//   forces OUT high, and its rising edge reloads the CE on the next pulse. In
//   modes 1 and 5 only the rising edge matters.
// - Counter latch: the CE is copied to the output latch, which is held until
//   read completely (both bytes in LSB-then-MSB access); a second latch before
//   that is ignored. Read-back latches the count and/or the status
//   (OUT, NULL COUNT, RW, M, BCD); a latched status is read first.
// - BCD counts with digits above 9 (which a real chip mis-counts) are taken
//   as their nibble values, modulo 10000.
#pragma once

#include <stdint.h>

namespace cardsim {

struct Edges {
  uint64_t rise;
  uint64_t fall;
  uint64_t lastRise;  // pulse (1-based, within this advance) of the last rising edge; 0 = none
};

enum Phase : uint8_t { kIdle = 0, kLoad = 1, kCounting = 2, kTrigger = 3, kGated = 4 };

struct Counter {
  uint8_t mode;
  uint8_t bcd;
  uint8_t rw;  // 0 never programmed, 1 LSB, 2 MSB, 3 LSB then MSB
  uint8_t phase;
  uint8_t out;
  uint8_t gate;
  uint8_t writeMsbNext;
  uint8_t readMsbNext;
  uint8_t crLsb;
  uint8_t crValid;
  uint8_t nullCount;
  uint8_t latched;
  uint8_t statusLatched;
  uint8_t status;
  uint8_t reloadPending;
  uint8_t reserved;
  uint16_t cr;      // count register, as written
  uint16_t ol;      // output latch
  uint32_t n;       // count in the CE's programme, 1..modulus
  uint32_t ceHold;  // CE value while not counting (0..modulus-1)
  uint64_t d;       // pulses since the CE was loaded (counting)

  void PowerOn();
  uint32_t Modulus() const { return bcd ? 10000u : 65536u; }
  // The count register's value as a CE count (1..modulus).
  uint32_t CountValue() const;
  // The CE as a number 0..modulus-1, and as a read shows it (BCD encoded).
  uint32_t Ce() const;
  uint16_t CeRead() const;
  bool OutLevel() const;
  // Half/high length of the OUT waveform while counting periodically.
  uint32_t HighPulses() const;
  // True while OUT repeats with period n pulses (mode 2 or 3, counting, N >= 2).
  bool Periodic() const;

  void WriteControl(uint8_t word);  // RW != 0
  void Latch();
  void LatchStatus();
  void WriteData(uint8_t value);
  uint8_t ReadData();
  void SetGate(bool level);

  // n CLK pulses with the current GATE. Adds the OUT edges to `edges` (may be null).
  void Advance(uint64_t pulses, Edges* edges);

 private:
  void CountingEdges(uint64_t d0, uint64_t d1, uint64_t offset, Edges* edges) const;
  void Freeze();  // leave counting: keep the CE value and OUT level
};

// Number of integers x in (a, b] with x = r (mod n), r < n.
inline uint64_t CountCongruent(uint64_t a, uint64_t b, uint64_t r, uint64_t n) {
  if (b <= a) return 0;
  return (b + n - r) / n - (a + n - r) / n;
}

}  // namespace cardsim
