/*
 * Turns a register access into one line of text with its time, direction, register name and value.
 * DescribeAccess builds the line from the other two functions and adds the decoded control word
 * only for writes to the four control registers.
 */
#include "panel/trace_format.h"

#include "panel/cli.h"

namespace panel {

std::string RegisterName(uint32_t offset) {
  if (offset <= 2) return Printf("GenData ch%u", offset);
  if (offset == 3) return "GenControl ch0-2";
  // Offset 3 is a control register, so channel numbers lag by one after it: offset 4 is channel 3.
  if (offset >= 4 && offset <= 6) return Printf("GenData ch%u", offset - 1);
  if (offset == 7) return "GenControl ch3-5";
  if (offset >= 8 && offset <= 10) return Printf("CountData ch%u", offset - 8);
  if (offset == 11) return "CountControl ch0-2";
  if (offset >= 12 && offset <= 14) return Printf("CountData ch%u", offset - 9);
  if (offset == 15) return "CountControl ch3-5";
  if (offset == 16 || offset == 17) return Printf("DioPort %u", offset - 16);
  if (offset >= 18 && offset <= 23) return Printf("ChannelModeReg ch%u", offset - 18);
  if (offset == 24) return "GenEnable";
  return Printf("offset %u", offset);
}

std::string ControlWordText(uint8_t v) {
  // For example 0x36 is 00 11 011 0: counter 0, LSB then MSB, mode 3, binary.
  unsigned sc = v >> 6, rw = (v >> 4) & 3, mode = (v >> 1) & 7, bcd = v & 1;
  // Must come before the rw test: 0xC0 also has rw 0 and would otherwise be shown as a latch of
  // counter 3.
  if (sc == 3) return "read-back command";
  if (rw == 0) return Printf("counter %u latch", sc);
  static const char* const kRw[] = {"", "LSB only", "MSB only", "LSB then MSB"};
  if (mode > 5) mode -= 4;  // x10 and x11 are modes 2 and 3
  return Printf("counter %u, %s, mode %u, %s", sc, kRw[rw], mode, bcd ? "BCD" : "binary");
}

std::string DescribeAccess(const TraceEntry& e) {
  std::string s = Printf("%12.6f ms  %s %-18s %s 0x%02X", e.timeNs / 1e6, e.write ? "W" : "R",
                         RegisterName(e.offset).c_str(), e.write ? "<-" : "->", e.value);
  if (e.write && (e.offset == 3 || e.offset == 7 || e.offset == 11 || e.offset == 15)) {
    s += "  (" + ControlWordText(e.value) + ")";
  }
  return s;
}

}  // namespace panel
