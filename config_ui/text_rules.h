// The conversions between the dialog's numbers and its control texts, and the
// rules a text must follow before OK takes it back.
#pragma once

#include <cstdint>

namespace qmr {

// Lower-case hexadecimal without leading zeros ("240", "0"). `out` holds at
// least 9 characters.
void FormatHex(uint32_t value, char* out);
// Unsigned decimal ("100", "0"). `out` holds at least 11 characters.
void FormatDecimal(uint32_t value, char* out);

// The filter edits' conversion: leading white space, an optional sign, then
// decimal digits up to the first other character, accumulated in 32 bits with
// wrap-around; 0 without digits.
uint32_t ParseDecimalText(const char* text);

// True when `text` is a base address the dialog accepts: hexadecimal digits,
// at least one, optionally behind "0x"/"0X" or followed by "h"/"H" (not
// both), with a value of at most 0xFFFF.
bool IsBaseAddressText(const char* text);
// Strips the "0x" or "H" of an accepted base address text in place and
// returns its digits.
const char* BaseAddressDigits(char* text);

// True when `text` is a filter frequency the dialog accepts: decimal digits
// only, at least one, with a value of at most 1,048,575 (what the registry's
// packed filter value holds).
bool IsFilterFrequencyText(const char* text);

constexpr uint32_t kMaxFilterFrequency = 0xFFFFF;

}  // namespace qmr
