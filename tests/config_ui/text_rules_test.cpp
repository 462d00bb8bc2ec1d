// The dialog's conversions between numbers and texts, and the rules OK holds
// the base address and filter frequency texts to.
#include "config_ui/text_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config_ui/config.h"

namespace {

// The expected values fit one rule: a digit weighs its code minus 48, 'F' its code minus 55, and
// the other characters here their code minus 87, each times the radix to the power of the places
// to its right. So 'k' is 107 - 87 = 20 and a blank 32 - 87 = -55.
TEST(ParseRadixText, WeighsEveryCharacterByItsPosition) {
  struct Case {
    const char* text;
    int32_t radix;
    uint32_t value;
  };
  const Case cases[] = {
      {"240", 16, 0x240},
      {"3F8", 16, 0x3F8},
      {"3f8", 16, 0x3F8},
      {"", 16, 0},
      {"12345", 16, 0x12345},
      // No character is rejected: 'x' weighs 33, 'g' 16, a blank -55.
      {"0x240", 16, 33u * 0x1000 + 0x240},
      {"g", 16, 16},
      {"1 ", 16, 0x10u - 55u},
      {"100k", 10, 1000u * 1 + 0 + 0 + 20},
      // Bytes from 0x80 up count as negative characters: 0xE9 is -23, minus 87.
      {"\xE9", 16, static_cast<uint32_t>(-23 - 87)},
      // 32-bit wrap-around of the sum and of the powers.
      {"100000000", 16, 0},
      {"ffffffff1", 16, 0xFFFFFFF1u},
      {"777", 8, 0777},
  };
  // The cast compares 32-bit patterns, so a sum that wrapped matches whatever its sign.
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<uint32_t>(qmr::ParseRadixText(c.text, c.radix)), c.value)
        << '"' << c.text << "\" radix " << c.radix;
  }
}

// Unlike ParseRadixText, this stops at the first character that is no digit: "100k" is 100 here
// and 1020 there. Results wrap at 32 bits, so 4294967297 gives 1.
TEST(ParseDecimalText, TakesSignAndLeadingDigits) {
  EXPECT_EQ(qmr::ParseDecimalText("100"), 100u);
  EXPECT_EQ(qmr::ParseDecimalText("  +42x"), 42u);
  EXPECT_EQ(qmr::ParseDecimalText("100k"), 100u);
  EXPECT_EQ(qmr::ParseDecimalText("-5"), 0xFFFFFFFBu);
  EXPECT_EQ(qmr::ParseDecimalText("abc"), 0u);
  EXPECT_EQ(qmr::ParseDecimalText("4294967297"), 1u);
}

// Prefix and suffix exclude each other. The limit is on the value, not the length: "0000ffff"
// passes and "10000" does not.
TEST(BaseAddressText, AcceptsHexWithOptionalPrefixOrSuffix) {
  struct Case {
    const char* text;
    bool accepted;
    const char* digits;
  };
  const Case cases[] = {
      {"240", true, "240"},           {"0x240", true, "240"},     {"0X3F8", true, "3F8"},
      {"240H", true, "240"},          {"2a0h", true, "2a0"},      {"FFFF", true, "FFFF"},
      {"0000ffff", true, "0000ffff"}, {"0", true, "0"},           {"0h", true, "0"},
      {"", false, nullptr},           {"0x", false, nullptr},     {"H", false, nullptr},
      {"10000", false, nullptr},      {"0x240H", false, nullptr}, {" 240", false, nullptr},
      {"240 ", false, nullptr},       {"24g", false, nullptr},    {"-240", false, nullptr},
      {"x240", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qmr::IsBaseAddressText(c.text), c.accepted) << '"' << c.text << '"';
    if (c.accepted) {
      char buffer[20];
      // BaseAddressDigits gets a writable copy, since "240H" has to come back without its suffix.
      std::strcpy(buffer, c.text);
      EXPECT_STREQ(qmr::BaseAddressDigits(buffer), c.digits);
    }
  }
}

// The largest value is 2^20 - 1 = 1048575, and leading zeros do not count against it.
TEST(FilterFrequencyText, AcceptsPlainDecimalUpTo20Bits) {
  for (const char* ok : {"0", "9", "280000", "1048575", "0001048575"}) {
    EXPECT_TRUE(qmr::IsFilterFrequencyText(ok)) << ok;
  }
  for (const char* bad : {"", "1048576", "99999999999", "100k", "-5", "+5", " 5", "5 ", "1e3"}) {
    EXPECT_FALSE(qmr::IsFilterFrequencyText(bad)) << bad;
  }
}

// 4294967291 would be -5 as a signed number, so it shows that FormatDecimal is unsigned.
TEST(NumberTexts, LowerCaseHexAndDecimalWithoutLeadingZeros) {
  char buffer[20];
  qmr::FormatHex(0x2A0, buffer);
  EXPECT_STREQ(buffer, "2a0");
  qmr::FormatHex(0, buffer);
  EXPECT_STREQ(buffer, "0");
  qmr::FormatHex(0xFFFF, buffer);
  EXPECT_STREQ(buffer, "ffff");
  qmr::FormatDecimal(4294967291u, buffer);
  EXPECT_STREQ(buffer, "4294967291");
  qmr::FormatDecimal(0, buffer);
  EXPECT_STREQ(buffer, "0");
}

}  // namespace
