#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

#include "foundation/format.h"

using namespace vantrel;

namespace {

TEST(Format, FillsMatchingArguments) {
  EXPECT_EQ(Format("%.2f%s", 1.5, "Kb"), "1.50Kb");
  EXPECT_EQ(Format("%08X", 255u), "000000FF");
  EXPECT_EQ(Format("%-7s|", std::string("ab")), "ab     |");
  EXPECT_EQ(Format("%d", int64_t{1} << 40), "1099511627776");  // no length modifier needed
  EXPECT_EQ(Format("%u", uint64_t{18446744073709551615ULL}), "18446744073709551615");
  EXPECT_EQ(Format("100%%"), "100%");
  EXPECT_EQ(Format("%c%c", 'o', 'k'), "ok");
  EXPECT_EQ(Format("plain text"), "plain text");
}

TEST(Format, MismatchesRaiseInsteadOfReadingWildMemory) {
  const std::pair<const char*, std::function<std::string()>> cases[] = {
      {"missing argument", [] { return Format("%d"); }},
      {"too few arguments", [] { return Format("%d %d", 1); }},
      {"text for a number", [] { return Format("%d", "str"); }},
      {"number for a text", [] { return Format("%s", 42); }},
      {"double for hex", [] { return Format("%x", 3.5); }},
      {"integer for a float", [] { return Format("%.2f", 1); }},
      {"%n is never written", [] { return Format("%n", 1); }},
      {"dangling percent", [] { return Format("abc%"); }},
      {"width without a directive", [] { return Format("%5"); }},
  };
  for (const auto& [name, call] : cases) {
    SCOPED_TRACE(name);
    EXPECT_THROW(call(), EFormatError);
  }
  // A null text is shown, not followed.
  EXPECT_EQ(Format("%s", static_cast<const char*>(nullptr)), "(null)");
}

}  // namespace
