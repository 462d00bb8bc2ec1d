// The simulated card's control API of the Linux library (include/trx517sim.h):
// thin wrappers over the process's SimOs and its cards.
#include <cstdio>
#include <cstring>
#include <string>

#include "include/trx517sim.h"
#include "platform/sim/process_sim.h"
#include "qmrio/driver_core.h"

using qmr::ProcessCard;
using qmr::ProcessSimOs;

namespace {

// A filter value holds the frequency in bits 0 to 19 and the enable flag in bit 20.
constexpr uint32_t kFilterFreqMax = 0xFFFFF;
constexpr uint32_t kFilterEnableBit = 0x100000;

// Runs fn on device n's card; TRX517SIM_ENODEV when it has none.
template <typename Fn>
int OnCard(int32_t device, Fn fn) {
  // This creates the card if the device's settings key exists, so a source can be attached before
  // the library first opens the device.
  auto card = ProcessCard(device);
  if (!card) return TRX517SIM_ENODEV;
  int result = TRX517SIM_OK;
  // The lambda writes result by reference, so this relies on WithCard running it before returning;
  // fn's code then becomes the result of the exported call.
  card->WithCard([&](cardsim_card* c, uint64_t now) { result = fn(c, now); });
  return result;
}

// Any cardsim code other than CARDSIM_OK becomes TRX517SIM_EINVAL, so the caller learns that the
// call was refused but not which cardsim code was given.
int FromCardsim(int rc) {
  return rc == CARDSIM_OK ? TRX517SIM_OK : TRX517SIM_EINVAL;
}

// Returns the full length without the NUL even when the copy was cut or the buffer is null, so a
// result of size or more means truncation. "QMRIO" into 4 bytes stores "QMR" and a NUL and returns
// 5. The size > 0 test also keeps size - 1 from wrapping.
size_t CopyOut(const std::string& text, char* buffer, size_t size) {
  if (buffer != nullptr && size > 0) {
    const size_t n = text.size() < size - 1 ? text.size() : size - 1;
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  return text.size();
}

}  // namespace

extern "C" {

int trx517sim_registry_load(const char* path) {
  if (path == nullptr) return TRX517SIM_EINVAL;
  return ProcessSimOs().LoadRegistry(path) ? TRX517SIM_OK : TRX517SIM_EIO;
}

int trx517sim_registry_save(const char* path) {
  if (path == nullptr) return TRX517SIM_EINVAL;
  return ProcessSimOs().SaveRegistry(path) ? TRX517SIM_OK : TRX517SIM_EIO;
}

void trx517sim_registry_clear(void) {
  ProcessSimOs().ClearRegistry();
}

int trx517sim_registry_set_dword(const char* key, const char* name, uint32_t value) {
  if (key == nullptr || name == nullptr) return TRX517SIM_EINVAL;
  ProcessSimOs().SetDword(key, name, value);
  return TRX517SIM_OK;
}

int trx517sim_registry_set_string(const char* key, const char* name, const char* text) {
  if (key == nullptr || name == nullptr || text == nullptr) return TRX517SIM_EINVAL;
  ProcessSimOs().SetString(key, name, text);
  return TRX517SIM_OK;
}

int trx517sim_registry_get_dword(const char* key, const char* name, uint32_t* value) {
  if (key == nullptr || name == nullptr || value == nullptr) return TRX517SIM_EINVAL;
  auto v = ProcessSimOs().GetDword(key, name);
  // With no value to return, *value is left as it was.
  if (!v) return TRX517SIM_EINVAL;
  *value = *v;
  return TRX517SIM_OK;
}

// On success the result is the text's full length, not TRX517SIM_OK. A null buffer is allowed and
// asks for the length alone.
int trx517sim_registry_get_string(const char* key, const char* name, char* buffer, size_t size) {
  if (key == nullptr || name == nullptr) return TRX517SIM_EINVAL;
  auto v = ProcessSimOs().GetString(key, name);
  if (!v) return TRX517SIM_EINVAL;
  return static_cast<int>(CopyOut(*v, buffer, size));
}

int trx517sim_registry_key_exists(const char* key) {
  return key != nullptr && ProcessSimOs().KeyExists(key) ? 1 : 0;
}

int trx517sim_registry_delete_tree(const char* key) {
  if (key == nullptr) return TRX517SIM_EINVAL;
  return ProcessSimOs().DeleteKeyTree(key) ? TRX517SIM_OK : TRX517SIM_EINVAL;
}

size_t trx517sim_registry_dump(const char* key, char* buffer, size_t size) {
  return CopyOut(ProcessSimOs().Dump(key ? key : ""), buffer, size);
}

void trx517sim_default_settings(trx517sim_settings* settings) {
  if (settings == nullptr) return;
  *settings = trx517sim_settings{};
  // Fields not set here, among them count_edge and the filters, keep the zero from the
  // value-initialisation above.
  settings->board_id = 84;
  settings->base_address = 0x240;
  settings->interrupt = 2;
  settings->io_port_count = 32;
  settings->allow_conflicts = 1;
}

// Replaces the device's configuration. The identifying values go under both keys, while the
// address, interrupt, count edge and filters go under the settings key only. The keys are rebuilt
// by many separate registry calls, so a reader running at the same time can see a partial set.
int trx517sim_device_write_settings(int32_t device, const trx517sim_settings* s) {
  if (s == nullptr) return TRX517SIM_EINVAL;
  qmr::SimOs& os = ProcessSimOs();
  char deviceName[32];
  std::snprintf(deviceName, sizeof deviceName, "TRX-517 I/O=%xH", s->base_address);
  for (const std::string& key : {qmr::DeviceSettingsKey(device), qmr::DeviceEntryKey(device)}) {
    // Clears values left from earlier settings, such as one added by trx517sim_device_set_value,
    // that the writes below would not replace.
    os.DeleteKeyTree(key);
    os.SetString(key, "DeviceName", deviceName);
    os.SetString(key, "DriverName", "qmr517.dll");
    os.SetString(key, "KernelKey", "QMRIO");
    os.SetDword(key, "BoardID", s->board_id);
  }
  const std::string key = qmr::DeviceSettingsKey(device);
  os.SetDword(key, "BaseAddress", s->base_address);
  os.SetDword(key, "IoPortCount", s->io_port_count);
  os.SetDword(key, "AllowConflicts", s->allow_conflicts);
  os.SetDword(key, "Interrupt", s->interrupt);
  os.SetDword(key, "CountEdge", s->count_edge);
  for (int i = 0; i < 6; ++i) {
    // Clamped so that a large frequency cannot spill into the enable bit: 2000000 is 0x1E8480,
    // which has bit 20 set, and is stored as 0xFFFFF. A frequency of 1000 with its filter enabled
    // gives 0x1003E8.
    const uint32_t freq = s->filter_freq[i] > kFilterFreqMax ? kFilterFreqMax : s->filter_freq[i];
    char name[8];
    std::snprintf(name, sizeof name, "Filter%d", i);
    os.SetDword(key, name, freq | (s->filter_enable[i] ? kFilterEnableBit : 0));
  }
  return TRX517SIM_OK;
}

int trx517sim_device_set_value(int32_t device, const char* name, uint32_t value) {
  if (name == nullptr) return TRX517SIM_EINVAL;
  ProcessSimOs().SetDword(qmr::DeviceSettingsKey(device), name, value);
  return TRX517SIM_OK;
}

int trx517sim_device_delete(int32_t device) {
  // Both deletions run before their results are combined; calling them inside the || would skip
  // the second key whenever the first was deleted. A card that already exists is not removed, and
  // the calls that go through ProcessCard still reach it.
  const bool a = ProcessSimOs().DeleteKeyTree(qmr::DeviceSettingsKey(device));
  const bool b = ProcessSimOs().DeleteKeyTree(qmr::DeviceEntryKey(device));
  return a || b ? TRX517SIM_OK : TRX517SIM_ENODEV;
}

int trx517sim_device_configured(int32_t device) {
  return ProcessSimOs().KeyExists(qmr::DeviceSettingsKey(device)) ? 1 : 0;
}

// Like the other source calls, this hands cardsim the time that WithCard supplies, so callers give
// no start time of their own.
int trx517sim_source_constant(int32_t device, uint32_t channel, uint32_t level) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_source_constant(c, channel, level, now));
  });
}

int trx517sim_source_square(int32_t device, uint32_t channel, uint32_t freq_hz, uint32_t duty_ppm) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_source_square(c, channel, freq_hz, duty_ppm, now));
  });
}

int trx517sim_source_burst(int32_t device, uint32_t channel, uint32_t freq_hz, uint64_t pulses) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_source_burst(c, channel, freq_hz, pulses, now));
  });
}

int trx517sim_source_loopback(int32_t device, uint32_t channel, uint32_t from_channel) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_source_loopback(c, channel, from_channel, now));
  });
}

int trx517sim_set_inputs(int32_t device, uint32_t port, uint8_t value) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_set_inputs(c, port, value, now));
  });
}

int trx517sim_get_outputs(int32_t device, uint32_t port, uint8_t* value) {
  // The port is checked here because cardsim_get_outputs returns the outputs themselves, leaving
  // no code to pass through FromCardsim. Bad arguments are refused before the card lookup, so they
  // give TRX517SIM_EINVAL even for an unknown device.
  if (value == nullptr || port > 1) return TRX517SIM_EINVAL;
  return OnCard(device, [&](cardsim_card* c, uint64_t) {
    *value = cardsim_get_outputs(c, port);
    return TRX517SIM_OK;
  });
}

int trx517sim_raise_interrupt(int32_t device) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    cardsim_irq_raise(c, now);
    return TRX517SIM_OK;
  });
}

int trx517sim_interrupt_source(int32_t device, uint32_t kind, uint32_t a, uint32_t b,
                               uint32_t edge) {
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_irq_source(c, kind, a, b, edge, now));
  });
}

// Uses WithCore instead of OnCard because the event's state is held by the driver core, not by the
// cardsim card. Each output pointer may be null to skip that item.
int trx517sim_event_status(int32_t device, uint32_t* armed, uint32_t* irq, uint32_t* count,
                           char name[30]) {
  auto card = ProcessCard(device);
  if (!card) return TRX517SIM_ENODEV;
  card->WithCore([&](qmrio::DriverCore& core, uint64_t) {
    if (armed) *armed = core.EventArmed() ? 1 : 0;
    if (irq) *irq = core.EventIrq();
    if (count) *count = core.EventCount();
    if (name) {
      const char16_t* units = core.EventName();
      uint32_t i = 0;
      // i + 1 keeps room for the NUL, so at most kEventNameUnits bytes are written and name must
      // hold that many. Units below 0x100 are stored as one byte; a unit such as 0x20AC becomes
      // '?'.
      for (; i + 1 < qmrio::kEventNameUnits && units[i] != 0; ++i) {
        name[i] = units[i] < 0x100 ? static_cast<char>(units[i]) : '?';
      }
      name[i] = '\0';
    }
  });
  return TRX517SIM_OK;
}

int trx517sim_channel_output(int32_t device, uint32_t channel, cardsim_output* output) {
  if (output == nullptr) return TRX517SIM_EINVAL;
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    return FromCardsim(cardsim_get_output(c, channel, now, output));
  });
}

int trx517sim_get_state(int32_t device, cardsim_state* state) {
  if (state == nullptr) return TRX517SIM_EINVAL;
  return OnCard(device, [&](cardsim_card* c, uint64_t now) {
    cardsim_get_state(c, now, state);
    return TRX517SIM_OK;
  });
}

int trx517sim_trace_count(int32_t device, uint32_t* held, uint64_t* total) {
  return OnCard(device, [&](cardsim_card* c, uint64_t) {
    // Either pointer may be null when only the other count is wanted.
    if (held) *held = cardsim_trace_count(c);
    if (total) *total = cardsim_trace_total(c);
    return TRX517SIM_OK;
  });
}

int trx517sim_trace_get(int32_t device, uint32_t index, cardsim_access* entry) {
  if (entry == nullptr) return TRX517SIM_EINVAL;
  return OnCard(device, [&](cardsim_card* c, uint64_t) {
    return FromCardsim(cardsim_trace_get(c, index, entry));
  });
}

int trx517sim_trace_clear(int32_t device) {
  return OnCard(device, [&](cardsim_card* c, uint64_t) {
    cardsim_trace_clear(c);
    return TRX517SIM_OK;
  });
}

// The process has one clock, not one per device: the clock calls take no device number and act on
// the SimOs that every card is built on.
void trx517sim_clock_set_manual(int manual) {
  ProcessSimOs().SetClockMode(manual ? qmr::SimClockMode::Manual : qmr::SimClockMode::Real);
}

int trx517sim_clock_is_manual(void) {
  return ProcessSimOs().ClockMode() == qmr::SimClockMode::Manual ? 1 : 0;
}

uint64_t trx517sim_clock_now_ns(void) {
  return ProcessSimOs().NowNs();
}
void trx517sim_clock_advance_ns(uint64_t ns) {
  ProcessSimOs().AdvanceNs(ns);
}
void trx517sim_clock_advance_ms(uint32_t ms) {
  ProcessSimOs().AdvanceMs(ms);
}
void trx517sim_clock_set_tick(uint32_t ms) {
  ProcessSimOs().SetTickCount(ms);
}
// The tick is 32 bits wide and wraps, so 0xFFFFFFFF is followed by 0; intervals have to be taken
// by unsigned subtraction, not by comparing two ticks.
uint32_t trx517sim_clock_tick(void) {
  return ProcessSimOs().GetTickCount();
}

}  // extern "C"
