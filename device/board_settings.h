// The settings of one device number, as the registry holds them.
#pragma once

#include <cstdint>

namespace qmr {

constexpr uint32_t kBoardTypeCode = 84;
constexpr int kChannelCount = 6;

struct BoardSettings {
  uint32_t BoardID;
  uint16_t BaseAddress;
  uint16_t Interrupt;
  uint16_t IoPortCount;
  uint16_t AllowConflicts;
  uint16_t CountEdge;
  uint16_t FilterEnable[kChannelCount];
  uint32_t FilterFreq[kChannelCount];
};

struct Library;

// Fills `settings` from the device settings key of CurrentDeviceNumber, after
// setting the defaults. 0 when every value was read, 1 otherwise.
uint32_t ReadBoardSettings(Library& lib, BoardSettings& settings);
// Rewrites both device keys of CurrentDeviceNumber. 0 on success, 1 at the
// first failing step.
uint32_t WriteBoardSettings(Library& lib, const BoardSettings& settings);
// Deletes `subKey` of `parent` with all its subkeys; a Windows error code.
int32_t DeleteKeyTree(Library& lib, void* parent, const char* subKey);

}  // namespace qmr
