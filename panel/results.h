// Result codes of the library, by name, and their decoding: plain, composed
// with the card's base address (high 16 bits), or in the device form of
// CounterPWMSetting ((device << 12) + 0x1000 + code).
#pragma once

#include <cstdint>
#include <string>

namespace panel {

// "ErrChannelRange", or "" for a code the library does not define.
const char* ResultName(uint32_t code);

struct DecodedResult {
  uint32_t raw;
  uint32_t code;     // the bare code
  bool composed;     // high 16 bits hold the base address
  uint32_t base;     // base address when composed
  bool deviceForm;   // (device << 12) + 0x1000 + code
  uint32_t device;   // device number in the device form
  std::string text;  // "ErrChannelRange (card at 0x240)", "device 2, ErrChannelRange", "OK"
};

// Decodes `raw` as returned by `operation` ("CounterPWMSetting" selects the
// device form for its codes 7 and 24).
DecodedResult DecodeResult(uint32_t raw, const std::string& operation);

}  // namespace panel
