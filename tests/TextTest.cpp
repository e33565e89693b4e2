// The text rules that the port's name, the device mapping, the mode string and the catalogue
// share: one table per rule, with the edges each caller relies on.
#include <gtest/gtest.h>

#include <string>

#include "platform/Text.h"

using namespace platform;

namespace {

TEST(Text, ComNameLengthTakesComInAnyCaseAndEveryDigitAfterIt) {
  const struct {
    std::string Text;
    std::size_t Length;
  } Cases[] = {
      {"COM1", 4}, {"com12: BAUD=9600", 5}, {"cOm007", 6}, {"COM", 3}, {"COMX", 3},
      {"CO", 0},   {"", 0},                 {"XCOM1", 0}, {"C0M1", 0}, {std::string("COM1\0" "2", 6), 4},
  };
  for (const auto& C : Cases) EXPECT_EQ(ComNameLength(C.Text), C.Length) << C.Text;
}

TEST(Text, UpperCaseChangesOnlyAToZAndTrimDropsCodesUpToSpace) {
  EXPECT_EQ(UpperCase("az AZ 09 \xe4\xfc_{}"), "AZ AZ 09 \xe4\xfc_{}");
  EXPECT_EQ(Trim(std::string("\0\t x y \r\n\x1f", 10)), "x y");
  EXPECT_EQ(Trim(" \xa0x\xa0 "), "\xa0x\xa0");  // bytes above 127 are text
  EXPECT_EQ(Trim("  "), "");
  EXPECT_EQ(Trim("\x01x\x1a", [](char C) { return C == '\x1a'; }), "\x01x");
}

TEST(Text, PrintableShowsControlCodesAndKeepsTheRest) {
  const struct {
    std::string Text, Shown;
  } Cases[] = {
      {"", ""},
      {"/dev/ttyUSB0", "/dev/ttyUSB0"},
      {"\x1b]0;title\x07", "\\x1B]0;title\\x07"},
      {"\x1b[2J", "\\x1B[2J"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x1f\x7f", "\\x1F\\x7F"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // UTF-8 text, € among it
      {"\xc2\x9b" "2J \xc2\x85", "\\xC2\\x9B2J \\xC2\\x85"},  // the C1 codes as UTF-8
      {"\xc2\xa0\xc2", "\xc2\xa0\xc2"},  // a no-break space, a lone lead byte
      {"back\\slash", "back\\slash"},
  };
  for (const auto& C : Cases) EXPECT_EQ(Printable(C.Text), C.Shown) << C.Shown;
}

}  // namespace
