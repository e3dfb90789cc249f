/*
 * Checks ParseByteSize against a table of accepted and rejected texts, including both sides of the
 * 1 TiB bound. Also checks DayLogLimitFromEnvironment for an unset variable, a suffixed size and
 * zero. A value that is not a size must give the default and a warning naming the value.
 */
#include "DayLogLimit.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "LogBuffer.h"

namespace {

TEST(DayLogLimit, SizesAreBytesOrBinaryMultiplesUpToOneTebibyte) {
  struct Case {
    const char* text;
    bool ok;
    std::uint64_t bytes;
  } cases[] = {
      {"0", true, 0},           {"100", true, 100},
      {"64M", true, 64ull << 20}, {"64m", true, 64ull << 20},
      {"3k", true, 3072},       {"2G", true, 2ull << 30},
      {"1024G", true, 1ull << 40}, {"1025G", false, 0},
      {"1099511627776", true, 1ull << 40}, {"1099511627777", false, 0},
      {"", false, 0},           {"M", false, 0},
      {"-1", false, 0},         {"1.5M", false, 0},
      {"64 M", false, 0},       {"64MB", false, 0},
      {"99999999999999999999", false, 0},
  };
  for (const Case& c : cases) {
    std::uint64_t bytes = 0;
    EXPECT_EQ(ParseByteSize(c.text, bytes), c.ok) << c.text;
    // Only accepted texts are checked for their byte count. A rejected text is checked only for
    // the false result.
    if (c.ok) {
      EXPECT_EQ(bytes, c.bytes) << c.text;
    }
  }
}

TEST(DayLogLimit, TheEnvironmentSetsItAndAValueThatIsNoSizeIsSaidAndGivesTheDefault) {
  // The warning starts non-empty to show that the function empties it.
  std::string warning = "stale";
  ::unsetenv(kDayLogLimitVariable);
  EXPECT_EQ(DayLogLimitFromEnvironment(warning), LogBuffer::kDefaultDayFileLimit);
  EXPECT_EQ(warning, "");
  ::setenv(kDayLogLimitVariable, "1M", 1);
  EXPECT_EQ(DayLogLimitFromEnvironment(warning), 1u << 20);
  ::setenv(kDayLogLimitVariable, "0", 1);
  EXPECT_EQ(DayLogLimitFromEnvironment(warning), 0u);
  ::setenv(kDayLogLimitVariable, "lots\x1b", 1);
  EXPECT_EQ(DayLogLimitFromEnvironment(warning), LogBuffer::kDefaultDayFileLimit);
  EXPECT_EQ(warning.rfind("Warning: DROVANA_LOG_MAX_SIZE=\"lots?\" is not a size", 0), 0u) << warning;
  ::unsetenv(kDayLogLimitVariable);
}

}  // namespace
