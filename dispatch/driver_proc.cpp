// DriverProc: the function-code table and the decoding of each parameter block.
//
// Fields are read with memcpy at the offsets of the blocks in qmr517.h, so an
// unaligned block is fine. On 32-bit x86 those offsets are the documented
// ones; on 64-bit builds pointers in a block take their natural width.
#include "dispatch/driver_proc.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

#include "counter/counter.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/result_codes.h"
#include "qmr517.h"

namespace qmr {
namespace {

// The highest code served; anything above is refused before the table.
constexpr uint16_t kHighestCode = 105;

// Returns a copy of one field. The block argument must be the address of readable memory reaching
// at least offset plus sizeof(T) bytes, because nothing is checked here. When T is a pointer type,
// the copy is the host's own output address, which the operation then receives as it stands.
template <typename T>
T ReadAt(uintptr_t block, size_t offset) {
  T value;
  // The byte count comes from T, so a two-byte field copies two bytes and leaves its neighbours
  // out. A wrong member type in the block struct would therefore change both the width read and
  // the offsets after it.
  std::memcpy(&value, reinterpret_cast<const unsigned char*>(block) + offset, sizeof value);
  return value;
}

// Field `member` of the block of type `Block` at address `block`.
#define QMR_FIELD(Block, member) ReadAt<decltype(Block::member)>(block, offsetof(Block, member))

// Frequency of code 104: 10 MHz over the divisor word, in double precision,
// rounded to single. A divisor of 0 gives infinity.
float DivisorFrequency(uint16_t divisor) {
  // Division by zero is undefined in C++ even for floating point, so infinity is returned
  // explicitly instead of being left to the division below.
  if (divisor == 0) return std::numeric_limits<float>::infinity();
  // A divisor of 1000 gives 10000.0; 3 gives 3333333.25, the nearest single to 3333333.33; the
  // largest word, 65535, gives about 152.59.
  return static_cast<float>(10'000'000.0 / static_cast<double>(static_cast<uint32_t>(divisor)));
}

}  // namespace

// The meaning of the last two arguments depends on the code. The handle argument is a device
// number for open, the address of the host's handle variable for close, and a handle for the rest.
// The block argument is an output address for open, a channel number for the two resets and PWM
// enable, unused for close, and otherwise the address of a parameter block.
uint32_t DriverProc(Library& lib, uint32_t function, uintptr_t handleArg, uintptr_t block) {
  // The upper half is dropped before the range check, so 0x10005 is looked up as 5 rather than
  // refused.
  const uint16_t code = static_cast<uint16_t>(function);
  if (code > kHighestCode) return ErrUnknownFunction;
  // Handles are 32-bit values even where uintptr_t is 64 bits wide. Close must not use h, since it
  // needs the whole address.
  const uint32_t h = static_cast<uint32_t>(handleArg);

  switch (code) {
    // No block is read here: h carries the device number, and the block argument is itself the
    // address passed on for the new handle.
    case QMR517_FN_DEVICE_OPEN:
      return DeviceOpen(lib, h, reinterpret_cast<uint32_t*>(block));
    // Close gets the address of the handle, not its value, so the argument is converted at full
    // width.
    case QMR517_FN_DEVICE_CLOSE:
      return DeviceClose(lib, reinterpret_cast<uint32_t*>(handleArg));
    case QMR517_FN_DEVICE_GET_FEATURES:
      return DeviceGetFeatures(lib, h, QMR_FIELD(Qmr517GetFeaturesBlock, features),
                               QMR_FIELD(Qmr517GetFeaturesBlock, size));

    case QMR517_FN_DIO_READ_PORT_BYTE:
      return DioReadPortByte(lib, h, QMR_FIELD(Qmr517DioPortOutBlock, port),
                             QMR_FIELD(Qmr517DioPortOutBlock, value));
    case QMR517_FN_DIO_WRITE_PORT_BYTE:
      return DioWritePortByte(lib, h, QMR_FIELD(Qmr517DioWritePortBlock, port),
                              QMR_FIELD(Qmr517DioWritePortBlock, mask),
                              QMR_FIELD(Qmr517DioWritePortBlock, value));
    case QMR517_FN_DIO_READ_BIT:
      return DioReadBit(lib, h, QMR_FIELD(Qmr517DioBitOutBlock, port),
                        QMR_FIELD(Qmr517DioBitOutBlock, bit),
                        QMR_FIELD(Qmr517DioBitOutBlock, state));
    case QMR517_FN_DIO_WRITE_BIT:
      return DioWriteBit(lib, h, QMR_FIELD(Qmr517DioWriteBitBlock, port),
                         QMR_FIELD(Qmr517DioWriteBitBlock, bit),
                         QMR_FIELD(Qmr517DioWriteBitBlock, state));
    // Reuses the block layout of the port read above; only the operation called differs. A change
    // to that struct affects both codes.
    case QMR517_FN_DIO_GET_CURRENT_DO_BYTE:
      return DioGetCurrentDOByte(lib, h, QMR_FIELD(Qmr517DioPortOutBlock, port),
                                 QMR_FIELD(Qmr517DioPortOutBlock, value));
    case QMR517_FN_DIO_GET_CURRENT_DO_BIT:
      return DioGetCurrentDOBit(lib, h, QMR_FIELD(Qmr517DioBitOutBlock, port),
                                QMR_FIELD(Qmr517DioBitOutBlock, bit),
                                QMR_FIELD(Qmr517DioBitOutBlock, state));

    // Byte and word writes share one block type, as do the two reads below. The access width
    // follows from the function called, not from anything in the block.
    case QMR517_FN_WRITE_PORT_BYTE:
      return WritePortByte(lib, h, QMR_FIELD(Qmr517PortWriteBlock, port),
                           QMR_FIELD(Qmr517PortWriteBlock, value));
    case QMR517_FN_WRITE_PORT_WORD:
      return WritePortWord(lib, h, QMR_FIELD(Qmr517PortWriteBlock, port),
                           QMR_FIELD(Qmr517PortWriteBlock, value));
    case QMR517_FN_READ_PORT_BYTE:
      return ReadPortByte(lib, h, QMR_FIELD(Qmr517PortReadBlock, port),
                          QMR_FIELD(Qmr517PortReadBlock, value));
    case QMR517_FN_READ_PORT_WORD:
      return ReadPortWord(lib, h, QMR_FIELD(Qmr517PortReadBlock, port),
                          QMR_FIELD(Qmr517PortReadBlock, value));

    case QMR517_FN_COUNTER_EVENT_START:
      return CounterEventStart(lib, h, QMR_FIELD(Qmr517EventStartBlock, channel),
                               QMR_FIELD(Qmr517EventStartBlock, reserved));
    case QMR517_FN_COUNTER_EVENT_READ:
      return CounterEventRead(lib, h, QMR_FIELD(Qmr517EventReadBlock, channel),
                              QMR_FIELD(Qmr517EventReadBlock, overflow),
                              QMR_FIELD(Qmr517EventReadBlock, count));
    case QMR517_FN_COUNTER_FREQ_START:
      return CounterFreqStart(lib, h, QMR_FIELD(Qmr517FreqStartBlock, channel),
                              QMR_FIELD(Qmr517FreqStartBlock, reserved1),
                              QMR_FIELD(Qmr517FreqStartBlock, reserved2));
    case QMR517_FN_COUNTER_FREQ_READ:
      return CounterFreqRead(lib, h, QMR_FIELD(Qmr517FreqReadBlock, channel),
                             QMR_FIELD(Qmr517FreqReadBlock, frequency));
    case QMR517_FN_COUNTER_PULSE_START:
      return CounterPulseStart(lib, h, QMR_FIELD(Qmr517PulseStartBlock, channel),
                               QMR_FIELD(Qmr517PulseStartBlock, period),
                               QMR_FIELD(Qmr517PulseStartBlock, pulseWidth),
                               QMR_FIELD(Qmr517PulseStartBlock, reserved));
    // The channel travels by value in the block argument, so no memory is read; 0x10002 arrives as
    // channel 2. Codes for PWM enable and frequency output reset work the same way.
    case QMR517_FN_COUNTER_RESET:
      return CounterReset(lib, h, static_cast<uint16_t>(block));

    case QMR517_FN_ENABLE_EVENT:
      return EnableEvent(lib, h, QMR_FIELD(Qmr517EnableEventBlock, eventType),
                         QMR_FIELD(Qmr517EnableEventBlock, enable),
                         QMR_FIELD(Qmr517EnableEventBlock, count));
    case QMR517_FN_CHECK_EVENT:
      return CheckEvent(lib, h, QMR_FIELD(Qmr517CheckEventBlock, signalled),
                        QMR_FIELD(Qmr517CheckEventBlock, timeout));

    case QMR517_FN_COUNTER_PWM_SETTING:
      return CounterPWMSetting(
          lib, h, QMR_FIELD(Qmr517PwmSettingBlock, channel),
          QMR_FIELD(Qmr517PwmSettingBlock, period), QMR_FIELD(Qmr517PwmSettingBlock, highTime),
          QMR_FIELD(Qmr517PwmSettingBlock, reserved1), QMR_FIELD(Qmr517PwmSettingBlock, reserved2));
    case QMR517_FN_COUNTER_PWM_ENABLE:
      return CounterPWMEnable(lib, h, static_cast<uint16_t>(block));

    // The block holds a divisor where the FreqOutStart export takes a frequency, so it is
    // converted first: a divisor of 1000 starts the output as FreqOutStart with 10000.0 and mode 3
    // would. A divisor of 0 passes infinity on to the operation.
    case QMR517_FN_FREQ_OUT_START_DIVISOR:
      return FreqOutStart(lib, h, QMR_FIELD(Qmr517FreqOutDivisorBlock, channel),
                          DivisorFrequency(QMR_FIELD(Qmr517FreqOutDivisorBlock, divisor)),
                          3 /* square wave */);
    case QMR517_FN_FREQ_OUT_RESET:
      return FreqOutReset(lib, h, static_cast<uint16_t>(block));

    // Catches the gaps in the table up to 105 with the same result as codes above it.
    // CounterConfig and DeviceConfig have no case here; they are reached through their own
    // exports.
    default:
      return ErrUnknownFunction;
  }
}

#undef QMR_FIELD

}  // namespace qmr
