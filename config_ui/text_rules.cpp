/*
 * Turns the configuration dialog's numbers into text and back, with the checks kept apart from the
 * conversions. The parsers refuse nothing, so a text has to pass its check before it is parsed. A
 * base address must also go through BaseAddressDigits, since ParseRadixText would count a prefix
 * or suffix as digits.
 */
#include "config_ui/text_rules.h"

#include <cstddef>

#include "config_ui/config.h"

namespace qmr {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

// Digits come out lowest first and are reversed into out. Zero still gives one digit, and a 32-bit
// value has at most 10 decimal digits, so out needs room for 11 characters.
void FormatInRadix(uint32_t value, uint32_t radix, char* out) {
  char digits[11];
  int n = 0;
  do {
    const uint32_t d = value % radix;
    digits[n++] = static_cast<char>(d < 10 ? '0' + d : 'a' + (d - 10));
    value /= radix;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = '\0';
}

// The start and length of the digits of a base address text, without its
// "0x" or "H".
void BaseAddressSpan(const char* text, size_t* start, size_t* length) {
  size_t n = Length(text);
  size_t s = 0;
  // The two forms exclude each other: 0x240H keeps its H among the digits, and IsBaseAddressText
  // then refuses it.
  if (n >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    s = 2;
  } else if (n >= 1 && (text[n - 1] == 'h' || text[n - 1] == 'H')) {
    --n;
  }
  *start = s;
  *length = n - s;
}

}  // namespace

void FormatHex(uint32_t value, char* out) {
  FormatInRadix(value, 16, out);
}
void FormatDecimal(uint32_t value, char* out) {
  FormatInRadix(value, 10, out);
}

int32_t ParseRadixText(const char* text, int32_t radix) {
  const size_t n = Length(text);
  uint32_t sum = 0;
  uint32_t power = 1;
  for (size_t position = 0; position < n; ++position) {
    const char c = text[n - 1 - position];
    int32_t value;
    if (IsDigit(c)) {
      value = c - '0';
    } else {
      int32_t ch = static_cast<int8_t>(c);
      if (ch >= 'A' && ch <= 'Z') ch += 'a' - 'A';
      // 87 is 'a' - 10, so 'f' (102) gives 15.
      value = ch - 87;
    }
    sum += static_cast<uint32_t>(value) * power;
    power *= static_cast<uint32_t>(radix);
  }
  return static_cast<int32_t>(sum);
}

// Stops at the first character that is not a digit, and gives 0 if there are none. A minus wraps
// modulo 2^32: -1 gives 4294967295.
uint32_t ParseDecimalText(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  uint32_t value = 0;
  for (; IsDigit(*p); ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  return negative ? 0u - value : value;
}

bool IsBaseAddressText(const char* text) {
  size_t start = 0;
  size_t length = 0;
  BaseAddressSpan(text, &start, &length);
  if (length == 0) return false;
  uint32_t value = 0;
  for (size_t i = start; i < start + length; ++i) {
    const int d = HexValue(text[i]);
    if (d < 0) return false;
    value = value * 16u + static_cast<uint32_t>(d);
    // Testing after each digit keeps a long text from wrapping round to a small value.
    if (value > 0xFFFF) return false;
  }
  return true;
}

// Cuts the suffix off in the caller's buffer and returns a pointer into it.
const char* BaseAddressDigits(char* text) {
  size_t start = 0;
  size_t length = 0;
  BaseAddressSpan(text, &start, &length);
  text[start + length] = '\0';
  return text + start;
}

// Stricter than ParseDecimalText: signs and spaces are refused too.
bool IsFilterFrequencyText(const char* text) {
  if (*text == '\0') return false;
  uint32_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (!IsDigit(*p)) return false;
    value = value * 10u + static_cast<uint32_t>(*p - '0');
    if (value > kMaxFilterFrequency) return false;
  }
  return true;
}

}  // namespace qmr
