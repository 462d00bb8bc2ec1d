// The library's exports: each one hands its 32-bit argument slots to the
// operation on the process's one library. Where an operation takes a 16-bit
// argument only the low 16 bits of the slot count.
//
// On 32-bit Windows the functions are __stdcall and dispatch/qmr517.def gives
// the exact export names; on ELF builds everything else in the library is
// hidden and these are the visible names.
#include <cstdint>

#include "config_ui/config.h"
#include "counter/counter.h"
#include "device/device_ops.h"
#include "device/port_access.h"
#include "dio/dio.h"
#include "dispatch/dll_main.h"
#include "dispatch/driver_proc.h"
#include "dispatch/library.h"
#include "qmr517.h"

// C linkage keeps the names unmangled, so a host can look them up by their plain spelling. The
// wrappers sit in the global namespace, apart from their namesakes in qmr, which take the library
// as an extra first argument.
#define QMR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The static behind this is constructed once even when several threads make the first call
// together. After that, callers share the same object, and no lock is taken here.
qmr::Library& Lib() {
  return qmr::ProcessLibrary();
}
// Cuts without a range check, so an operation sees only the remainder: 0x10002 becomes 2, and a
// slot holding -1 becomes 65535.
uint16_t U16(uint32_t slot) {
  return static_cast<uint16_t>(slot);
}

}  // namespace

// The third argument is dropped, so a detach caused by process exit is handled like one caused by
// FreeLibrary. The 1 returned by DllMainNotify tells the loader that the attach succeeded.
QMR_EXPORT int QMR517_API DllMain(void* instance, uint32_t reason, void* /*reserved*/) {
  return qmr::DllMainNotify(Lib(), instance, reason);
}

// The two leading slots are unused but must stay: without them the function code, handle and block
// would be taken from the wrong positions, and under __stdcall the callee would pop the wrong
// number of bytes.
QMR_EXPORT uint32_t QMR517_API DriverProc(uint32_t /*first*/, uint32_t /*second*/,
                                          uint32_t function, uintptr_t handle,
                                          uintptr_t paramBlock) {
  return qmr::DriverProc(Lib(), function, handle, paramBlock);
}

QMR_EXPORT uint32_t QMR517_API DeviceOpen(uint32_t deviceNumber, uint32_t* handle) {
  return qmr::DeviceOpen(Lib(), deviceNumber, handle);
}

// Takes the address of the handle, unlike the other exports that work on an open device, which
// take its value.
QMR_EXPORT uint32_t QMR517_API DeviceClose(uint32_t* handle) {
  return qmr::DeviceClose(Lib(), handle);
}

// The size is cut to 16 bits, so a host passing 65536 reaches the operation with a size of 0.
QMR_EXPORT uint32_t QMR517_API DeviceGetFeatures(uint32_t handle, void* buffer, uint32_t size) {
  return qmr::DeviceGetFeatures(Lib(), handle, buffer, U16(size));
}

// The output is a 16-bit variable although the port is a byte wide, so the host must provide two
// bytes of storage.
QMR_EXPORT uint32_t QMR517_API DioReadPortByte(uint32_t handle, uint32_t port, uint16_t* value) {
  return qmr::DioReadPortByte(Lib(), handle, U16(port), value);
}

// Mask and value are cut to 16 bits, not 8: 0x1FF reaches the operation as 0x1FF, and any
// narrowing to a byte is left to it.
QMR_EXPORT uint32_t QMR517_API DioWritePortByte(uint32_t handle, uint32_t port, uint32_t mask,
                                                uint32_t value) {
  return qmr::DioWritePortByte(Lib(), handle, U16(port), U16(mask), U16(value));
}

QMR_EXPORT uint32_t QMR517_API DioReadBit(uint32_t handle, uint32_t port, uint32_t bit,
                                          uint16_t* state) {
  return qmr::DioReadBit(Lib(), handle, U16(port), U16(bit), state);
}

// The state is cut before it is tested, so 0x10000 arrives as 0 although the slot was nonzero.
QMR_EXPORT uint32_t QMR517_API DioWriteBit(uint32_t handle, uint32_t port, uint32_t bit,
                                           uint32_t state) {
  return qmr::DioWriteBit(Lib(), handle, U16(port), U16(bit), U16(state));
}

QMR_EXPORT uint32_t QMR517_API DioGetCurrentDOByte(uint32_t handle, uint32_t port,
                                                   uint16_t* value) {
  return qmr::DioGetCurrentDOByte(Lib(), handle, U16(port), value);
}

QMR_EXPORT uint32_t QMR517_API DioGetCurrentDOBit(uint32_t handle, uint32_t port, uint32_t bit,
                                                  uint16_t* state) {
  return qmr::DioGetCurrentDOBit(Lib(), handle, U16(port), U16(bit), state);
}

// A port of 0x10240 is addressed as 0x240. As with the digital output write, the value arrives
// with 16 bits, not 8.
QMR_EXPORT uint32_t QMR517_API WritePortByte(uint32_t handle, uint32_t port, uint32_t value) {
  return qmr::WritePortByte(Lib(), handle, U16(port), U16(value));
}

QMR_EXPORT uint32_t QMR517_API WritePortWord(uint32_t handle, uint32_t port, uint32_t value) {
  return qmr::WritePortWord(Lib(), handle, U16(port), U16(value));
}

QMR_EXPORT uint32_t QMR517_API ReadPortByte(uint32_t handle, uint32_t port, uint16_t* value) {
  return qmr::ReadPortByte(Lib(), handle, U16(port), value);
}

QMR_EXPORT uint32_t QMR517_API ReadPortWord(uint32_t handle, uint32_t port, uint16_t* value) {
  return qmr::ReadPortWord(Lib(), handle, U16(port), value);
}

QMR_EXPORT uint32_t QMR517_API CounterEventStart(uint32_t handle, uint32_t channel,
                                                 uint32_t reserved) {
  return qmr::CounterEventStart(Lib(), handle, U16(channel), U16(reserved));
}

// The two outputs differ in width, 16 bits for overflow and 32 for count, and their order matches
// the one used for the parameter block in DriverProc.
QMR_EXPORT uint32_t QMR517_API CounterEventRead(uint32_t handle, uint32_t channel,
                                                uint16_t* overflow, uint32_t* count) {
  return qmr::CounterEventRead(Lib(), handle, U16(channel), overflow, count);
}

QMR_EXPORT uint32_t QMR517_API CounterFreqStart(uint32_t handle, uint32_t channel,
                                                uint32_t reserved1, uint32_t reserved2) {
  return qmr::CounterFreqStart(Lib(), handle, U16(channel), U16(reserved1), U16(reserved2));
}

QMR_EXPORT uint32_t QMR517_API CounterFreqRead(uint32_t handle, uint32_t channel,
                                               float* frequency) {
  return qmr::CounterFreqRead(Lib(), handle, U16(channel), frequency);
}

// The floats are passed as single precision, one 4-byte slot each on 32-bit x86. A caller that
// promotes them to double would shift every later argument.
QMR_EXPORT uint32_t QMR517_API CounterPulseStart(uint32_t handle, uint32_t channel, float period,
                                                 float pulseWidth, uint32_t reserved) {
  return qmr::CounterPulseStart(Lib(), handle, U16(channel), period, pulseWidth, U16(reserved));
}

QMR_EXPORT uint32_t QMR517_API CounterReset(uint32_t handle, uint32_t channel) {
  return qmr::CounterReset(Lib(), handle, U16(channel));
}

// The count also loses its upper half: 70000 arrives as 4464, and 65536 as 0.
QMR_EXPORT uint32_t QMR517_API EnableEvent(uint32_t handle, uint32_t eventType, uint32_t enable,
                                           uint32_t count) {
  return qmr::EnableEvent(Lib(), handle, U16(eventType), U16(enable), U16(count));
}

// The timeout keeps all 32 bits. Passing it through U16 like the neighbouring arguments would turn
// 0xFFFFFFFF into 65535.
QMR_EXPORT uint32_t QMR517_API CheckEvent(uint32_t handle, uint16_t* signalled, uint32_t timeout) {
  return qmr::CheckEvent(Lib(), handle, signalled, timeout);
}

// The two reserved arguments are not treated alike: the first goes through with 32 bits, the
// second with 16. Keep the difference, since it decides what the operation receives.
QMR_EXPORT uint32_t QMR517_API CounterPWMSetting(uint32_t handle, uint32_t channel, float period,
                                                 float highTime, uint32_t reserved1,
                                                 uint32_t reserved2) {
  return qmr::CounterPWMSetting(Lib(), handle, U16(channel), period, highTime, reserved1,
                                U16(reserved2));
}

QMR_EXPORT uint32_t QMR517_API CounterPWMEnable(uint32_t handle, uint32_t channel) {
  return qmr::CounterPWMEnable(Lib(), handle, U16(channel));
}

// Here the host chooses the mode and gives the frequency directly, whereas DriverProc derives the
// frequency from a divisor and fixes the mode at 3.
QMR_EXPORT uint32_t QMR517_API FreqOutStart(uint32_t handle, uint32_t channel, float frequency,
                                            uint32_t mode) {
  return qmr::FreqOutStart(Lib(), handle, U16(channel), frequency, U16(mode));
}

QMR_EXPORT uint32_t QMR517_API FreqOutReset(uint32_t handle, uint32_t channel) {
  return qmr::FreqOutReset(Lib(), handle, U16(channel));
}

// The filter frequency stays 32 bits wide because stored filter values use 20 bits; cutting it to
// 16 would turn 100000 into 34464.
QMR_EXPORT uint32_t QMR517_API CounterConfig(uint32_t handle, uint32_t channel, uint32_t edge,
                                             uint32_t filterSwitch, uint32_t filterFrequency) {
  return qmr::CounterConfig(Lib(), handle, U16(channel), U16(edge), U16(filterSwitch),
                            filterFrequency);
}

// Works from a device number instead of an open handle, and both the number and the result are
// signed, unlike in DeviceOpen.
QMR_EXPORT int32_t QMR517_API DeviceConfig(int32_t deviceNumber, uint32_t boardId,
                                           void* parentWindow) {
  return qmr::DeviceConfig(Lib(), deviceNumber, boardId, parentWindow);
}

// The message parameters and the result are pointer-sized, as Windows dialog procedures require,
// because they can carry handles or addresses. Narrowing them would lose the upper half on 64-bit
// builds.
QMR_EXPORT intptr_t QMR517_API ConfigDlgProc517(void* dialog, uint32_t message, uintptr_t wParam,
                                                intptr_t lParam) {
  return qmr::ConfigDialogProc(Lib(), dialog, message, wParam, lParam);
}

QMR_EXPORT intptr_t QMR517_API AboutProc(void* dialog, uint32_t message, uintptr_t wParam,
                                         intptr_t lParam) {
  return qmr::AboutDialogProc(Lib(), dialog, message, wParam, lParam);
}
