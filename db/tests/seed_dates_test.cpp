// Date placeholders in seed SQL are filled with the local time they name,
// and a placeholder that is misspelt is refused rather than left for the
// database engine to trip over.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <stdexcept>
#include <string>

#include "drovana_db/seed_dates.h"

namespace drovana::db {
namespace {

// The test's own time zone for the length of one test.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

// 2023-11-14 22:13:20 UTC, OLE day 45244.
constexpr std::time_t kMoment = 1700000000;

TEST(SeedDates, PlaceholdersBecomeTheLocalOleDayAndTimeOfDay) {
  struct Case {
    const char* tz;
    const char* sql;
    const char* want;
  } cases[] = {
      {"UTC0", "({{NOW:DAY}}, {{NOW:TIME}})", "(45244, 0.92592592592592593)"},
      // Two minutes later, and a clock one hour east: the time of day moves.
      {"UTC0", "{{NOW+2min:TIME}}", "0.92731481481481481"},
      {"CET-1", "{{NOW:TIME}}", "0.96759259259259256"},
      // Far enough east (or later) to be the next day.
      {"JST-9", "{{NOW:DAY}} {{NOW:TIME}}", "45245 0.30092592592592593"},
      {"UTC0", "{{NOW+120min:DAY}}", "45245"},
      // Text around and between placeholders is kept as it stands.
      {"UTC0", "'{{' || x || '}}'", "'{{' || x || '}}'"},
  };
  for (const Case& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(FillSeedDates(c.sql, kMoment), c.want) << c.tz << " " << c.sql;
  }
}

TEST(SeedDates, AMisspeltPlaceholderIsRefusedNotPassedOn) {
  for (const char* sql : {"{{NOW}}", "{{NOW:DATE}}", "{{NOW+2:DAY}}", "{{NOW+min:DAY}}", "{{NOW+2min:DAY}",
                          "{{NOW+123456min:DAY}}", "{{NOW-2min:TIME}}"}) {
    try {
      const std::string out = FillSeedDates(sql, kMoment);
      ADD_FAILURE() << sql << " became " << out;
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find("{{NOW"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace drovana::db
