/* qmr517: driver library of the TRX-517 six-channel counter/timer card.
 *
 * The C interface for hosts: the exports, the DriverProc function codes, one
 * struct per parameter block and the result codes. On 32-bit x86 every export
 * is __stdcall and every parameter block has the exact byte layout that
 * DriverProc reads (checked below); on 64-bit builds pointers take their
 * natural width. A driver handle is an opaque non-zero 32-bit value.
 */
#ifndef QMR517_H
#define QMR517_H

#include <stdint.h>

#if defined(__i386__) || defined(_M_IX86)
/* On 32-bit x86 the callee removes the arguments from the stack, so a host that declares an export
   with another convention or argument count returns with a wrong stack pointer. */
#define QMR517_API __attribute__((stdcall))
#else
#define QMR517_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Function codes of DriverProc ------------------------------------------ */
enum Qmr517FunctionCode {
  /* Uses no block struct: the handle argument carries the device number and the block argument
     points to a uint32_t. That variable receives the new handle on result 0 and keeps its old
     value on failure. */
  QMR517_FN_DEVICE_OPEN = 0,
  /* The handle argument is the address of the host's handle variable, not the handle itself. A
     successful close sets the variable to 0; a refused one leaves it as it was. */
  QMR517_FN_DEVICE_CLOSE = 1,
  QMR517_FN_DEVICE_GET_FEATURES = 2,
  QMR517_FN_DIO_READ_PORT_BYTE = 20,
  QMR517_FN_DIO_WRITE_PORT_BYTE = 21,
  QMR517_FN_DIO_READ_BIT = 22,
  QMR517_FN_DIO_WRITE_BIT = 23,
  QMR517_FN_DIO_GET_CURRENT_DO_BYTE = 24,
  QMR517_FN_DIO_GET_CURRENT_DO_BIT = 25,
  QMR517_FN_WRITE_PORT_BYTE = 26,
  QMR517_FN_WRITE_PORT_WORD = 27,
  QMR517_FN_READ_PORT_BYTE = 28,
  QMR517_FN_READ_PORT_WORD = 29,
  QMR517_FN_COUNTER_EVENT_START = 30,
  QMR517_FN_COUNTER_EVENT_READ = 31,
  QMR517_FN_COUNTER_FREQ_START = 32,
  QMR517_FN_COUNTER_FREQ_READ = 33,
  QMR517_FN_COUNTER_PULSE_START = 34,
  /* The block argument is the channel value itself, not a pointer to it. Codes 85 and 105 work the
     same way. */
  QMR517_FN_COUNTER_RESET = 35,
  QMR517_FN_ENABLE_EVENT = 77,
  QMR517_FN_CHECK_EVENT = 78,
  QMR517_FN_COUNTER_PWM_SETTING = 84,
  QMR517_FN_COUNTER_PWM_ENABLE = 85,
  QMR517_FN_FREQ_OUT_START_DIVISOR = 104,
  QMR517_FN_FREQ_OUT_RESET = 105
};

/* ---- Result codes ------------------------------------------------------------
 * Most failures on an open device come composed: (BaseAddress << 16) + code.
 * CounterPWMSetting composes (DeviceNumber << 12) + 0x1000 + code instead. */
enum Qmr517Result {
  QMR517_OK = 0,
  QMR517_ERR_RECORD_ALLOC = 1,      /* ErrRecordAlloc */
  QMR517_ERR_SETTINGS_READ = 2,     /* ErrSettingsRead */
  /* Answered for any handle that names no open record, not just 0. It comes plain, since there is
     no record to take a base address from. */
  QMR517_ERR_NULL_HANDLE = 3,       /* ErrNullHandle */
  /* With base address 0x240 the composed form is 0x02400007. From code 84 on device 1 it is 0x1000
     + 0x1000 + 7 = 0x2007. */
  QMR517_ERR_CHANNEL_RANGE = 7,     /* ErrChannelRange */
  /* Codes 20 to 25 and 34 return it composed, but codes 77 and 84 return a plain 10, so a host has
     to test for both forms. */
  QMR517_ERR_PARAM_RANGE = 10,      /* ErrParamRange */
  QMR517_ERR_BOARD_MISMATCH = 24,   /* ErrBoardMismatch */
  QMR517_ERR_NO_ELAPSED_TIME = 25,  /* ErrNoElapsedTime */
  QMR517_ERR_KERNEL_OPEN = 26,      /* ErrKernelOpen */
  /* Decided by the low 16 bits of the function argument alone, before the parameter block is read. */
  QMR517_ERR_UNKNOWN_FUNCTION = 27, /* ErrUnknownFunction */
  QMR517_ERR_FREQUENCY_RANGE = 32,  /* ErrFrequencyRange */
  /* Comes plain from code 78, with the signalled flag stored as 0. */
  QMR517_ERR_EVENT_TIMEOUT = 41,    /* ErrEventTimeout */
  /* The codes from here to 106 come plain, from the raw port functions 26 to 29; 104 is not used. */
  QMR517_ERR_IO_UNSPECIFIED = 100,  /* ErrIoUnspecified */
  QMR517_ERR_IO_NOT_FOUND = 101,    /* ErrIoNotFound */
  QMR517_ERR_IO_BAD_HANDLE = 102,   /* ErrIoBadHandle */
  QMR517_ERR_IO_BUSY = 103,         /* ErrIoBusy */
  QMR517_ERR_IO_NO_ACCESS = 105,    /* ErrIoNoAccess */
  QMR517_ERR_IO_OTHER = 106         /* ErrIoOther */
};

#define QMR517_BOARD_TYPE_CODE 84u
#define QMR517_FEATURE_BLOCK_SIZE 520u

/* ---- Parameter blocks, by function code ------------------------------------- */
#pragma pack(push, 1)
typedef struct { void* features; uint16_t size; uint16_t pad; } Qmr517GetFeaturesBlock; /* 2 */
/* The pad keeps the pointer at offset 4 in 32-bit and 64-bit builds. A successful read stores at
   most 0xFF in the 16-bit value; a failed one stores nothing. */
typedef struct { uint16_t port; uint16_t pad; uint16_t* value; } Qmr517DioPortOutBlock; /* 20, 24 */
typedef struct { uint16_t port; uint16_t mask; uint16_t value; } Qmr517DioWritePortBlock; /* 21 */
/* On result 0 the state is 0 or 1. Use it only then, as a failed call is not held to leaving it
   untouched. */
typedef struct { uint16_t port; uint16_t bit; uint16_t* state; } Qmr517DioBitOutBlock;   /* 22, 25 */
typedef struct { uint16_t port; uint16_t bit; uint16_t state; } Qmr517DioWriteBitBlock;  /* 23 */
typedef struct { uint16_t port; uint16_t value; } Qmr517PortWriteBlock;                  /* 26, 27 */
/* Code 28 stores at most 0xFF; code 29 has no such limit. Neither writes the value on failure. */
typedef struct { uint16_t port; uint16_t pad; uint16_t* value; } Qmr517PortReadBlock;   /* 28, 29 */
typedef struct { uint16_t channel; uint16_t reserved; } Qmr517EventStartBlock;           /* 30 */
typedef struct {
  uint16_t channel;
  uint16_t pad;
  /* Becomes 0 or 1 on success; on failure neither this nor the count is written. */
  uint16_t* overflow;
  uint32_t* count;
} Qmr517EventReadBlock; /* 31 */
typedef struct {
  uint16_t channel;
  uint16_t reserved1;
  uint16_t reserved2;
} Qmr517FreqStartBlock; /* 32 */
typedef struct { uint16_t channel; uint16_t pad; float* frequency; } Qmr517FreqReadBlock; /* 33 */
/* Packed, the fields take 2 + 2 + 4 + 4 + 2 = 14 bytes; with natural float alignment the size
   would round up to 16. */
typedef struct {
  uint16_t channel;
  uint16_t pad;
  float period;
  float pulseWidth;
  uint16_t reserved;
} Qmr517PulseStartBlock; /* 34 */
typedef struct { uint16_t eventType; uint16_t enable; uint16_t count; } Qmr517EnableEventBlock; /* 77 */
/* The pointer comes first, so timeout sits at offset 4 on 32-bit builds and 8 on 64-bit ones; use
   offsetof. The timeout is in milliseconds. */
typedef struct { uint16_t* signalled; uint32_t timeout; } Qmr517CheckEventBlock;               /* 78 */
typedef struct {
  uint16_t channel;
  uint16_t pad;
  float period;
  float highTime;
  uint32_t reserved1;
  uint16_t reserved2;
} Qmr517PwmSettingBlock; /* 84 */
/* Carries an integer divisor, so it is not the block form of FreqOutStart, which takes a float
   frequency. */
typedef struct { uint16_t channel; uint16_t divisor; } Qmr517FreqOutDivisorBlock; /* 104 */
#pragma pack(pop)

/* ---- Exports -------------------------------------------------------------------
 * On Windows the seven raw-port, generator and CounterConfig exports carry
 * their decorated names (_WritePortByte@12, ...); a host finds them with
 * GetProcAddress under those names. */
uint32_t QMR517_API DriverProc(uint32_t first, uint32_t second, uint32_t function, uintptr_t handle,
                               uintptr_t paramBlock);
uint32_t QMR517_API DeviceOpen(uint32_t deviceNumber, uint32_t* handle);
uint32_t QMR517_API DeviceClose(uint32_t* handle);
uint32_t QMR517_API DeviceGetFeatures(uint32_t handle, void* buffer, uint32_t size);
uint32_t QMR517_API DioReadPortByte(uint32_t handle, uint32_t port, uint16_t* value);
uint32_t QMR517_API DioWritePortByte(uint32_t handle, uint32_t port, uint32_t mask, uint32_t value);
uint32_t QMR517_API DioReadBit(uint32_t handle, uint32_t port, uint32_t bit, uint16_t* state);
uint32_t QMR517_API DioWriteBit(uint32_t handle, uint32_t port, uint32_t bit, uint32_t state);
uint32_t QMR517_API DioGetCurrentDOByte(uint32_t handle, uint32_t port, uint16_t* value);
uint32_t QMR517_API DioGetCurrentDOBit(uint32_t handle, uint32_t port, uint32_t bit, uint16_t* state);
/* Three 4-byte arguments give the @12 of the decorated name. Changing the parameter list changes
   that suffix, and hosts looking up the old name no longer find it. */
uint32_t QMR517_API WritePortByte(uint32_t handle, uint32_t port, uint32_t value);
uint32_t QMR517_API WritePortWord(uint32_t handle, uint32_t port, uint32_t value);
uint32_t QMR517_API ReadPortByte(uint32_t handle, uint32_t port, uint16_t* value);
uint32_t QMR517_API ReadPortWord(uint32_t handle, uint32_t port, uint16_t* value);
uint32_t QMR517_API CounterEventStart(uint32_t handle, uint32_t channel, uint32_t reserved);
uint32_t QMR517_API CounterEventRead(uint32_t handle, uint32_t channel, uint16_t* overflow,
                                     uint32_t* count);
uint32_t QMR517_API CounterFreqStart(uint32_t handle, uint32_t channel, uint32_t reserved1,
                                     uint32_t reserved2);
uint32_t QMR517_API CounterFreqRead(uint32_t handle, uint32_t channel, float* frequency);
uint32_t QMR517_API CounterPulseStart(uint32_t handle, uint32_t channel, float period,
                                      float pulseWidth, uint32_t reserved);
uint32_t QMR517_API CounterReset(uint32_t handle, uint32_t channel);
uint32_t QMR517_API EnableEvent(uint32_t handle, uint32_t eventType, uint32_t enable,
                                uint32_t count);
uint32_t QMR517_API CheckEvent(uint32_t handle, uint16_t* signalled, uint32_t timeout);
uint32_t QMR517_API CounterPWMSetting(uint32_t handle, uint32_t channel, float period,
                                      float highTime, uint32_t reserved1, uint32_t reserved2);
uint32_t QMR517_API CounterPWMEnable(uint32_t handle, uint32_t channel);
uint32_t QMR517_API FreqOutStart(uint32_t handle, uint32_t channel, float frequency, uint32_t mode);
uint32_t QMR517_API FreqOutReset(uint32_t handle, uint32_t channel);
/* Has no function code of its own, so a host calls it as an export and not through DriverProc. */
uint32_t QMR517_API CounterConfig(uint32_t handle, uint32_t channel, uint32_t edge,
                                  uint32_t filterSwitch, uint32_t filterFrequency);
int32_t QMR517_API DeviceConfig(int32_t deviceNumber, uint32_t boardId, void* parentWindow);
/* The pointer-sized integers match the Windows dialog procedure types without this header needing
   the Windows headers. */
intptr_t QMR517_API ConfigDlgProc517(void* dialog, uint32_t message, uintptr_t wParam,
                                     intptr_t lParam);
intptr_t QMR517_API AboutProc(void* dialog, uint32_t message, uintptr_t wParam, intptr_t lParam);
/* DllMain is the system's load entry; hosts do not call it. */

#ifdef __cplusplus
}
#endif

#if (defined(__i386__) || defined(_M_IX86)) && defined(__cplusplus)
/* These sums assume 4-byte pointers, here 4 + 2 + 2 = 8. With 8-byte pointers the same block takes
   12, hence the 32-bit condition. */
static_assert(sizeof(Qmr517GetFeaturesBlock) == 8, "code 2 block");
static_assert(sizeof(Qmr517DioPortOutBlock) == 8, "code 20/24 block");
static_assert(sizeof(Qmr517DioWritePortBlock) == 6, "code 21 block");
static_assert(sizeof(Qmr517DioBitOutBlock) == 8, "code 22/25 block");
static_assert(sizeof(Qmr517EventReadBlock) == 12, "code 31 block");
static_assert(sizeof(Qmr517FreqReadBlock) == 8, "code 33 block");
static_assert(sizeof(Qmr517PulseStartBlock) == 14, "code 34 block");
static_assert(sizeof(Qmr517CheckEventBlock) == 8, "code 78 block");
static_assert(sizeof(Qmr517PwmSettingBlock) == 18, "code 84 block");
#endif

#endif /* QMR517_H */
