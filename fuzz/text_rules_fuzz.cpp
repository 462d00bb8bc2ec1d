// The configuration dialog's text conversions over any text.
//
// Input: byte 0 picks the radix of ParseRadixText (and a split point), the
// rest is the text (cut at its first NUL, as an edit's text would be).
// Checked, besides the absence of any sanitizer report:
//   - ParseRadixText weighs every character by its position: the value of a
//     text is the value of its head times radix^length(tail) plus the value
//     of its tail, in wrapping 32-bit arithmetic; a text of hexadecimal digits
//     only (at most 8) reads as the number it spells;
//   - the base address rule accepts exactly a hexadecimal number of at most
//     0xFFFF with an optional "0x" or trailing "H", and an accepted text's
//     digits convert to that number;
//   - the filter frequency rule accepts exactly a plain decimal number of at
//     most 1,048,575, which ParseDecimalText then reads unchanged;
//   - ParseDecimalText agrees with strtoul on short texts;
//   - FormatHex and FormatDecimal stay inside their buffers and read back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "config_ui/config.h"
#include "config_ui/text_rules.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& text) {
  std::fprintf(stderr, "text rules: %s (text \"", what);
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F) {
      std::fputc(c, stderr);
    } else {
      std::fprintf(stderr, "\\x%02X", c);
    }
  }
  std::fprintf(stderr, "\")\n");
  std::abort();
}

#define CHECK(cond, what, text)    \
  do {                             \
    if (!(cond)) Fail(what, text); \
  } while (0)

// A NUL-terminated copy in a block of exactly its size, so that any access
// behind the terminator is an overflow the address sanitizer sees.
std::unique_ptr<char[]> Copy(const std::string& text) {
  std::unique_ptr<char[]> p(new char[text.size() + 1]);
  std::memcpy(p.get(), text.c_str(), text.size() + 1);
  return p;
}

uint32_t Parse(const std::string& text, int32_t radix) {
  auto p = Copy(text);
  return static_cast<uint32_t>(qmr::ParseRadixText(p.get(), radix));
}

uint32_t PowerOf(uint32_t radix, size_t exponent) {
  uint32_t p = 1;
  for (size_t i = 0; i < exponent; ++i) p *= radix;
  return p;
}

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool IsDecDigit(char c) {
  return c >= '0' && c <= '9';
}

// The value of a text of hexadecimal digits when it is at most 0xFFFF; -1
// otherwise (no digits, another character, or too large).
long HexNumber(const std::string& digits) {
  if (digits.empty()) return -1;
  for (char c : digits) {
    if (!IsHexDigit(c)) return -1;
  }
  size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return 0;
  if (digits.size() - first > 4) return -1;
  const long v = std::strtol(digits.c_str() + first, nullptr, 16);
  return v <= 0xFFFF ? v : -1;
}

void CheckRadix(const std::string& text, uint8_t selector) {
  static const int32_t kRadixes[] = {16, 10, 8, 2, 36, 1, 0, -16, 256, 65536, 0x7FFFFFFF};
  const int32_t radix = kRadixes[selector % (sizeof kRadixes / sizeof kRadixes[0])];
  const uint32_t whole = Parse(text, radix);

  const size_t split = text.empty() ? 0 : (selector / 16u) % (text.size() + 1);
  const std::string head = text.substr(0, split);
  const std::string tail = text.substr(split);
  const uint32_t composed =
      Parse(head, radix) * PowerOf(static_cast<uint32_t>(radix), tail.size()) + Parse(tail, radix);
  CHECK(whole == composed, "ParseRadixText is not positional", text);

  if (text.size() == 1) {
    const char c = text[0];
    int32_t expected;
    if (IsDecDigit(c)) {
      expected = c - '0';
    } else {
      int32_t s = static_cast<int8_t>(c);
      if (s >= 'A' && s <= 'Z') s += 32;
      expected = s - 87;
    }
    CHECK(whole == static_cast<uint32_t>(expected), "ParseRadixText: wrong character value", text);
  }

  if (radix == 16 && !text.empty() && text.size() <= 8) {
    bool hex = true;
    for (char c : text) hex = hex && IsHexDigit(c);
    if (hex) {
      const unsigned long v = std::strtoul(text.c_str(), nullptr, 16);
      CHECK(whole == static_cast<uint32_t>(v), "ParseRadixText differs from the hex number", text);
    }
  }
}

void CheckBaseAddress(const std::string& text) {
  std::string digits = text;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  } else if (!digits.empty() && (digits.back() == 'h' || digits.back() == 'H')) {
    digits.pop_back();
  }
  const long expected = HexNumber(digits);

  auto p = Copy(text);
  const bool accepted = qmr::IsBaseAddressText(p.get());
  CHECK(accepted == (expected >= 0), "IsBaseAddressText accepts the wrong texts", text);
  CHECK(std::memcmp(p.get(), text.c_str(), text.size() + 1) == 0,
        "IsBaseAddressText changed its text", text);
  if (!accepted) return;

  const char* d = qmr::BaseAddressDigits(p.get());
  CHECK(d >= p.get() && d <= p.get() + text.size(), "BaseAddressDigits left the text", text);
  CHECK(std::string(d) == digits, "BaseAddressDigits returned other digits", text);
  const int32_t value = qmr::ParseRadixText(d, 16);
  CHECK(value == expected, "an accepted base address converts to another number", text);

  // What the dialog shows for that number is accepted again and reads back.
  char shown[9];
  qmr::FormatHex(static_cast<uint32_t>(value), shown);
  CHECK(qmr::IsBaseAddressText(shown), "the shown base address is refused", text);
  CHECK(qmr::ParseRadixText(qmr::BaseAddressDigits(shown), 16) == value,
        "the shown base address reads back as another number", text);
}

void CheckFilterFrequency(const std::string& text) {
  bool plain = !text.empty();
  for (char c : text) plain = plain && IsDecDigit(c);
  bool expected = false;
  unsigned long long number = 0;
  if (plain) {
    const size_t first = text.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : text.substr(first);
    expected = significant.size() <= 7 &&
               (number = std::strtoull(significant.c_str(), nullptr, 10)) <= 1048575u;
  }
  auto p = Copy(text);
  const bool accepted = qmr::IsFilterFrequencyText(p.get());
  CHECK(accepted == expected, "IsFilterFrequencyText accepts the wrong texts", text);
  if (accepted) {
    CHECK(qmr::ParseDecimalText(p.get()) == number,
          "an accepted filter frequency reads as another number", text);
  }
}

void CheckDecimal(const std::string& text) {
  auto p = Copy(text);
  const uint32_t value = qmr::ParseDecimalText(p.get());
  // strtoul agrees on blanks, sign and digits as long as nothing overflows.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i + digits < text.size() && IsDecDigit(text[i + digits])) ++digits;
  if (digits <= 9) {
    const uint32_t expected = static_cast<uint32_t>(std::strtoul(p.get(), nullptr, 10));
    CHECK(value == (digits == 0 ? 0u : expected), "ParseDecimalText differs from strtoul", text);
  }
}

void CheckFormats(const uint8_t* data, size_t size) {
  uint32_t v = 0;
  std::memcpy(&v, data, size < 4 ? size : 4);
  std::unique_ptr<char[]> hex(new char[9]);
  qmr::FormatHex(v, hex.get());
  CHECK(std::strtoul(hex.get(), nullptr, 16) == v, "FormatHex does not read back", hex.get());
  std::unique_ptr<char[]> dec(new char[11]);
  qmr::FormatDecimal(v, dec.get());
  CHECK(std::strtoul(dec.get(), nullptr, 10) == v, "FormatDecimal does not read back", dec.get());
  CHECK(v == 0 || (hex[0] != '0' && dec[0] != '0'), "a leading zero", hex.get());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t selector = data[0];
  const char* text = reinterpret_cast<const char*>(data + 1);
  const std::string t(text, strnlen(text, size - 1));
  CheckRadix(t, selector);
  CheckBaseAddress(t);
  CheckFilterFrequency(t);
  CheckDecimal(t);
  CheckFormats(data + 1, size - 1);
  return 0;
}
