/*
 * Models one timer counter without stepping through pulses: while it counts, the value and the OUT
 * level are both computed from n, the loaded count, and d, the pulses since that load. Bus writes
 * and GATE edges move phase between states, and Advance does the loading and adds to d. Apart from
 * PowerOn, every step out of kCounting calls Freeze first, because ceHold and out supply the value
 * and level in the other phases.
 */
#include "cardsim/counter8254.h"

namespace cardsim {

namespace {

// Nibbles above 9 keep their decimal weight: 0x00A5 gives 10 * 10 + 5 = 105, and 0xFFFF adds up to
// 16665, which is reduced to 6665.
uint32_t FromBcd(uint16_t raw) {
  uint32_t v = ((raw >> 12) & 0xF) * 1000u + ((raw >> 8) & 0xF) * 100u + ((raw >> 4) & 0xF) * 10u +
               (raw & 0xF);
  return v % 10000u;
}

uint16_t ToBcd(uint32_t v) {
  v %= 10000u;
  return static_cast<uint16_t>(((v / 1000u) << 12) | (((v / 100u) % 10u) << 8) |
                               (((v / 10u) % 10u) << 4) | (v % 10u));
}

}  // namespace

void Counter::PowerOn() {
  mode = 0;
  bcd = 0;
  rw = 0;
  phase = kIdle;
  out = 0;
  gate = 1;
  writeMsbNext = 0;
  readMsbNext = 0;
  crLsb = 0;
  crValid = 0;
  nullCount = 0;
  latched = 0;
  statusLatched = 0;
  status = 0;
  reloadPending = 0;
  reserved = 0;
  cr = 0;
  ol = 0;
  n = 65536;
  ceHold = 0;
  d = 0;
}

// Never returns 0, so d % n is defined after each load. BCD 0xA000 adds up to 10000, is reduced to
// 0 and so also means 10000.
uint32_t Counter::CountValue() const {
  uint32_t v = bcd ? FromBcd(cr) : cr;
  return v == 0 ? Modulus() : v;
}

uint32_t Counter::HighPulses() const {
  if (mode == 2) return n - 1;
  return (n + 1) / 2;  // mode 3
}

bool Counter::Periodic() const {
  return phase == kCounting && (mode == 2 || mode == 3) && n >= 2;
}

uint32_t Counter::Ce() const {
  if (phase != kCounting) return ceHold;
  const uint32_t m = Modulus();
  switch (mode) {
    case 2:
      return (n - static_cast<uint32_t>(d % n)) % m;
    case 3: {
      const uint32_t p = static_cast<uint32_t>(d % n);
      uint32_t v;
      if (n % 2 == 0) {
        const uint32_t h = n / 2;
        v = p < h ? n - 2 * p : n - 2 * (p - h);
      } else {
        // With n = 5, h is 3 and pulses 0 to 4 read 4, 2, 0, 4, 2.
        const uint32_t h = (n + 1) / 2;
        v = p < h ? (n - 1) - 2 * p : (n - 1) - 2 * (p - h);
      }
      return v % m;
    }
    default:  // 0, 1, 4, 5: down from n, wrapping
      // Adding m before subtracting keeps the unsigned sum from going below zero: n = 3 and d = 5
      // in binary give 65534.
      return static_cast<uint32_t>((static_cast<uint64_t>(n) + m - d % m) % m);
  }
}

uint16_t Counter::CeRead() const {
  const uint32_t v = Ce();
  return bcd ? ToBcd(v) : static_cast<uint16_t>(v);
}

bool Counter::OutLevel() const {
  if (phase != kCounting) return out != 0;
  switch (mode) {
    case 0:
    case 1:
      return d >= n;
    case 2:
      return n == 1 || d % n != n - 1;
    case 3:
      return d % n < (n + 1) / 2;
    default:  // 4, 5
      return d != n;
  }
}

void Counter::Freeze() {
  ceHold = Ce();
  out = OutLevel() ? 1 : 0;
}

void Counter::WriteControl(uint8_t word) {
  if (phase == kCounting) Freeze();
  uint8_t m = (word >> 1) & 7;
  if (m >= 6) m -= 4;  // x10 and x11 are modes 2 and 3
  mode = m;
  bcd = word & 1;
  rw = (word >> 4) & 3;
  phase = kIdle;
  out = mode == 0 ? 0 : 1;
  writeMsbNext = 0;
  readMsbNext = 0;
  crValid = 0;
  nullCount = 1;
  latched = 0;
  statusLatched = 0;
  reloadPending = 0;
}

void Counter::Latch() {
  if (latched) return;
  ol = CeRead();
  latched = 1;
}

// In mode 3 with two-byte access, binary, OUT high and the count already loaded, the byte is 0x80
// + 0x30 + 0x06 = 0xB6.
void Counter::LatchStatus() {
  if (statusLatched) return;
  status = static_cast<uint8_t>((OutLevel() ? 0x80 : 0) | (nullCount ? 0x40 : 0) | (rw << 4) |
                                (mode << 1) | bcd);
  statusLatched = 1;
}

void Counter::WriteData(uint8_t value) {
  switch (rw) {
    case 1:
      cr = value;
      break;
    case 2:
      cr = static_cast<uint16_t>(value << 8);
      break;
    case 3:
      if (!writeMsbNext) {
        // The low byte waits outside cr, so a reload that falls between the two writes still takes
        // the previous complete count.
        crLsb = value;
        writeMsbNext = 1;
        if (mode == 0 && (phase == kCounting || phase == kLoad)) {
          // The first byte of a new count stops counting in mode 0.
          if (phase == kCounting) Freeze();
          phase = kIdle;
          out = 0;
        }
        return;
      }
      cr = static_cast<uint16_t>(crLsb | (value << 8));
      writeMsbNext = 0;
      break;
    default:
      return;  // never programmed: the chip ignores data
  }
  crValid = 1;
  nullCount = 1;
  switch (mode) {
    case 0:
    case 4:
      // GATE is not looked at here: the load happens even while it is low, and Advance then holds
      // the count.
      if (phase == kCounting) Freeze();
      phase = kLoad;
      if (mode == 0) out = 0;
      break;
    case 1:
    case 5:
      if (phase == kIdle) phase = kTrigger;  // counting: the count waits for the next trigger
      break;
    default:  // 2, 3
      if (phase == kIdle) {
        phase = gate ? kLoad : kGated;
        if (!gate) out = 1;
      } else if (phase == kCounting) {
        reloadPending = 1;
      }
      break;
  }
}

uint8_t Counter::ReadData() {
  // The status is returned without touching readMsbNext, so a two-byte read in progress resumes
  // where it was.
  if (statusLatched) {
    statusLatched = 0;
    return status;
  }
  const uint16_t v = latched ? ol : CeRead();
  uint8_t byte;
  switch (rw) {
    case 2:
      byte = static_cast<uint8_t>(v >> 8);
      latched = 0;
      break;
    case 3:
      if (!readMsbNext) {
        byte = static_cast<uint8_t>(v);
        readMsbNext = 1;
      } else {
        byte = static_cast<uint8_t>(v >> 8);
        readMsbNext = 0;
        latched = 0;
      }
      break;
    default:  // 1, and never programmed
      byte = static_cast<uint8_t>(v);
      latched = 0;
      break;
  }
  return byte;
}

void Counter::SetGate(bool level) {
  const bool was = gate != 0;
  gate = level ? 1 : 0;
  if (was == level) return;
  if (level) {
    if ((mode == 1 || mode == 5 || mode == 2 || mode == 3) && crValid) {
      if (phase == kCounting) Freeze();
      phase = kLoad;  // trigger, or restart of the period
    }
  } else if (mode == 2 || mode == 3) {
    if (phase == kCounting || phase == kLoad) {
      if (phase == kCounting) Freeze();
      phase = kGated;
    }
    out = 1;
  }
}

// Counts the edges in (d0, d1], so adjoining calls neither miss nor repeat one. In mode 2 with n =
// 5, going from 0 to 10 falls at 4 and 9 and rises at 5 and 10; with offset 1 the last rise is
// pulse 11. lastRise keeps its value when there is no rise.
void Counter::CountingEdges(uint64_t d0, uint64_t d1, uint64_t offset, Edges* e) const {
  if (!e || d1 <= d0) return;
  uint64_t last = 0;
  switch (mode) {
    case 0:
    case 1:
      if (d0 < n && n <= d1) {
        e->rise += 1;
        last = n;
      }
      break;
    case 2:
    case 3:
      if (n >= 2) {
        const uint64_t fallAt = mode == 2 ? n - 1 : (n + 1) / 2;
        e->fall += CountCongruent(d0, d1, fallAt, n);
        e->rise += CountCongruent(d0, d1, 0, n);
        const uint64_t k = d1 / n * n;
        if (k > d0) last = k;
      }
      break;
    default:  // 4, 5
      if (d0 < n && n <= d1) e->fall += 1;
      if (d0 < n + 1ull && n + 1ull <= d1) {
        e->rise += 1;
        last = n + 1ull;
      }
      break;
  }
  if (last) e->lastRise = offset + (last - d0);
}

void Counter::Advance(uint64_t pulses, Edges* e) {
  uint64_t done = 0;
  while (done < pulses) {
    if (phase == kLoad) {
      // The loading pulse can itself move OUT: it falls when mode 1 is triggered from high, and
      // rises when mode 4 reloads during its low pulse.
      const bool before = out != 0;
      n = CountValue();
      d = 0;
      phase = kCounting;
      nullCount = 0;
      reloadPending = 0;
      done += 1;
      const bool after = OutLevel();
      if (e && before != after) {
        if (after) {
          e->rise += 1;
          e->lastRise = done;
        } else {
          e->fall += 1;
        }
      }
      continue;
    }
    if (phase != kCounting) return;  // idle, waiting for a trigger, or gated
    if (!gate && (mode == 0 || mode == 4)) return;
    uint64_t left = pulses - done;
    if (reloadPending) {
      // Pulses left in the current period, from 1 to n: n = 10 and d = 23 leave 7. Edges up to
      // that point must be counted with the old n; the new count then starts at d = 0 without a
      // loading pulse of its own.
      const uint64_t rem = n - d % n;
      if (left >= rem) {
        CountingEdges(d, d + rem, done, e);
        done += rem;
        n = CountValue();
        d = 0;
        reloadPending = 0;
        nullCount = 0;
        continue;
      }
    }
    CountingEdges(d, d + left, done, e);
    d += left;
    done = pulses;
  }
}

}  // namespace cardsim
