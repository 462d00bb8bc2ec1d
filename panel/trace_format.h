// Register accesses in words: "W 0x03 GenControl 0 <- 0x36 (counter 0, LSB then MSB, mode 3,
// binary)".
#pragma once

#include <string>

#include "panel/simulator.h"

namespace panel {

std::string RegisterName(uint32_t offset);
std::string ControlWordText(uint8_t value);
std::string DescribeAccess(const TraceEntry& e);

}  // namespace panel
