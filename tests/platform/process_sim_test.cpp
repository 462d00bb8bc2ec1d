// The Linux library on its simulated machine, as a host sees it: devices
// configured through trx517sim_*, opened and driven through the library's
// exports, their cards read back through trx517sim_*. One process, one
// machine: each test uses device numbers of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qmr517.h"
#include "trx517sim.h"

namespace {

constexpr const char* kSettingsKey = "SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device";

std::string SettingsKey(int device) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d", device);
  return kSettingsKey + std::string(name);
}

uint32_t Configure(int device, uint16_t base = 0x240) {
  trx517sim_settings s;
  trx517sim_default_settings(&s);
  s.base_address = base;
  EXPECT_EQ(trx517sim_device_write_settings(device, &s), TRX517SIM_OK);
  uint32_t handle = 0;
  EXPECT_EQ(DeviceOpen(static_cast<uint32_t>(device), &handle), 0u);
  return handle;
}

TEST(ProcessSim, OnlyConfiguredDevicesAreServedAndTheirCardsAnswerTheLibrary) {
  uint32_t handle = 0;
  EXPECT_EQ(DeviceOpen(21, &handle), 2u);  // no settings key: nothing to read
  EXPECT_EQ(trx517sim_set_inputs(21, 0, 1), TRX517SIM_ENODEV);
  EXPECT_EQ(trx517sim_device_configured(21), 0);

  handle = Configure(21);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(trx517sim_device_configured(21), 1);

  ASSERT_EQ(DioWritePortByte(handle, 0, 0xFF, 0x5A), 0u);
  uint8_t latch = 0;
  ASSERT_EQ(trx517sim_get_outputs(21, 0, &latch), TRX517SIM_OK);
  EXPECT_EQ(latch, 0x5A);

  ASSERT_EQ(trx517sim_set_inputs(21, 1, 0xC3), TRX517SIM_OK);
  uint16_t in = 0;
  ASSERT_EQ(DioReadPortByte(handle, 1, &in), 0u);
  EXPECT_EQ(in, 0xC3);

  // The raw port operations send the port minus the base address; the card's
  // trace shows the access.
  ASSERT_EQ(trx517sim_trace_clear(21), TRX517SIM_OK);
  ASSERT_EQ(WritePortByte(handle, 0x240 + 16, 0x1234), 0u);
  uint32_t held = 0;
  uint64_t total = 0;
  ASSERT_EQ(trx517sim_trace_count(21, &held, &total), TRX517SIM_OK);
  ASSERT_EQ(held, 1u);
  cardsim_access entry{};
  ASSERT_EQ(trx517sim_trace_get(21, 0, &entry), TRX517SIM_OK);
  EXPECT_EQ(entry.offset, 16);
  EXPECT_EQ(entry.value, 0x34);
  EXPECT_EQ(entry.write, 1);
  EXPECT_EQ(trx517sim_trace_get(21, 1, &entry), TRX517SIM_EINVAL);

  // A card keeps its state across close and open, as hardware does.
  ASSERT_EQ(DeviceClose(&handle), 0u);
  EXPECT_EQ(handle, 0u);
  handle = Configure(21);
  ASSERT_EQ(trx517sim_get_outputs(21, 0, &latch), TRX517SIM_OK);
  EXPECT_EQ(latch, 0x34);
  DeviceClose(&handle);
}

TEST(ProcessSim, TheCardsInterruptReachesAWaitingCheckEvent) {
  uint32_t handle = Configure(22);
  ASSERT_EQ(EnableEvent(handle, 0, 1, 3), 0u);
  uint32_t armed = 0, irq = 0, count = 0;
  char name[30] = {};
  ASSERT_EQ(trx517sim_event_status(22, &armed, &irq, &count, name), TRX517SIM_OK);
  EXPECT_EQ(armed, 1u);
  EXPECT_EQ(irq, 2u);
  EXPECT_EQ(count, 3u);
  EXPECT_STREQ(name, "QMR_EVT_INTERRUPT22");

  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    trx517sim_raise_interrupt(22);
  });
  uint16_t signalled = 7;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CheckEvent(handle, &signalled, 5000), 0u);
  EXPECT_EQ(signalled, 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  raiser.join();

  ASSERT_EQ(EnableEvent(handle, 0, 0, 3), 0u);
  ASSERT_EQ(trx517sim_event_status(22, &armed, nullptr, nullptr, nullptr), TRX517SIM_OK);
  EXPECT_EQ(armed, 0u);
  DeviceClose(&handle);
}

TEST(ProcessSim, ManualTimeMakesATimedOutCheckEventDeterministic) {
  uint32_t handle = Configure(23);
  ASSERT_EQ(EnableEvent(handle, 0, 1, 1), 0u);
  trx517sim_clock_set_manual(1);
  ASSERT_EQ(trx517sim_clock_is_manual(), 1);
  trx517sim_clock_set_tick(0xFFFFFF00u);  // the deadline lies past the wrap
  uint16_t signalled = 7;
  EXPECT_EQ(CheckEvent(handle, &signalled, 1000), 41u);
  EXPECT_EQ(signalled, 0u);
  // Wait slices of 100 ms until more than 1000 ms have passed: eleven.
  EXPECT_EQ(trx517sim_clock_tick(), 0xFFFFFF00u + 1100u);
  trx517sim_clock_advance_ms(5);
  EXPECT_EQ(trx517sim_clock_tick(), 0xFFFFFF00u + 1105u);
  trx517sim_clock_set_manual(0);
  EXPECT_EQ(trx517sim_clock_is_manual(), 0);
  EnableEvent(handle, 0, 0, 1);
  DeviceClose(&handle);
}

TEST(ProcessSim, SettingsWrittenForAHostAndTheRegistryFilePersistThem) {
  trx517sim_settings s;
  trx517sim_default_settings(&s);
  s.base_address = 0x300;
  s.filter_enable[2] = 1;
  s.filter_freq[2] = 2000000;  // more than the packed format holds
  s.filter_freq[3] = 1000;
  ASSERT_EQ(trx517sim_device_write_settings(24, &s), TRX517SIM_OK);
  const std::string key = SettingsKey(24);
  char text[64];
  EXPECT_EQ(trx517sim_registry_get_string(key.c_str(), "DeviceName", text, sizeof text), 16);
  EXPECT_STREQ(text, "TRX-517 I/O=300H");
  uint32_t value = 0;
  ASSERT_EQ(trx517sim_registry_get_dword(key.c_str(), "Filter2", &value), TRX517SIM_OK);
  EXPECT_EQ(value, 0x1FFFFFu);
  ASSERT_EQ(trx517sim_registry_get_dword(key.c_str(), "Filter3", &value), TRX517SIM_OK);
  EXPECT_EQ(value, 1000u);
  ASSERT_EQ(trx517sim_registry_get_dword(key.c_str(), "BaseAddress", &value), TRX517SIM_OK);
  EXPECT_EQ(value, 0x300u);
  EXPECT_EQ(trx517sim_registry_key_exists("SYSTEM\\CurrentControlSet\\Services\\QMRDAQ\\Device024"),
            1);

  const std::string file = ::testing::TempDir() + "trx517-process-registry.txt";
  ASSERT_EQ(trx517sim_registry_save(file.c_str()), TRX517SIM_OK);
  ASSERT_EQ(trx517sim_device_delete(24), TRX517SIM_OK);
  uint32_t handle = 0;
  EXPECT_EQ(DeviceOpen(24, &handle), 2u);
  ASSERT_EQ(trx517sim_registry_load(file.c_str()), TRX517SIM_OK);
  ASSERT_EQ(DeviceOpen(24, &handle), 0u);
  // The reloaded settings are the ones the library uses: base 0x300.
  EXPECT_EQ(WritePortByte(handle, 0x300 + 17, 0x81), 0u);
  uint8_t latch = 0;
  ASSERT_EQ(trx517sim_get_outputs(24, 1, &latch), TRX517SIM_OK);
  EXPECT_EQ(latch, 0x81);
  DeviceClose(&handle);
  EXPECT_EQ(trx517sim_registry_load((file + ".missing").c_str()), TRX517SIM_EIO);
  EXPECT_EQ(trx517sim_device_configured(24), 1);
  std::remove(file.c_str());
}

}  // namespace
