/*
 * Turns request codes with packed byte buffers into accesses on a simulated card, and reports the
 * interrupts that card latches. DeviceControl checks the buffers, serves port and event requests
 * itself and passes other codes to Control, which works on the card's sources, inputs, outputs,
 * trace and state. These paths, the plain port methods and TakeEvent share one card and one
 * armed-event record, so a request through one is visible to the others. Init has to run before
 * them, because it creates the card they use.
 */
#include "qmrio/driver_core.h"

namespace qmrio {

namespace {

// Built from single bytes, so neither host byte order nor the alignment of p matters: 34 12 00 00
// gives 0x1234. Widening before the shift keeps a top byte of 0x80 or more out of the sign bit of
// int.
uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) {
  return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) {
  Put32(p, static_cast<uint32_t>(v));
  Put32(p + 4, static_cast<uint32_t>(v >> 32));
}
void Zero(uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) p[i] = 0;
}

// A buffer is as the request expects: exactly `want` bytes, and present when
// `want` is not 0 (a null buffer of size 0 is no buffer).
bool Sized(const void* buf, uint32_t size, uint32_t want) {
  return size == want && (want == 0 || buf != nullptr);
}

// Writes field by field instead of copying the struct, so its padding and layout do not reach the
// caller.
void PutOutput(uint8_t* o, const cardsim_output& x) {
  o[0] = x.level;
  o[1] = x.periodic;
  Zero(o + 2, 6);
  Put64(o + 8, x.period_ns);
  Put64(o + 16, x.high_ns);
}

}  // namespace

void DriverCore::Init() {
  // The card lives inside memory_, so card_ points into this object. A bytewise copy of a
  // DriverCore would go on using the original's card.
  card_ = cardsim_create(memory_, sizeof(memory_), kTraceCapacity);
  armed_ = false;
  irq_ = 0;
  count_ = 0;
  for (char16_t& u : name_) u = 0;
}

uint32_t DriverCore::ReadByte(uint32_t offset, uint64_t nowNs, uint8_t* value) {
  if (offset >= kCardPorts) return kResultInvalidParameter;
  const uint8_t v = cardsim_read(card_, offset, nowNs);
  // A null value only drops the result; the card has been accessed by now.
  if (value) *value = v;
  return kResultSuccess;
}

uint32_t DriverCore::ReadWord(uint32_t offset, uint64_t nowNs, uint16_t* value) {
  // The last valid word offset is 30, covering ports 30 and 31. Comparing with kCardPorts - 1 also
  // avoids computing offset + 1, which would wrap to 0 for 0xFFFFFFFF.
  if (offset >= kCardPorts - 1) return kResultInvalidParameter;
  // Two statements fix the low-then-high order; within one expression the compiler could make the
  // two reads in either order.
  const uint8_t lo = cardsim_read(card_, offset, nowNs);
  const uint8_t hi = cardsim_read(card_, offset + 1, nowNs);
  if (value) *value = static_cast<uint16_t>(lo | (hi << 8));
  return kResultSuccess;
}

uint32_t DriverCore::WriteByte(uint32_t offset, uint8_t value, uint64_t nowNs) {
  if (offset >= kCardPorts) return kResultInvalidParameter;
  cardsim_write(card_, offset, value, nowNs);
  return kResultSuccess;
}

uint32_t DriverCore::WriteWord(uint32_t offset, uint16_t value, uint64_t nowNs) {
  if (offset >= kCardPorts - 1) return kResultInvalidParameter;
  // The casts split the word: 0x1234 at offset 4 writes 0x34 to port 4, then 0x12 to port 5.
  cardsim_write(card_, offset, static_cast<uint8_t>(value), nowNs);
  cardsim_write(card_, offset + 1, static_cast<uint8_t>(value >> 8), nowNs);
  return kResultSuccess;
}

bool DriverCore::TakeEvent(uint64_t nowNs, char16_t* name) {
  // While disarmed this returns before asking the card, and a latched interrupt stays latched.
  if (!armed_ || !cardsim_irq_pending(card_, nowNs)) return false;
  // Acknowledging here makes each latched interrupt count once; the next call returns false unless
  // the card has latched again.
  cardsim_irq_ack(card_);
  if (name) {
    // The whole array is copied however short the name is, so the caller's buffer needs room for
    // kEventNameUnits units.
    for (uint32_t i = 0; i < kEventNameUnits; ++i) name[i] = name_[i];
  }
  return true;
}

uint32_t DriverCore::DeviceControl(uint32_t code, const void* inV, uint32_t inSize, void* outV,
                                   uint32_t outSize, uint32_t* returned, uint64_t nowNs) {
  const uint8_t* in = static_cast<const uint8_t*>(inV);
  uint8_t* out = static_cast<uint8_t*>(outV);
  uint32_t got = 0;
  uint32_t result;
  // Runs before the code is looked at, so an unknown code with a null buffer of non-zero size
  // gives kResultBadLength, not kResultInvalidFunction.
  if ((inSize && !in) || (outSize && !out)) {
    result = kResultBadLength;
  } else {
    switch (code) {
      case kReadByteRequest: {
        if (!Sized(in, inSize, 4) || !Sized(out, outSize, 1)) {
          result = kResultBadLength;
          break;
        }
        uint8_t v;
        result = ReadByte(Get32(in), nowNs, &v);
        if (result == kResultSuccess) {
          out[0] = v;
          got = 1;
        }
        break;
      }
      case kReadWordRequest: {
        if (!Sized(in, inSize, 4) || !Sized(out, outSize, 2)) {
          result = kResultBadLength;
          break;
        }
        uint16_t v;
        result = ReadWord(Get32(in), nowNs, &v);
        if (result == kResultSuccess) {
          out[0] = static_cast<uint8_t>(v);
          out[1] = static_cast<uint8_t>(v >> 8);
          got = 2;
        }
        break;
      }
      case kWriteByteRequest:
        result = (!Sized(in, inSize, 5) || outSize != 0) ? kResultBadLength
                                                         : WriteByte(Get32(in), in[4], nowNs);
        break;
      case kWriteWordRequest:
        result = (!Sized(in, inSize, 6) || outSize != 0)
                     ? kResultBadLength
                     : WriteWord(Get32(in), static_cast<uint16_t>(in[4] | (in[5] << 8)), nowNs);
        break;
      case kEnableEventRequest: {
        if (!Sized(in, inSize, kEnableEventInputSize) || outSize != 0) {
          result = kResultBadLength;
          break;
        }
        // Keeps this value only if no NUL is found, which marks the name as unterminated.
        uint32_t len = kEventNameUnits;
        for (uint32_t i = 0; i < kEventNameUnits; ++i) {
          // Both bytes must be 0 to end the name: "A" is 41 00, and its zero high byte alone does
          // not count. The last unit, i = 29, uses bytes 70 and 71, the end of the 72-byte input.
          if (in[12 + 2 * i] == 0 && in[13 + 2 * i] == 0) {
            len = i;
            break;
          }
        }
        // No member has been changed yet, so a rejected name leaves an event armed earlier intact.
        if (len == kEventNameUnits) {
          result = kResultInvalidParameter;
          break;
        }
        for (uint32_t i = 0; i < kEventNameUnits; ++i) {
          // Units from the NUL on are stored as 0, so nothing of a longer previous name survives.
          name_[i] = i < len ? static_cast<char16_t>(in[12 + 2 * i] | (in[13 + 2 * i] << 8)) : 0;
        }
        irq_ = Get32(in + 4);
        count_ = Get32(in + 8);
        armed_ = true;
        // The card is brought up to nowNs before the acknowledge, so interrupts due earlier are
        // latched and then dropped. In the reverse order they could surface later as events.
        cardsim_advance(card_, nowNs);
        cardsim_irq_ack(card_);  // only interrupts raised while armed signal
        result = kResultSuccess;
        break;
      }
      case kDisableEventRequest:
        if (inSize != 0 || outSize != 0) {
          result = kResultBadLength;
          break;
        }
        // irq_ and count_ are left alone, so kEventStatusControl still reports their last values
        // after disarming.
        armed_ = false;
        for (char16_t& u : name_) u = 0;
        result = kResultSuccess;
        break;
      default:
        result = Control(code, in, inSize, out, outSize, &got, nowNs);
        break;
    }
  }
  if (result != kResultSuccess) got = 0;
  if (returned) *returned = got;
  return result;
}

uint32_t DriverCore::Control(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
                             uint32_t outSize, uint32_t* got, uint64_t nowNs) {
  switch (code) {
    case kAttachSourceControl: {
      if (!Sized(in, inSize, 24) || outSize != 0) return kResultBadLength;
      // Each kind uses only some of these fields: b matters to the square source and pulses to the
      // burst. Unused fields are ignored, not rejected.
      const uint32_t ch = Get32(in), kind = Get32(in + 4), a = Get32(in + 8), b = Get32(in + 12);
      const uint64_t pulses = Get64(in + 16);
      int r;
      switch (kind) {
        case CARDSIM_SOURCE_CONSTANT:
          r = cardsim_source_constant(card_, ch, a, nowNs);
          break;
        case CARDSIM_SOURCE_SQUARE:
          r = cardsim_source_square(card_, ch, a, b, nowNs);
          break;
        case CARDSIM_SOURCE_BURST:
          r = cardsim_source_burst(card_, ch, a, pulses, nowNs);
          break;
        case CARDSIM_SOURCE_LOOPBACK:
          r = cardsim_source_loopback(card_, ch, a, nowNs);
          break;
        default:
          r = CARDSIM_EINVAL;
          break;
      }
      return r == CARDSIM_OK ? kResultSuccess : kResultInvalidParameter;
    }
    case kSetInputsControl: {
      if (!Sized(in, inSize, 8) || outSize != 0) return kResultBadLength;
      const uint32_t port = Get32(in), value = Get32(in + 4);
      // Tested before the narrowing cast, which would turn 0x100 into 0 and let it through.
      if (value > 0xFF) return kResultInvalidParameter;
      return cardsim_set_inputs(card_, port, static_cast<uint8_t>(value), nowNs) == CARDSIM_OK
                 ? kResultSuccess
                 : kResultInvalidParameter;
    }
    case kGetOutputsControl:
      if (inSize != 0 || !Sized(out, outSize, 2)) return kResultBadLength;
      // cardsim_get_outputs takes no time, so the card is advanced first for the latches to
      // reflect nowNs.
      cardsim_advance(card_, nowNs);
      out[0] = cardsim_get_outputs(card_, 0);
      out[1] = cardsim_get_outputs(card_, 1);
      *got = 2;
      return kResultSuccess;
    case kRaiseInterruptControl:
      if (inSize != 0 || outSize != 0) return kResultBadLength;
      cardsim_irq_raise(card_, nowNs);
      return kResultSuccess;
    case kInterruptSourceControl:
      if (!Sized(in, inSize, 16) || outSize != 0) return kResultBadLength;
      return cardsim_irq_source(card_, Get32(in), Get32(in + 4), Get32(in + 8), Get32(in + 12),
                                nowNs) == CARDSIM_OK
                 ? kResultSuccess
                 : kResultInvalidParameter;
    case kChannelOutputControl: {
      if (!Sized(in, inSize, 4) || !Sized(out, outSize, 24)) return kResultBadLength;
      cardsim_output o;
      if (cardsim_get_output(card_, Get32(in), nowNs, &o) != CARDSIM_OK)
        return kResultInvalidParameter;
      PutOutput(out, o);
      *got = 24;
      return kResultSuccess;
    }
    case kReadTraceControl: {
      if (!Sized(in, inSize, 4)) return kResultBadLength;
      // The 16 bytes are the reply header. This check also keeps the subtraction for room below
      // from wrapping.
      if (outSize < 16 || !out) return kResultInsufficientBuffer;
      cardsim_advance(card_, nowNs);
      // Read before any output is written, because a buffered Windows request uses one system
      // buffer for input and output.
      const uint32_t first = Get32(in);
      const uint32_t held = cardsim_trace_count(card_);
      // Only whole entries count: an outSize of 60 leaves 44 bytes, room for 2 entries, and the
      // last 12 bytes stay untouched.
      const uint32_t room = (outSize - 16) / 16;
      uint32_t n = 0;
      // With 100 entries held, first 98 and room 5, this copies entries 98 and 99, so n is 2 and
      // 48 bytes are returned. A first index at or past held is no error: the reply is the header
      // alone.
      for (uint32_t i = first; i < held && n < room; ++i, ++n) {
        cardsim_access a;
        cardsim_trace_get(card_, i, &a);
        uint8_t* e = out + 16 + 16 * n;
        Put64(e, a.time_ns);
        e[8] = a.offset;
        e[9] = a.value;
        e[10] = a.write;
        Zero(e + 11, 5);
      }
      Put32(out, held);
      Put32(out + 4, n);
      Put64(out + 8, cardsim_trace_total(card_));
      *got = 16 + 16 * n;
      return kResultSuccess;
    }
    case kClearTraceControl:
      if (inSize != 0 || outSize != 0) return kResultBadLength;
      cardsim_trace_clear(card_);
      return kResultSuccess;
    case kGetStateControl:
      if (inSize != 0) return kResultBadLength;
      // The reply is written through a cardsim_state pointer, so out must be aligned for that
      // struct and the caller must share its layout.
      if (outSize != sizeof(cardsim_state) || !out) return kResultBadLength;
      cardsim_get_state(card_, nowNs, reinterpret_cast<cardsim_state*>(out));
      *got = sizeof(cardsim_state);
      return kResultSuccess;
    case kEventStatusControl:
      if (inSize != 0 || !Sized(out, outSize, 16)) return kResultBadLength;
      Put32(out, armed_ ? 1 : 0);
      Put32(out + 4, irq_);
      Put32(out + 8, count_);
      // Only looks at the latch, armed or not; unlike TakeEvent it does not acknowledge, so
      // polling the status consumes no event.
      Put32(out + 12, static_cast<uint32_t>(cardsim_irq_pending(card_, nowNs)));
      *got = 16;
      return kResultSuccess;
    case kAckInterruptControl:
      if (inSize != 0 || outSize != 0) return kResultBadLength;
      // Advancing first lets the acknowledge also clear an interrupt that falls due by nowNs.
      cardsim_advance(card_, nowNs);
      cardsim_irq_ack(card_);
      return kResultSuccess;
    default:
      return kResultInvalidFunction;
  }
}

}  // namespace qmrio
