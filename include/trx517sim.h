/* trx517sim: the simulated TRX-517 behind the Linux library libqmr517.so.
 *
 * The Linux library runs on a simulated machine: an in-memory registry and,
 * behind the kernel channel "\\.\QMRIO%03d", one simulated card for every
 * device number whose settings key
 *   HKLM\SYSTEM\CurrentControlSet\Services\QMRIO\DeviceNNN
 * exists. These functions let a host of the library (the test panel, the demo,
 * end-to-end tests) configure devices, persist the registry between runs,
 * drive each card's inputs, read its outputs and steer the clock.
 *
 * Every function may be called from any thread, also while the library is in
 * a call in another thread (for example while CheckEvent waits). Results: 0
 * (TRX517SIM_OK) or a negative TRX517SIM_E* code; functions that return a
 * value say so.
 */
#ifndef TRX517SIM_H
#define TRX517SIM_H

#include <stddef.h>
#include <stdint.h>

#include "cardsim/cardsim.h"

#if defined(__GNUC__) && !defined(_WIN32)
#define TRX517SIM_API __attribute__((visibility("default")))
#else
#define TRX517SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum {
  TRX517SIM_OK = 0,
  TRX517SIM_ENODEV = -1, /* the device number has no settings key, so no card */
  TRX517SIM_EINVAL = -2, /* an argument out of range or a null pointer */
  TRX517SIM_EIO = -3     /* a registry file could not be read, parsed or written */
};

/* ---- Registry ------------------------------------------------------------------
 * Key paths are under HKEY_LOCAL_MACHINE unless they start with HKLM\ or HKCU\. */

/* Replaces the whole registry with the file's content (written by
 * trx517sim_registry_save). TRX517SIM_EIO leaves the registry unchanged. A key
 * the library holds open at that moment belongs to the replaced registry: its
 * calls on it fail with 1018 (ERROR_KEY_DELETED). Load before opening devices. */
TRX517SIM_API int trx517sim_registry_load(const char* path);
/* Writes the whole registry to the file (atomically: a temporary, then a rename). */
TRX517SIM_API int trx517sim_registry_save(const char* path);
/* Empties the registry. */
TRX517SIM_API void trx517sim_registry_clear(void);
/* Writes one value, creating the key and the keys above it. */
TRX517SIM_API int trx517sim_registry_set_dword(const char* key, const char* name, uint32_t value);
/* A REG_SZ holding the text and its NUL. */
TRX517SIM_API int trx517sim_registry_set_string(const char* key, const char* name,
                                                const char* text);
/* Reads a REG_DWORD; TRX517SIM_EINVAL when it is missing or not a DWORD. */
TRX517SIM_API int trx517sim_registry_get_dword(const char* key, const char* name, uint32_t* value);
/* Copies a string value's text (up to its NUL) with a NUL into buffer; returns
 * the text's length, or a negative code when the value is missing. The text is
 * cut to size - 1 characters when the buffer is shorter. */
TRX517SIM_API int trx517sim_registry_get_string(const char* key, const char* name, char* buffer,
                                                size_t size);
/* 1 when the key exists, 0 when not. */
TRX517SIM_API int trx517sim_registry_key_exists(const char* key);
/* Deletes the key and everything below it; TRX517SIM_EINVAL when missing. */
TRX517SIM_API int trx517sim_registry_delete_tree(const char* key);
/* The registry (or the key's tree) as text in the file's format, NUL-terminated
 * in buffer (cut to size - 1); returns the full text's length. */
TRX517SIM_API size_t trx517sim_registry_dump(const char* key, char* buffer, size_t size);

/* ---- Device settings ---------------------------------------------------------- */

/* The settings of one device number, as the configuration dialog stores them. */
typedef struct trx517sim_settings {
  uint32_t board_id;
  uint16_t base_address;
  uint16_t interrupt;
  uint16_t io_port_count;
  uint16_t allow_conflicts;
  uint16_t count_edge;
  uint16_t filter_enable[6];
  uint32_t filter_freq[6];
} trx517sim_settings;

/* Fills the settings of a freshly configured TRX-517: board id 84, base address
 * 0x240, interrupt 2, 32 ports, conflicts allowed, positive edge, filters off. */
TRX517SIM_API void trx517sim_default_settings(trx517sim_settings* settings);
/* Rewrites device n's settings key and device entry key (deleting what they
 * held) as the library's settings writer does (DeviceName "TRX-517 I/O=240H", DriverName,
 * KernelKey, the numbers as REG_DWORDs, Filter0..5 packed: frequency in bits 0-19, at most
 * 1,048,575, enable in bit 20). This makes the device's card available. */
TRX517SIM_API int trx517sim_device_write_settings(int32_t device,
                                                  const trx517sim_settings* settings);
/* Writes one REG_DWORD value of device n's settings key (creating the key). */
TRX517SIM_API int trx517sim_device_set_value(int32_t device, const char* name, uint32_t value);
/* Deletes both keys of device n. Its card, if it had one, stays. */
TRX517SIM_API int trx517sim_device_delete(int32_t device);
/* 1 when device n has a settings key, else 0. */
TRX517SIM_API int trx517sim_device_configured(int32_t device);

/* ---- The card of device n -------------------------------------------------------
 * A card exists for a configured device from the first time the library or
 * these functions reach it, and then for the whole process. All times are the
 * simulated machine's clock (below); a change takes effect at its present time. */

/* Input sources of channel 0..5 (see cardsim/cardsim.h). */
TRX517SIM_API int trx517sim_source_constant(int32_t device, uint32_t channel, uint32_t level);
TRX517SIM_API int trx517sim_source_square(int32_t device, uint32_t channel, uint32_t freq_hz,
                                          uint32_t duty_ppm);
TRX517SIM_API int trx517sim_source_burst(int32_t device, uint32_t channel, uint32_t freq_hz,
                                         uint64_t pulses);
TRX517SIM_API int trx517sim_source_loopback(int32_t device, uint32_t channel,
                                            uint32_t from_channel);
/* The 8 input lines of digital port 0 or 1. */
TRX517SIM_API int trx517sim_set_inputs(int32_t device, uint32_t port, uint8_t value);
/* The output latch of digital port 0 or 1. */
TRX517SIM_API int trx517sim_get_outputs(int32_t device, uint32_t port, uint8_t* value);
/* Raises the card's interrupt line; an armed event is signalled at once. */
TRX517SIM_API int trx517sim_raise_interrupt(int32_t device);
/* What raises the line besides trx517sim_raise_interrupt (CARDSIM_IRQ_*). */
TRX517SIM_API int trx517sim_interrupt_source(int32_t device, uint32_t kind, uint32_t a, uint32_t b,
                                             uint32_t edge);
/* The interrupt event as the port I/O driver holds it: armed 1/0, the IRQ
 * level and count of the arming, and the armed name (up to 29 characters and
 * a NUL; any pointer may be null). */
TRX517SIM_API int trx517sim_event_status(int32_t device, uint32_t* armed, uint32_t* irq,
                                         uint32_t* count, char name[30]);
/* Channel 0..5's output: level now, period and high time when periodic. */
TRX517SIM_API int trx517sim_channel_output(int32_t device, uint32_t channel,
                                           cardsim_output* output);
/* The card's whole state now. */
TRX517SIM_API int trx517sim_get_state(int32_t device, cardsim_state* state);
/* The access trace: entries held and accesses since the last clear. */
TRX517SIM_API int trx517sim_trace_count(int32_t device, uint32_t* held, uint64_t* total);
/* Entry `index` of the trace, 0 the oldest held. */
TRX517SIM_API int trx517sim_trace_get(int32_t device, uint32_t index, cardsim_access* entry);
TRX517SIM_API int trx517sim_trace_clear(int32_t device);

/* ---- Clock ----------------------------------------------------------------------
 * The machine's clock gives the library's GetTickCount (32-bit milliseconds)
 * and the cards' nanoseconds. Real time (the default) follows the system's
 * steady clock; in manual time the clock stands still until advanced, and
 * the library's Sleep and timed-out waits advance it by their milliseconds. */

/* 1: manual time, 0: real time. */
TRX517SIM_API void trx517sim_clock_set_manual(int manual);
TRX517SIM_API int trx517sim_clock_is_manual(void);
TRX517SIM_API uint64_t trx517sim_clock_now_ns(void);
TRX517SIM_API void trx517sim_clock_advance_ns(uint64_t ns);
TRX517SIM_API void trx517sim_clock_advance_ms(uint32_t ms);
/* The tick count the library reads from now on counts up from ms. */
TRX517SIM_API void trx517sim_clock_set_tick(uint32_t ms);
TRX517SIM_API uint32_t trx517sim_clock_tick(void);

#ifdef __cplusplus
}
#endif

#endif /* TRX517SIM_H */
