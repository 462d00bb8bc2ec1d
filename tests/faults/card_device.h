// The simulated TRX-517 behind a SimOs's kernel channel, and the registry
// paths and contents of a configured device. Shared by the fault-injection walks, the fuzz targets
// and the dispatch benchmarks, which all need the whole path from an operation to the card.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cardsim/cardsim.h"
#include "platform/sim/sim_card_device.h"
#include "platform/sim/sim_os.h"

namespace qmr_evidence {

using CardDevice = qmr::SimCardDevice;

// Raises the card's interrupt line now (the device then signals the armed event).
inline void RaiseInterrupt(CardDevice& card) {
  card.WithCard([](cardsim_card* c, uint64_t now) { cardsim_irq_raise(c, now); });
}

// The card's state now.
inline cardsim_state CardState(CardDevice& card) {
  cardsim_state s;
  card.WithCard([&](cardsim_card* c, uint64_t now) { cardsim_get_state(c, now, &s); });
  return s;
}

// The output latch of digital port 0 or 1.
inline uint8_t CardOutputs(CardDevice& card, uint32_t port) {
  uint8_t v = 0;
  card.WithCard([&](cardsim_card* c, uint64_t) { v = cardsim_get_outputs(c, port); });
  return v;
}

// The registry path of a device's settings key.
inline std::string SettingsKey(int device) {
  char path[96];
  std::snprintf(path, sizeof path, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device%03d",
                device);
  return path;
}
inline std::string EntryKey(int device) {
  char path[96];
  std::snprintf(path, sizeof path, "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device%03d",
                device);
  return path;
}
inline std::string KernelName(int device) {
  char name[32];
  std::snprintf(name, sizeof name, "\\\\.\\QMRIO%03d", device);
  return name;
}

// Writes a complete device settings key as the configuration dialog leaves it.
inline void WriteSettingsKey(qmr::SimOs& os, int device, uint32_t boardId, uint16_t base,
                             uint16_t irq = 5, uint16_t edge = 0,
                             const uint32_t (&filters)[6] = {0, 0, 0, 0, 0, 0}) {
  const std::string key = SettingsKey(device);
  os.SetDword(key, "BaseAddress", base);
  os.SetDword(key, "BoardID", boardId);
  os.SetDword(key, "IoPortCount", 32);
  os.SetDword(key, "AllowConflicts", 1);
  os.SetDword(key, "Interrupt", irq);
  os.SetDword(key, "CountEdge", edge);
  for (int ch = 0; ch < 6; ++ch) {
    os.SetDword(key, "Filter" + std::to_string(ch), filters[ch]);
  }
}

}  // namespace qmr_evidence
