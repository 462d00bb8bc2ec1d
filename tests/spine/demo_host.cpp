// A small host of the Linux library: stores device 0's settings on the
// simulated machine, opens the device through DriverProc, reads its feature
// block, prints it and closes the device. Exits non-zero on any failure.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "qmr517.h"
#include "trx517sim.h"

namespace {

// Copying with memcpy allows any offset, aligned or not. The bytes are taken in the host's order,
// and offset + 2 must stay inside the block.
uint16_t U16At(const uint8_t* block, size_t offset) {
  uint16_t v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}
uint32_t U32At(const uint8_t* block, size_t offset) {
  uint32_t v;
  std::memcpy(&v, block + offset, sizeof v);
  return v;
}

// Shows the code in decimal and hex, so 26 prints as 26 (0x1A), and returns 1 for main to pass on
// as the exit status.
int Fail(const char* step, long long code) {
  std::fprintf(stderr, "spine_demo_host: %s failed: %lld (0x%llX)\n", step, code,
               static_cast<unsigned long long>(code));
  return 1;
}

}  // namespace

int main() {
  trx517sim_settings settings;
  trx517sim_default_settings(&settings);
  // Has to come before the open, which reads the stored settings of the device.
  if (int rc = trx517sim_device_write_settings(0, &settings); rc != TRX517SIM_OK) {
    return Fail("storing device 0's settings", rc);
  }
  char name[64] = {};
  trx517sim_registry_get_string("SYSTEM\\CurrentControlSet\\Services\\QMRIO\\Device000",
                                "DeviceName", name, sizeof name);
  std::printf("device 0: %s, board id %u, interrupt %u\n", name,
              static_cast<unsigned>(settings.board_id), static_cast<unsigned>(settings.interrupt));

  // DriverProc takes plain integers, so the address of this variable is passed as one and the new
  // handle comes back through it.
  uint32_t handle = 0;
  uint32_t rc = DriverProc(0, 0, QMR517_FN_DEVICE_OPEN, 0, reinterpret_cast<uintptr_t>(&handle));
  if (rc != QMR517_OK) return Fail("DriverProc(0, open device 0)", rc);
  std::printf("opened device 0: handle 0x%08X\n", static_cast<unsigned>(handle));

  uint8_t block[QMR517_FEATURE_BLOCK_SIZE];
  // The 0xEE filler makes bytes that the call did not write stand out in the dump below.
  std::memset(block, 0xEE, sizeof block);
  Qmr517GetFeaturesBlock features{block, sizeof block, 0};
  rc = DriverProc(0, 0, QMR517_FN_DEVICE_GET_FEATURES, handle,
                  reinterpret_cast<uintptr_t>(&features));
  if (rc != QMR517_OK) return Fail("DriverProc(2, feature block)", rc);

  // Each array is one byte longer than its field and starts zeroed, so the text ends properly even
  // if all 8 or 16 bytes are used.
  char version[9] = {}, file[17] = {};
  std::memcpy(version, block, 8);
  std::memcpy(file, block + 8, 16);
  std::printf("feature block (%u bytes):\n", static_cast<unsigned>(sizeof block));
  std::printf("  version text     \"%s\"\n", version);
  std::printf("  library          \"%s\"\n", file);
  std::printf("  board type code  %u\n", static_cast<unsigned>(U32At(block, 24)));
  std::printf("  counts           %u %u %u, digital lines %u in / %u out, %u, channels %u\n",
              U16At(block, 28), U16At(block, 30), U16At(block, 32), U16At(block, 34),
              U16At(block, 36), U16At(block, 38), U16At(block, 40));
  std::printf("  word at 504      0x%04X\n", U16At(block, 504));
  // Three rows of 16 bytes reach offset 47, which covers the fields printed above except the word
  // at 504.
  for (size_t row = 0; row < 48; row += 16) {
    std::printf("  %04zx ", row);
    for (size_t i = row; i < row + 16; ++i) std::printf(" %02x", block[i]);
    std::printf("\n");
  }
  if (U32At(block, 24) != QMR517_BOARD_TYPE_CODE) return Fail("checking the board type", 0);

  // Close takes the address of the handle variable, not its value, and sets the variable to zero.
  // The check below requires both the status and that zero.
  rc = DriverProc(0, 0, QMR517_FN_DEVICE_CLOSE, reinterpret_cast<uintptr_t>(&handle), 0);
  if (rc != QMR517_OK || handle != 0) return Fail("DriverProc(1, close)", rc);
  std::printf("closed device 0\n");
  return 0;
}
