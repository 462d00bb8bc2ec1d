// The port I/O driver's request handling for one device over one simulated
// card: the part of qmrio.sys that does not depend on the kernel. The Windows
// driver and the Linux sim backend both serve their devices through it.
//
// Freestanding: no OS call, no allocation, no exception, no static state. A
// DriverCore is a plain block of memory (about 80 KB with its card); its host
// places it anywhere (zeroed or not) and calls Init() before anything else.
// Calls on one DriverCore are serialised by its host. Time is the host's, in
// nanoseconds, and never runs backwards (see cardsim/cardsim.h).
//
// Requests (device type 0x9C40, buffered; buffers packed, little-endian):
//
//   ReadByteRequest    0x9C406400  in 4: u32 offset           out 1: u8
//   ReadWordRequest    0x9C406404  in 4: u32 offset           out 2: u16
//   WriteByteRequest   0x9C40A428  in 5: u32 offset, u8       out 0
//   WriteWordRequest   0x9C40A42C  in 6: u32 offset, u16      out 0
//   EnableEventRequest 0x9C40243C  in 72 (below)              out 0
//   DisableEventRequest 0x9C402440 in 0                       out 0
//
// Offsets are relative to the card's base address; the card decodes 32 ports
// (0..31). A word access covers two byte ports, as a 16-bit IN/OUT on the
// card's 8-bit bus does: the low byte at the offset, the high byte at
// offset + 1, low byte first in both directions, both at the same instant.
//
// EnableEventRequest input: +0 u32 ignored, +4 u32 IRQ level, +8 u32 count,
// +12 the event name in UTF-16LE, NUL-terminated within its 30 code units
// (bytes after the NUL are ignored). The IRQ level and the count are kept and
// reported by EventStatusControl; the card has one interrupt line whatever
// level is named. Arming discards an interrupt latched before it, so only
// interrupts raised while armed signal the event. Arming while armed replaces
// the name. DisableEventRequest disarms (also when not armed).
//
// Results are Windows system error codes, 0 for success:
//   87  ERROR_INVALID_PARAMETER  offset outside 0..31 (a word at 31 included),
//                                an event name without NUL, a bad argument
//                                of a control request
//   24  ERROR_BAD_LENGTH         an input or output buffer of the wrong size
//                                (or a null buffer with a non-zero size)
//   1   ERROR_INVALID_FUNCTION   an unknown request code
//   122 ERROR_INSUFFICIENT_BUFFER output too small for a control request
// A failed request changes nothing and returns no bytes.
//
// Control requests, for tests and the test panel (functions 0xA00 and up on
// the same device type, any access, buffered; the library never sends them):
//
//   AttachSourceControl   0x9C402800 in 24: u32 channel, u32 kind
//                         (CARDSIM_SOURCE_*), u32 a, u32 b, u64 pulses.
//                         constant: a = level; square: a = Hz, b = duty ppm;
//                         burst: a = Hz, pulses; loopback: a = from channel.
//   SetInputsControl      0x9C402804 in 8: u32 port, u32 value (low 8 bits)
//   GetOutputsControl     0x9C402808 out 2: u8 port 0 latch, u8 port 1 latch
//   RaiseInterruptControl 0x9C40280C no buffers
//   InterruptSourceControl 0x9C402810 in 16: u32 kind, u32 a, u32 b, u32 edge
//                         (as cardsim_irq_source)
//   ChannelOutputControl  0x9C402814 in 4: u32 channel; out 24: u8 level,
//                         u8 periodic, 6 zero bytes, u64 period ns, u64 high ns
//   ReadTraceControl      0x9C402818 in 4: u32 first index; out at least 16:
//                         u32 entries held, u32 entries returned, u64 total
//                         accesses, then 16 bytes per entry from the first
//                         index as many as fit: u64 time ns, u8 offset,
//                         u8 value, u8 write (1) or read (0), 5 zero bytes
//   ClearTraceControl     0x9C40281C no buffers
//   GetStateControl       0x9C402820 out sizeof(cardsim_state): the state
//                         record of cardsim/cardsim.h as this build lays it out
//   EventStatusControl    0x9C402824 out 16: u32 armed, u32 IRQ level,
//                         u32 count, u32 interrupt latched
//   AckInterruptControl   0x9C402828 no buffers: clears the card's latch
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "cardsim/cardsim.h"

namespace qmrio {

constexpr uint32_t kReadByteRequest = 0x9C406400u;
constexpr uint32_t kReadWordRequest = 0x9C406404u;
constexpr uint32_t kWriteByteRequest = 0x9C40A428u;
constexpr uint32_t kWriteWordRequest = 0x9C40A42Cu;
constexpr uint32_t kEnableEventRequest = 0x9C40243Cu;
constexpr uint32_t kDisableEventRequest = 0x9C402440u;

constexpr uint32_t kAttachSourceControl = 0x9C402800u;
constexpr uint32_t kSetInputsControl = 0x9C402804u;
constexpr uint32_t kGetOutputsControl = 0x9C402808u;
constexpr uint32_t kRaiseInterruptControl = 0x9C40280Cu;
constexpr uint32_t kInterruptSourceControl = 0x9C402810u;
constexpr uint32_t kChannelOutputControl = 0x9C402814u;
constexpr uint32_t kReadTraceControl = 0x9C402818u;
constexpr uint32_t kClearTraceControl = 0x9C40281Cu;
constexpr uint32_t kGetStateControl = 0x9C402820u;
constexpr uint32_t kEventStatusControl = 0x9C402824u;
constexpr uint32_t kAckInterruptControl = 0x9C402828u;

// Results (Windows system error codes).
constexpr uint32_t kResultSuccess = 0;
constexpr uint32_t kResultInvalidFunction = 1;       // ERROR_INVALID_FUNCTION
constexpr uint32_t kResultBadLength = 24;            // ERROR_BAD_LENGTH
constexpr uint32_t kResultInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
constexpr uint32_t kResultInsufficientBuffer = 122;  // ERROR_INSUFFICIENT_BUFFER

constexpr uint32_t kEnableEventInputSize = 72;
constexpr uint32_t kEventNameUnits = 30;  // UTF-16 code units, NUL included
constexpr uint32_t kCardPorts = 32;
constexpr uint32_t kTraceCapacity = 4096;

class DriverCore {
 public:
  // Builds the card in power-on state at time 0 and disarms the event.
  void Init();

  // Serves one request at time nowNs. `returned` (may be null) receives the
  // output byte count, 0 on failure. Returns a result code (above).
  uint32_t DeviceControl(uint32_t code, const void* in, uint32_t inSize, void* out,
                         uint32_t outSize, uint32_t* returned, uint64_t nowNs);

  // --- The interrupt event ---------------------------------------------------
  // True when an event is armed and the card's interrupt is latched at nowNs:
  // the interrupt is then acknowledged and the armed name (NUL-terminated,
  // at most kEventNameUnits units) copied to `name` (may be null). The host
  // signals the named event when this returns true.
  bool TakeEvent(uint64_t nowNs, char16_t* name);
  bool EventArmed() const { return armed_; }
  // The armed name, NUL-terminated (empty while disarmed).
  const char16_t* EventName() const { return name_; }
  uint32_t EventIrq() const { return irq_; }
  uint32_t EventCount() const { return count_; }

  // --- Plain port access (the same rules as the requests) ---------------------
  // Results as DeviceControl's.
  uint32_t ReadByte(uint32_t offset, uint64_t nowNs, uint8_t* value);
  uint32_t ReadWord(uint32_t offset, uint64_t nowNs, uint16_t* value);
  uint32_t WriteByte(uint32_t offset, uint8_t value, uint64_t nowNs);
  uint32_t WriteWord(uint32_t offset, uint16_t value, uint64_t nowNs);

  // --- Control, for tests and the panel: the card itself ------------------------
  // Everything of cardsim/cardsim.h (sources, inputs, outputs, interrupt,
  // trace, state) is reached through the card.
  cardsim_card* Card() { return card_; }

 private:
  uint32_t Control(uint32_t code, const uint8_t* in, uint32_t inSize, uint8_t* out,
                   uint32_t outSize, uint32_t* returned, uint64_t nowNs);

  alignas(8) unsigned char memory_[CARDSIM_MEMORY_SIZE(kTraceCapacity)];
  cardsim_card* card_;
  bool armed_;
  uint32_t irq_;
  uint32_t count_;
  char16_t name_[kEventNameUnits];
};

}  // namespace qmrio
