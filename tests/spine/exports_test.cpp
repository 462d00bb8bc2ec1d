// The Linux library as a host sees it: only its exported C functions and the
// simulator's control API. Every export hands on only the low 16 bits of a
// 16-bit argument's slot; DriverProc ignores its first two arguments and the
// upper half of the function code; DllMain's process attach empties the
// open-device list. The process's one library is shared by the cases, so
// each uses a device number of its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "qmr517.h"
#include "trx517sim.h"

// The load entry, which qmr517.h leaves to the system; the Linux library
// exports it all the same.
extern "C" int DllMain(void* instance, uint32_t reason, void* reserved);

namespace {

uint32_t Configure(int32_t device, uint16_t base) {
  trx517sim_settings s;
  trx517sim_default_settings(&s);
  s.base_address = base;
  EXPECT_EQ(trx517sim_device_write_settings(device, &s), TRX517SIM_OK);
  uint32_t handle = 0;
  EXPECT_EQ(DeviceOpen(static_cast<uint32_t>(device), &handle), 0u);
  EXPECT_NE(handle, 0u);
  trx517sim_trace_clear(device);
  return handle;
}

cardsim_access LastAccess(int32_t device) {
  uint32_t held = 0;
  uint64_t total = 0;
  cardsim_access entry{};
  EXPECT_EQ(trx517sim_trace_count(device, &held, &total), TRX517SIM_OK);
  EXPECT_GT(held, 0u);
  if (held > 0) trx517sim_trace_get(device, held - 1, &entry);
  return entry;
}

TEST(LinuxExportsTest, SixteenBitArgumentsUseTheLowHalfOfTheirSlot) {
  uint32_t h = Configure(11, 0x240);
  EXPECT_EQ(WritePortByte(h, 0xABCD0250u, 0x77770034u), 0u);
  cardsim_access a = LastAccess(11);
  EXPECT_EQ(a.write, 1);
  EXPECT_EQ(a.offset, 0x10);
  EXPECT_EQ(a.value, 0x34);

  EXPECT_EQ(DioWritePortByte(h, 0x00010001u, 0xFFFF00FFu, 0x1234005Au), 0u);
  uint8_t outputs = 0;
  EXPECT_EQ(trx517sim_get_outputs(11, 1, &outputs), TRX517SIM_OK);
  EXPECT_EQ(outputs, 0x5A);
  uint16_t shadow = 0;
  EXPECT_EQ(DioGetCurrentDOByte(h, 0x00020001u, &shadow), 0u);
  EXPECT_EQ(shadow, 0x5A);

  // Channel 0x10002 is channel 2; mode 0x10003 is the square wave.
  EXPECT_EQ(FreqOutStart(h, 0x00010002u, 1000.0f, 0x00010003u), 0u);
  cardsim_output out{};
  EXPECT_EQ(trx517sim_channel_output(11, 2, &out), TRX517SIM_OK);
  EXPECT_EQ(out.periodic, 1);
  EXPECT_EQ(out.period_ns, 1'000'000u);
  EXPECT_EQ(FreqOutReset(h, 0xFFFF0002u), 0u);

  EXPECT_EQ(DeviceClose(&h), 0u);
  EXPECT_EQ(h, 0u);
}

TEST(LinuxExportsTest, DriverProcIgnoresItsFirstTwoArgumentsAndTheCodesUpperHalf) {
  trx517sim_settings s;
  trx517sim_default_settings(&s);
  s.base_address = 0x300;
  ASSERT_EQ(trx517sim_device_write_settings(12, &s), TRX517SIM_OK);
  uint32_t h = 0;
  ASSERT_EQ(DriverProc(0xDEADBEEF, 0xFEEDFACE, 0x12340000u, 12, reinterpret_cast<uintptr_t>(&h)),
            0u);
  uint8_t block[QMR517_FEATURE_BLOCK_SIZE];
  Qmr517GetFeaturesBlock features{block, 0, 0};
  EXPECT_EQ(DriverProc(1, 2, 0x00050002u, h, reinterpret_cast<uintptr_t>(&features)), 0u);
  EXPECT_EQ(std::memcmp(block, "Ver 3.0", 8), 0);
  EXPECT_EQ(DriverProc(1, 2, 103, h, 0), 27u);
  EXPECT_EQ(DriverProc(1, 2, 0x00010001u, reinterpret_cast<uintptr_t>(&h), 0), 0u);
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(DriverProc(1, 2, 1, reinterpret_cast<uintptr_t>(&h), 0), 3u);
}

TEST(LinuxExportsTest, DllMainKeepsDevicesExceptOnProcessAttach) {
  uint32_t h = Configure(13, 0x240);
  for (uint32_t reason : {0u, 2u, 3u}) {
    EXPECT_EQ(DllMain(reinterpret_cast<void*>(0x1000), reason, nullptr), 1);
  }
  uint8_t block[QMR517_FEATURE_BLOCK_SIZE];
  EXPECT_EQ(DeviceGetFeatures(h, block, sizeof block), 0u);
  // A process attach forgets every open device; the records are not freed.
  EXPECT_EQ(DllMain(reinterpret_cast<void*>(0x1000), 1, nullptr), 1);
  EXPECT_EQ(DeviceGetFeatures(h, block, sizeof block), 3u);
  uint32_t again = 0;
  EXPECT_EQ(DeviceOpen(13, &again), 0u);
  EXPECT_EQ(DeviceClose(&again), 0u);
}

}  // namespace
