/*
 * Turns the library's numeric results into names and readable text. DecodeResult tests the forms
 * in turn: zero, the device form, a code with a base address above it, then a bare code.
 * ResultName supplies the name, and NameOrNumber falls back to the number where there is none.
 */
#include "panel/results.h"

#include <cstdio>

namespace panel {

const char* ResultName(uint32_t code) {
  switch (code) {
    case 0:
      return "OK";
    case 1:
      return "ErrRecordAlloc";
    case 2:
      return "ErrSettingsRead";
    case 3:
      return "ErrNullHandle";
    case 7:
      return "ErrChannelRange";
    case 10:
      return "ErrParamRange";
    case 24:
      return "ErrBoardMismatch";
    case 25:
      return "ErrNoElapsedTime";
    case 26:
      return "ErrKernelOpen";
    case 27:
      return "ErrUnknownFunction";
    case 32:
      return "ErrFrequencyRange";
    case 41:
      return "ErrEventTimeout";
    case 100:
      return "ErrIoUnspecified";
    case 101:
      return "ErrIoNotFound";
    case 102:
      return "ErrIoBadHandle";
    case 103:
      return "ErrIoBusy";
    case 105:
      return "ErrIoNoAccess";
    case 106:
      return "ErrIoOther";
    default:
      return "";
  }
}

static std::string NameOrNumber(uint32_t code) {
  const char* n = ResultName(code);
  if (*n) return n;
  char buf[32];
  std::snprintf(buf, sizeof buf, "unknown result %u", code);
  return buf;
}

DecodedResult DecodeResult(uint32_t raw, const std::string& operation) {
  DecodedResult d{};
  d.raw = raw;
  char buf[96];
  if (raw == 0) {
    d.text = "OK";
    return d;
  }
  // This test must come before the base-address one, because a device number of 15 or more reaches
  // the high half: device 15 with code 7 gives 0x10007. Device 2 with code 7 gives 0x3007; taking
  // off 0x1000 and 7 leaves 0x2000, which shifts down to 2.
  if (operation == "CounterPWMSetting" && raw >= 0x1000) {
    uint32_t low = raw & 0xFFF;
    if (low == 7 || low == 24) {
      d.deviceForm = true;
      d.code = low;
      d.device = (raw - 0x1000 - low) >> 12;
      std::snprintf(buf, sizeof buf, "device %u, %s", d.device, ResultName(low));
      d.text = buf;
      return d;
    }
  }
  // For example, 0x02400007 splits into base 0x240 and code 7.
  if (raw >> 16) {
    d.composed = true;
    d.base = raw >> 16;
    d.code = raw & 0xFFFF;
    std::snprintf(buf, sizeof buf, "%s (card at 0x%x)", NameOrNumber(d.code).c_str(), d.base);
    d.text = buf;
    return d;
  }
  d.code = raw;
  d.text = NameOrNumber(raw);
  return d;
}

}  // namespace panel
