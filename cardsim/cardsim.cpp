// The TRX-517 card: four 8254-compatible chips, the channel mode registers,
// the generator enable mask, two digital ports and the interrupt line, with
// the signal sources its host attaches to the six channel inputs.
//
// Clocks and routing
// - Base clock: 10 MHz, one CLK pulse every 100 ns at t = 100 ns * k. The
//   generator counters (chips 0 and 1) count it; generator n's GATE is bit n
//   of the enable mask (offset 24), 0 after power-on.
// - Input counters (chips 2 and 3) count their channel's conditioned input;
//   their GATE is high, except in pulse-width operation (below).
// - Channel mode register (offsets 18-23), low two bits 3: pulse operation:
//   the input counter of channel c takes generator (c mod 3)'s OUT as CLK
//   (a pulse at each falling edge). Otherwise bit 2 selects the counted edge
//   (0 rising, 1 falling) and bit 0 switches on the noise filter; the other
//   bits are not used. So 0 and 4 count rising and falling edges, 1 and 5 the
//   same through the filter, 3 routes the generator.
// - Pulse-width operation, c = 0..2, with the mode registers of c and c + 3
//   both in pulse operation: generator c is the time base of both input
//   counters c and c + 3; counter c + 3's OUT drives counter c's GATE; channel
//   c's output is a flip-flop that counter c + 3's OUT falling edge resets and
//   counter c's OUT falling edge sets. With counter c + 3 as a rate generator
//   of N1 and counter c as a triggered strobe of N2, the output has a period
//   of N1 time-base cycles and is low for N2 + 2 of them (the trigger edge one
//   cycle after the reset, the load one cycle later, then N2 cycles), high for
//   N1 - N2 - 2; when N2 + 2 >= N1 it stays low. Counter c's GATE follows only
//   the rising edges of counter c + 3's OUT (they trigger modes 1 and 5 and
//   restart modes 2 and 3); its one-cycle low phases do not hold a count.
// - A channel's output is its generator's OUT, except channel c's output in
//   pulse-width operation, which is the flip-flop (low at power-on).
//
// Noise filter
// The filter is clocked by the channel's own generator (period T = the
// generator's count * 100 ns while it runs as a rate generator or square
// wave; otherwise the filter clock stands and no change passes). A level
// change passes when the level has been stable for 8 filter-clock periods, 8 T
// after it began. With the filter clock at 16.16 times the highest input
// frequency, a half period of that frequency lasts 8.08 filter periods: a
// square wave up to that frequency passes (delayed by 8 T), one about 1 %
// faster or more does not. For the periodic sources the filter works on their
// shortest phase: when every phase lasts at least 8 T every edge passes,
// delayed by 8 T; otherwise none does. The filter clock is a divided base
// clock, so near the top of the range its period is coarser than 1 / (16.16
// f) and a signal passes only if its phases really last 8 of those periods.
// A rate generator's one-cycle low pulse, or a strobe, is shorter than any
// filter delay and never passes.
// When the host changes a source while a change is still inside the filter,
// the pending change is dropped if the new source leaves the level it began
// (it did not last), and delivered at once otherwise.
//
// Closed-form time
// Between two accesses the programme of every counter is fixed, so each
// input is a known function of time: a host source, or a copy of the source
// generator's state taken when its programme last changed. An access first
// advances the whole card to its time: the pulses every counter receives in
// the interval are counted by formula, and each counter advances by that
// number in one step. When an access may change what an input sees (any
// write except to the digital ports and except latch and read-back
// commands), every channel takes a fresh copy; edges still inside a filter's
// delay at that moment are delivered at once, so no edge is lost or counted
// twice.
#include "cardsim/cardsim.h"

#include "cardsim/counter8254.h"

namespace cardsim {

namespace {

constexpr uint32_t kMagic = 0x53313735u;  // "517S"
constexpr uint64_t kBaseNs = 100;
constexpr uint64_t kNsPerSecond = 1000000000ull;
constexpr uint32_t kFilterPeriods = 8;
constexpr uint32_t kPpm = 1000000u;

// A channel's input: the host's source and the copy that the counter's
// pulses are counted from since `tSeg`.
struct Input {
  uint8_t kind;
  uint8_t level;        // constant
  uint8_t levelBefore;  // raw input level just before the source started
  uint8_t from;         // loopback
  uint32_t freq;        // square, burst
  uint32_t duty;        // ppm
  uint64_t pulses;      // burst
  uint64_t tSrc;        // source start

  // Segment
  uint64_t tSeg;
  uint64_t delivered;  // pulses given to the counter since tSeg
  uint64_t base;       // host source: edges counted at tSeg
  uint64_t initial;    // loopback: the step at tSeg counted (0 or 1)
  uint64_t delay;      // filter delay, ns (0: filter off)
  uint8_t rising;      // counted edge
  uint8_t pass;        // 0: the filter lets nothing through
  uint8_t routed;      // pulse operation: counts a generator's OUT directly
  uint8_t pwm;         // loopback from a pulse-width output: 1 computed, 2 holding
  uint32_t n2;         // loopback from a pulse-width output: the strobe count
  Counter gen;         // loopback: the source generator as it was at tSeg
  Counter per;         // loopback from a pulse-width output: the period counter
  uint64_t total;      // pulses given to the counter since creation
};

struct Card {
  uint32_t magic;
  uint32_t traceCap;
  uint64_t now;
  Counter ctr[4][3];
  uint8_t modeReg[6];
  uint8_t genEnable;
  uint8_t dioIn[2];
  uint8_t dioOut[2];
  uint8_t ff[3];
  uint8_t irqLatched;
  uint32_t irqRaised;
  uint32_t irqKind, irqA, irqB, irqEdge;
  Input in[6];
  uint32_t traceHead;
  uint32_t traceCount;
  uint64_t traceTotal;
  cardsim_access* trace;
};

static_assert(sizeof(Card) + 8 <= CARDSIM_CORE_BYTES, "card does not fit its reserve");
static_assert(sizeof(cardsim_access) == CARDSIM_TRACE_ENTRY_BYTES, "trace entry size");

Counter& Gen(Card* c, uint32_t ch) {
  return c->ctr[ch / 3][ch % 3];
}
Counter& InCtr(Card* c, uint32_t ch) {
  return c->ctr[2 + ch / 3][ch % 3];
}

// The count a counter runs with: the counting element's, or the one it loads
// on the next pulse.
uint32_t ProgN(const Counter& k) {
  return k.phase == kCounting ? k.n : k.CountValue();
}

// A rate generator or square wave that runs (or starts on the next pulse)
// with its GATE high: its period in pulses, else 0.
uint32_t RunningPeriod(const Counter& k) {
  if (!(k.mode == 2 || k.mode == 3) || !k.gate) return 0;
  if (!(k.phase == kCounting || k.phase == kLoad)) return 0;
  const uint32_t n = ProgN(k);
  return n >= 2 ? n : 0;
}

bool Routed(const Card* c, uint32_t ch) {
  return (c->modeReg[ch] & 3) == 3;
}
bool PwmPair(const Card* c, uint32_t ch) {
  return ch < 3 && Routed(c, ch) && Routed(c, ch + 3);
}

// --- Host sources --------------------------------------------------------------

// Rising and falling edges of a square wave of f Hz, high for duty ppm, started
// at phase 0, at times in [start, t] (including the rise at `start`).
void SquareEdges(uint32_t f, uint32_t duty, uint64_t start, uint64_t t, uint64_t* rise,
                 uint64_t* fall) {
  if (t < start) {
    *rise = *fall = 0;
    return;
  }
  const uint64_t tau = t - start;
  const uint64_t q = tau / kNsPerSecond, r = tau % kNsPerSecond;
  const uint64_t whole = q * f;
  const uint64_t part = r * f;                                     // < 1e9 * 2^32
  const uint64_t dutyUnits = static_cast<uint64_t>(duty) * 1000u;  // of 1e9 per cycle
  *rise = whole + part / kNsPerSecond + 1;
  *fall = whole + (part >= dutyUnits ? (part - dutyUnits) / kNsPerSecond + 1 : 0);
}

bool SquareLevel(uint32_t f, uint32_t duty, uint64_t start, uint64_t t) {
  if (t < start) return false;
  const uint64_t part = ((t - start) % kNsPerSecond) * f % kNsPerSecond;
  return part < static_cast<uint64_t>(duty) * 1000u;
}

// Cycles begun by time t (t >= start).
uint64_t SquareCycles(uint32_t f, uint64_t start, uint64_t t) {
  const uint64_t tau = t - start;
  return tau / kNsPerSecond * f + (tau % kNsPerSecond) * f / kNsPerSecond + 1;
}

// Counted edges of a host source at times in [tSrc, t].
uint64_t HostEdges(const Input& s, uint64_t t, bool rising) {
  if (t < s.tSrc) return 0;
  switch (s.kind) {
    case CARDSIM_SOURCE_CONSTANT:
      return (s.level != s.levelBefore && (s.level != 0) == rising) ? 1 : 0;
    case CARDSIM_SOURCE_SQUARE:
    case CARDSIM_SOURCE_BURST: {
      uint64_t r, f;
      SquareEdges(s.freq, s.duty, s.tSrc, t, &r, &f);
      if (s.kind == CARDSIM_SOURCE_BURST) {
        if (r > s.pulses) r = s.pulses;
        if (f > s.pulses) f = s.pulses;
      }
      if (s.levelBefore && r > 0) r -= 1;  // no step at the start
      return rising ? r : f;
    }
    default:
      return 0;
  }
}

bool HostLevel(const Input& s, uint64_t t) {
  switch (s.kind) {
    case CARDSIM_SOURCE_CONSTANT:
      return s.level != 0;
    case CARDSIM_SOURCE_SQUARE:
      return SquareLevel(s.freq, s.duty, s.tSrc, t);
    case CARDSIM_SOURCE_BURST:
      if (t < s.tSrc || SquareCycles(s.freq, s.tSrc, t) > s.pulses) return false;
      return SquareLevel(s.freq, s.duty, s.tSrc, t);
    default:
      return false;
  }
}

// --- Generator outputs -----------------------------------------------------------

// A pulse-width output's flip-flop edges for period counter pulses (d0, d1]
// (the period counter counting as a rate generator of n1, strobe count n2).
void PwmEdges(uint64_t d0, uint64_t d1, uint32_t n1, uint32_t n2, uint64_t* rise, uint64_t* fall) {
  *fall = CountCongruent(d0, d1, n1 - 1, n1);
  *rise = 0;
  if (static_cast<uint64_t>(n2) + 2 < n1) {
    const uint64_t first = static_cast<uint64_t>(n1) + n2 + 1;
    const uint64_t a = d0 > first - 1 ? d0 : first - 1;
    *rise = CountCongruent(a, d1, (n2 + 1) % n1, n1);
  }
}

// Whether the pulse-width flip-flop of channel c can be computed from its
// counters, and the strobe count.
bool PwmValid(Card* card, uint32_t c, uint32_t* n2) {
  const Counter& per = InCtr(card, c + 3);
  const Counter& strobe = InCtr(card, c);
  if (!(per.mode == 2 && RunningPeriod(per) && !per.reloadPending)) return false;
  if (!(strobe.mode == 5 && strobe.crValid)) return false;
  *n2 = strobe.CountValue();
  return true;
}

bool PwmLevelAt(uint64_t d, uint32_t n1, uint32_t n2, bool held) {
  if (d < n1 - 1ull) return held;
  const uint64_t q = (d - (n1 - 1ull)) % n1;
  return static_cast<uint64_t>(n2) + 2 < n1 && q >= n2 + 2ull && d >= n1 + n2 + 1ull;
}

bool OutputLevel(Card* card, uint32_t ch) {
  if (PwmPair(card, ch)) return card->ff[ch] != 0;
  return Gen(card, ch).OutLevel();
}

// Shortest phase of a generator's OUT in ns (UINT64_MAX: no repeating phases).
uint64_t ShortestPhase(const Counter& g) {
  if (!(g.phase == kCounting || g.phase == kLoad) || !g.gate) return ~0ull;
  const uint32_t n = ProgN(g);
  switch (g.mode) {
    case 2:
    case 4:
    case 5:
      return kBaseNs;
    case 3:
      return (n / 2) * kBaseNs;
    case 1:
      return n * kBaseNs;
    default:
      return ~0ull;
  }
}

// --- Channel inputs ------------------------------------------------------------------

// Raw counted edges of the input's source in (tSeg, t] (plus the step at tSeg).
uint64_t RawEdges(const Input& s, uint64_t t) {
  if (t < s.tSeg) return 0;
  if (s.kind != CARDSIM_SOURCE_LOOPBACK) return HostEdges(s, t, s.rising) - s.base;
  const uint64_t m = t / kBaseNs - s.tSeg / kBaseNs;
  Counter g = s.gen;
  Edges e{0, 0, 0};
  g.Advance(m, &e);
  if (!s.pwm) return s.initial + (s.rising ? e.rise : e.fall);
  if (s.pwm == 2) return s.initial;
  Counter p = s.per;
  const uint64_t d0 = p.phase == kCounting ? p.d : 0;  // else the next pulse loads (d = 0)
  p.Advance(e.fall, nullptr);
  uint64_t r, f;
  PwmEdges(d0, p.d, p.n, s.n2, &r, &f);
  return s.initial + (s.rising ? r : f);
}

// Pulses delivered by time t through the filter.
uint64_t Delivered(const Input& s, uint64_t t) {
  if (!s.pass) return 0;
  if (t < s.tSeg + s.delay) return 0;
  return RawEdges(s, t - s.delay);
}

bool RawLevel(Card* card, uint32_t ch) {
  const Input& s = card->in[ch];
  if (s.kind == CARDSIM_SOURCE_LOOPBACK) return OutputLevel(card, s.from);
  return HostLevel(s, card->now);
}

// Starts a new segment at the card's time: takes copies and filter settings.
void Segment(Card* card, uint32_t ch) {
  Input& s = card->in[ch];
  const uint64_t t = card->now;
  s.tSeg = t;
  s.delivered = 0;
  s.initial = 0;
  const uint8_t mr = card->modeReg[ch];
  s.routed = Routed(card, ch) ? 1 : 0;
  s.rising = (mr & 4) ? 0 : 1;
  s.pass = 1;
  s.delay = 0;
  s.pwm = 0;
  if (s.kind == CARDSIM_SOURCE_LOOPBACK) {
    s.gen = Gen(card, s.from);
    if (PwmPair(card, s.from)) {
      // The flip-flop: computed from its counters, or holding its level.
      s.pwm = PwmValid(card, s.from, &s.n2) ? 1 : 2;
      s.per = InCtr(card, s.from + 3);
    }
    s.base = 0;
  } else {
    s.base = HostEdges(s, t, s.rising);
  }
  if (s.routed || !(mr & 1)) return;
  // Noise filter, clocked by this channel's generator.
  const uint32_t fn = RunningPeriod(Gen(card, ch));
  if (!fn) {
    s.pass = 0;
    return;
  }
  s.delay = static_cast<uint64_t>(kFilterPeriods) * fn * kBaseNs;
  uint64_t shortest = ~0ull;
  switch (s.kind) {
    case CARDSIM_SOURCE_SQUARE:
    case CARDSIM_SOURCE_BURST: {
      // Phase lengths in ns times f: duty * 1e9 / 1e6 and the rest.
      const uint64_t need = s.delay * s.freq;
      const uint64_t high = static_cast<uint64_t>(s.duty) * 1000u;
      const uint64_t low = static_cast<uint64_t>(kPpm - s.duty) * 1000u;
      if (high < need || low < need) s.pass = 0;
      return;
    }
    case CARDSIM_SOURCE_LOOPBACK:
      if (s.pwm == 2) {
        shortest = ~0ull;
      } else if (s.pwm) {
        const uint64_t tbNs = static_cast<uint64_t>(ProgN(Gen(card, s.from))) * kBaseNs;
        const uint64_t n1 = ProgN(s.per);
        const uint64_t lowC = s.n2 + 2ull;
        const uint64_t highC = n1 > lowC ? n1 - lowC : 0;
        shortest = highC == 0 ? ~0ull : (lowC < highC ? lowC : highC) * tbNs;
      } else {
        shortest = ShortestPhase(s.gen);
      }
      if (shortest < s.delay) s.pass = 0;
      return;
    default:
      return;
  }
}

void Deliver(Card* card, uint32_t ch, uint64_t pulses);

// Delivers what is still inside the filter's delay, then starts a new segment.
void Resegment(Card* card, uint32_t ch) {
  Input& s = card->in[ch];
  if (!s.routed && s.pass) {
    const uint64_t all = RawEdges(s, card->now);
    if (all > s.delivered) Deliver(card, ch, all - s.delivered);
  }
  Segment(card, ch);
}

void CheckCounterIrq(Card* card, uint32_t chip, uint32_t k, const Edges& e) {
  if (card->irqKind == CARDSIM_IRQ_COUNTER && card->irqA == chip && card->irqB == k && e.rise) {
    card->irqLatched = 1;
    card->irqRaised += 1;
  }
}

void Deliver(Card* card, uint32_t ch, uint64_t pulses) {
  if (!pulses) return;
  Edges e{0, 0, 0};
  InCtr(card, ch).Advance(pulses, &e);
  card->in[ch].total += pulses;
  CheckCounterIrq(card, 2 + ch / 3, ch % 3, e);
}

// --- Time -------------------------------------------------------------------------------

void AdvanceTo(Card* card, uint64_t t) {
  if (t <= card->now) return;
  const uint64_t t0 = card->now;
  const uint64_t m = t / kBaseNs - t0 / kBaseNs;
  uint64_t pulses[6];
  for (uint32_t ch = 0; ch < 6; ++ch) {
    Input& s = card->in[ch];
    if (s.routed) {
      Counter g = Gen(card, ch % 3);
      Edges e{0, 0, 0};
      g.Advance(m, &e);
      pulses[ch] = e.fall;
    } else {
      const uint64_t got = Delivered(s, t);
      pulses[ch] = got > s.delivered ? got - s.delivered : 0;
      s.delivered = got > s.delivered ? got : s.delivered;
    }
  }
  card->now = t;
  for (uint32_t ch = 0; ch < 6; ++ch) {
    Edges e{0, 0, 0};
    Gen(card, ch).Advance(m, &e);
    CheckCounterIrq(card, ch / 3, ch % 3, e);
  }
  // Period counters first: their OUT triggers the strobe counters in pulse-width operation.
  uint64_t trigger[3] = {0, 0, 0};
  for (uint32_t ch = 3; ch < 6; ++ch) {
    const uint32_t c = ch - 3;
    Counter& per = InCtr(card, ch);
    Edges e{0, 0, 0};
    per.Advance(pulses[ch], &e);
    card->in[ch].total += pulses[ch];
    CheckCounterIrq(card, 3, c, e);
    uint32_t n2 = 0;
    if (PwmPair(card, c)) {
      trigger[c] = e.lastRise;
      if (PwmValid(card, c, &n2))
        card->ff[c] = PwmLevelAt(per.d, per.n, n2, card->ff[c] != 0) ? 1 : 0;
    }
  }
  for (uint32_t ch = 0; ch < 3; ++ch) {
    Counter& ctr = InCtr(card, ch);
    Edges e{0, 0, 0};
    if (PwmPair(card, ch) && trigger[ch] && trigger[ch] <= pulses[ch]) {
      ctr.Advance(trigger[ch], &e);
      ctr.SetGate(false);
      ctr.SetGate(true);
      ctr.Advance(pulses[ch] - trigger[ch], &e);
    } else {
      ctr.Advance(pulses[ch], &e);
    }
    card->in[ch].total += pulses[ch];
    CheckCounterIrq(card, 2, ch, e);
  }
}

// --- Bus ------------------------------------------------------------------------------------

void Record(Card* card, uint32_t offset, uint8_t value, bool write) {
  card->traceTotal += 1;
  if (card->traceCap == 0) return;
  uint32_t slot;
  if (card->traceCount < card->traceCap) {
    slot = (card->traceHead + card->traceCount) % card->traceCap;
    card->traceCount += 1;
  } else {
    slot = card->traceHead;
    card->traceHead = (card->traceHead + 1) % card->traceCap;
  }
  cardsim_access& a = card->trace[slot];
  a.time_ns = card->now;
  a.offset = static_cast<uint8_t>(offset);
  a.value = value;
  a.write = write ? 1 : 0;
  a.reserved = 0;
  a.reserved2 = 0;
}

void ResegmentAll(Card* card) {
  for (uint32_t ch = 0; ch < 6; ++ch) Resegment(card, ch);
}

void WriteChipControl(Card* card, uint32_t chip, uint8_t word) {
  const uint32_t sc = word >> 6;
  if (sc == 3) {  // read-back
    for (uint32_t k = 0; k < 3; ++k) {
      if (!(word & (2u << k))) continue;
      Counter& c = card->ctr[chip][k];
      if (!(word & 0x20)) c.Latch();
      if (!(word & 0x10)) c.LatchStatus();
    }
    return;
  }
  Counter& c = card->ctr[chip][sc];
  if ((word & 0x30) == 0) {
    c.Latch();
    return;
  }
  const bool before = c.OutLevel();
  c.WriteControl(word);
  if (!before && c.OutLevel()) {
    Edges e{1, 0, 1};
    CheckCounterIrq(card, chip, sc, e);
  }
}

void WriteReg(Card* card, uint32_t offset, uint8_t value) {
  const bool changesInputs = offset < 16 || (offset >= 18 && offset <= 24);
  const bool isCommand =
      (offset & 3) == 3 && offset < 16 && ((value & 0x30) == 0 || (value >> 6) == 3);
  if (changesInputs && !isCommand) {
    // Edges still inside the filters belong to the old programme.
    for (uint32_t ch = 0; ch < 6; ++ch) {
      Input& s = card->in[ch];
      if (!s.routed && s.pass) {
        const uint64_t all = RawEdges(s, card->now);
        if (all > s.delivered) {
          Deliver(card, ch, all - s.delivered);
          s.delivered = all;
        }
      }
    }
  }
  if (offset < 16) {
    const uint32_t chip = offset / 4;
    if ((offset & 3) == 3) {
      WriteChipControl(card, chip, value);
    } else {
      Counter& c = card->ctr[chip][offset & 3];
      const bool before = c.OutLevel();
      c.WriteData(value);
      if (!before && c.OutLevel()) {
        Edges e{1, 0, 1};
        CheckCounterIrq(card, chip, offset & 3, e);
      }
    }
  } else if (offset < 18) {
    card->dioOut[offset - 16] = value;
  } else if (offset < 24) {
    card->modeReg[offset - 18] = value;
  } else if (offset == 24) {
    card->genEnable = value;
    for (uint32_t ch = 0; ch < 6; ++ch) Gen(card, ch).SetGate((value >> ch) & 1);
  }
  if (changesInputs && !isCommand) ResegmentAll(card);
}

uint8_t ReadReg(Card* card, uint32_t offset) {
  if (offset < 16) {
    if ((offset & 3) == 3) return 0xFF;
    return card->ctr[offset / 4][offset & 3].ReadData();
  }
  if (offset < 18) return card->dioIn[offset - 16];
  return 0xFF;
}

Card* FromHandle(cardsim_card* h) {
  Card* c = reinterpret_cast<Card*>(h);
  return (c && c->magic == kMagic) ? c : nullptr;
}
const Card* FromHandle(const cardsim_card* h) {
  const Card* c = reinterpret_cast<const Card*>(h);
  return (c && c->magic == kMagic) ? c : nullptr;
}

void FillOutput(Card* card, uint32_t ch, cardsim_output* o) {
  o->level = OutputLevel(card, ch) ? 1 : 0;
  o->periodic = 0;
  for (uint8_t& r : o->reserved) r = 0;
  o->period_ns = 0;
  o->high_ns = 0;
  if (PwmPair(card, ch)) {
    uint32_t n2;
    const Counter& tb = Gen(card, ch);
    if (PwmValid(card, ch, &n2) && tb.Periodic() && tb.gate) {
      const uint32_t n1 = ProgN(InCtr(card, ch + 3));
      if (static_cast<uint64_t>(n2) + 2 < n1) {
        o->periodic = 1;
        o->period_ns = static_cast<uint64_t>(n1) * tb.n * kBaseNs;
        o->high_ns = static_cast<uint64_t>(n1 - n2 - 2) * tb.n * kBaseNs;
      }
    }
    return;
  }
  const Counter& g = Gen(card, ch);
  if (g.Periodic() && g.gate) {
    o->periodic = 1;
    o->period_ns = static_cast<uint64_t>(g.n) * kBaseNs;
    o->high_ns = static_cast<uint64_t>(g.HighPulses()) * kBaseNs;
  }
}

int AttachSource(Card* card, uint32_t ch, const Input& src) {
  Input& s = card->in[ch];
  const bool before = RawLevel(card, ch);
  uint64_t pending = 0;
  if (!s.routed && s.pass) {
    const uint64_t all = RawEdges(s, card->now);
    pending = all > s.delivered ? all - s.delivered : 0;
  }
  s.kind = src.kind;
  s.level = src.level;
  s.from = src.from;
  s.freq = src.freq;
  s.duty = src.duty;
  s.pulses = src.pulses;
  s.tSrc = card->now;
  s.levelBefore = before ? 1 : 0;
  const bool after = RawLevel(card, ch);
  if (pending && s.delay && after != before) {
    // The level that the pending change began has not lasted the filter's
    // time: the filter never passes it, and the new level is the one it
    // still shows.
    pending = 0;
    s.levelBefore = after ? 1 : 0;
  }
  Deliver(card, ch, pending);  // a change still in the filter whose level goes on
  Segment(card, ch);
  if (s.kind == CARDSIM_SOURCE_LOOPBACK) {
    s.initial = (after != (s.levelBefore != 0) && after == (s.rising != 0)) ? 1 : 0;
  } else {
    s.base = 0;  // the step at the start counts
  }
  return CARDSIM_OK;
}

}  // namespace
}  // namespace cardsim

using cardsim::Card;
using cardsim::FromHandle;

extern "C" {

size_t cardsim_size(uint32_t trace_capacity) {
  return CARDSIM_MEMORY_SIZE(trace_capacity);
}

cardsim_card* cardsim_create(void* memory, size_t size, uint32_t trace_capacity) {
  if (!memory || (reinterpret_cast<uintptr_t>(memory) & 7) != 0 ||
      size < cardsim_size(trace_capacity))
    return nullptr;
  unsigned char* bytes = static_cast<unsigned char*>(memory);
  for (size_t i = 0; i < sizeof(Card); ++i) bytes[i] = 0;
  Card* c = reinterpret_cast<Card*>(memory);
  c->traceCap = trace_capacity;
  c->trace = reinterpret_cast<cardsim_access*>(bytes + CARDSIM_CORE_BYTES);
  for (auto& chip : c->ctr)
    for (auto& k : chip) k.PowerOn();
  for (uint32_t ch = 0; ch < 6; ++ch) {
    cardsim::Gen(c, ch).gate = 0;  // enable mask 0
    c->in[ch].kind = CARDSIM_SOURCE_CONSTANT;
    cardsim::Segment(c, ch);
  }
  c->magic = cardsim::kMagic;
  return reinterpret_cast<cardsim_card*>(c);
}

void cardsim_destroy(cardsim_card* card) {
  Card* c = FromHandle(card);
  if (c) c->magic = 0;
}

uint8_t cardsim_read(cardsim_card* card, uint32_t offset, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c) return 0xFF;
  cardsim::AdvanceTo(c, now_ns);
  const uint8_t v = offset < CARDSIM_PORTS ? cardsim::ReadReg(c, offset) : 0xFF;
  cardsim::Record(c, offset, v, false);
  return v;
}

void cardsim_write(cardsim_card* card, uint32_t offset, uint8_t value, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c) return;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::Record(c, offset, value, true);
  if (offset < 25) cardsim::WriteReg(c, offset, value);
}

void cardsim_advance(cardsim_card* card, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (c) cardsim::AdvanceTo(c, now_ns);
}

uint64_t cardsim_now(const cardsim_card* card) {
  const Card* c = FromHandle(card);
  return c ? c->now : 0;
}

int cardsim_source_constant(cardsim_card* card, uint32_t channel, uint32_t level, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c || channel >= 6 || level > 1) return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::Input s{};
  s.kind = CARDSIM_SOURCE_CONSTANT;
  s.level = static_cast<uint8_t>(level);
  return cardsim::AttachSource(c, channel, s);
}

int cardsim_source_square(cardsim_card* card, uint32_t channel, uint32_t freq_hz, uint32_t duty_ppm,
                          uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c || channel >= 6 || freq_hz == 0 || duty_ppm == 0 || duty_ppm >= cardsim::kPpm)
    return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::Input s{};
  s.kind = CARDSIM_SOURCE_SQUARE;
  s.freq = freq_hz;
  s.duty = duty_ppm;
  return cardsim::AttachSource(c, channel, s);
}

int cardsim_source_burst(cardsim_card* card, uint32_t channel, uint32_t freq_hz, uint64_t pulses,
                         uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c || channel >= 6 || freq_hz == 0) return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::Input s{};
  s.kind = CARDSIM_SOURCE_BURST;
  s.freq = freq_hz;
  s.duty = cardsim::kPpm / 2;
  s.pulses = pulses;
  return cardsim::AttachSource(c, channel, s);
}

int cardsim_source_loopback(cardsim_card* card, uint32_t channel, uint32_t from_channel,
                            uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c || channel >= 6 || from_channel >= 6 || from_channel == channel) return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::Input s{};
  s.kind = CARDSIM_SOURCE_LOOPBACK;
  s.from = static_cast<uint8_t>(from_channel);
  return cardsim::AttachSource(c, channel, s);
}

int cardsim_set_inputs(cardsim_card* card, uint32_t port, uint8_t value, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c || port > 1) return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  const uint8_t old = c->dioIn[port];
  c->dioIn[port] = value;
  if (c->irqKind == CARDSIM_IRQ_DIO && c->irqA == port) {
    const uint8_t bit = static_cast<uint8_t>(1u << c->irqB);
    const bool was = old & bit, is = value & bit;
    const bool fire = (was != is) && (c->irqEdge == CARDSIM_EDGE_BOTH ||
                                      (c->irqEdge == CARDSIM_EDGE_RISING && is) ||
                                      (c->irqEdge == CARDSIM_EDGE_FALLING && !is));
    if (fire) {
      c->irqLatched = 1;
      c->irqRaised += 1;
    }
  }
  return CARDSIM_OK;
}

uint8_t cardsim_get_outputs(const cardsim_card* card, uint32_t port) {
  const Card* c = FromHandle(card);
  return (c && port < 2) ? c->dioOut[port] : 0;
}

void cardsim_irq_raise(cardsim_card* card, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c) return;
  cardsim::AdvanceTo(c, now_ns);
  c->irqLatched = 1;
  c->irqRaised += 1;
}

int cardsim_irq_pending(cardsim_card* card, uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c) return 0;
  cardsim::AdvanceTo(c, now_ns);
  return c->irqLatched ? 1 : 0;
}

void cardsim_irq_ack(cardsim_card* card) {
  Card* c = FromHandle(card);
  if (c) c->irqLatched = 0;
}

uint32_t cardsim_irq_raised_count(const cardsim_card* card) {
  const Card* c = FromHandle(card);
  return c ? c->irqRaised : 0;
}

int cardsim_irq_source(cardsim_card* card, uint32_t kind, uint32_t a, uint32_t b, uint32_t edge,
                       uint64_t now_ns) {
  Card* c = FromHandle(card);
  if (!c) return CARDSIM_EINVAL;
  switch (kind) {
    case CARDSIM_IRQ_NONE:
      break;
    case CARDSIM_IRQ_DIO:
      if (a > 1 || b > 7 || edge > CARDSIM_EDGE_BOTH) return CARDSIM_EINVAL;
      break;
    case CARDSIM_IRQ_COUNTER:
      if (a > 3 || b > 2) return CARDSIM_EINVAL;
      break;
    default:
      return CARDSIM_EINVAL;
  }
  cardsim::AdvanceTo(c, now_ns);
  c->irqKind = kind;
  c->irqA = a;
  c->irqB = b;
  c->irqEdge = edge;
  return CARDSIM_OK;
}

uint32_t cardsim_trace_count(const cardsim_card* card) {
  const Card* c = FromHandle(card);
  return c ? c->traceCount : 0;
}

uint64_t cardsim_trace_total(const cardsim_card* card) {
  const Card* c = FromHandle(card);
  return c ? c->traceTotal : 0;
}

int cardsim_trace_get(const cardsim_card* card, uint32_t index, cardsim_access* entry) {
  const Card* c = FromHandle(card);
  if (!c || !entry || index >= c->traceCount) return CARDSIM_EINVAL;
  *entry = c->trace[(c->traceHead + index) % c->traceCap];
  return CARDSIM_OK;
}

void cardsim_trace_clear(cardsim_card* card) {
  Card* c = FromHandle(card);
  if (!c) return;
  c->traceHead = 0;
  c->traceCount = 0;
  c->traceTotal = 0;
}

int cardsim_get_output(cardsim_card* card, uint32_t channel, uint64_t now_ns, cardsim_output* out) {
  Card* c = FromHandle(card);
  if (!c || channel >= 6 || !out) return CARDSIM_EINVAL;
  cardsim::AdvanceTo(c, now_ns);
  cardsim::FillOutput(c, channel, out);
  return CARDSIM_OK;
}

void cardsim_get_state(cardsim_card* card, uint64_t now_ns, cardsim_state* st) {
  Card* c = FromHandle(card);
  if (!c || !st) return;
  cardsim::AdvanceTo(c, now_ns);
  st->now_ns = c->now;
  for (uint32_t chip = 0; chip < 4; ++chip) {
    for (uint32_t k = 0; k < 3; ++k) {
      const cardsim::Counter& x = c->ctr[chip][k];
      cardsim_counter_state& o = st->counters[chip][k];
      o.mode = x.mode;
      o.bcd = x.bcd;
      o.rw = x.rw;
      o.phase = x.phase;
      o.out = x.OutLevel() ? 1 : 0;
      o.gate = x.gate;
      o.latched = x.latched;
      o.null_count = x.nullCount;
      o.count_register = x.cr;
      o.count = x.CeRead();
      o.reserved = 0;
    }
  }
  for (uint32_t ch = 0; ch < 6; ++ch) {
    st->channel_mode[ch] = c->modeReg[ch];
    st->source_kind[ch] = c->in[ch].kind;
    st->input_pulses[ch] = c->in[ch].total;
    cardsim::FillOutput(c, ch, &st->outputs[ch]);
  }
  st->gen_enable = c->genEnable;
  st->irq_latched = c->irqLatched;
  st->dio_in[0] = c->dioIn[0];
  st->dio_in[1] = c->dioIn[1];
  st->dio_out[0] = c->dioOut[0];
  st->dio_out[1] = c->dioOut[1];
  st->irq_raised = c->irqRaised;
}

}  // extern "C"
