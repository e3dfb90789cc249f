/*
 * Copies seed SQL and replaces each "{{NOW" placeholder, which may carry a +Nmin offset, with the
 * local date's OLE day number or its time-of-day fraction; any other text after "{{NOW" throws.
 */
#include "drovana_db/seed_dates.h"

#include <cstdio>

#include "platform/time/clock.h"

namespace drovana::db {

namespace {

constexpr std::string_view kOpen = "{{NOW";

// Removes word from the front of s only when s starts with it; otherwise s is left as it was.
bool Take(std::string_view& s, std::string_view word) {
  if (s.substr(0, word.size()) != word) return false;
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

std::string FillSeedDates(std::string_view sql, std::time_t now) {
  std::string out;
  out.reserve(sql.size());
  for (size_t at = 0;;) {
    const size_t open = sql.find(kOpen, at);
    out.append(sql.substr(at, open == std::string_view::npos ? std::string_view::npos : open - at));
    if (open == std::string_view::npos) return out;

    std::string_view rest = sql.substr(open + kOpen.size());
    const auto refuse = [&] {
      const std::string_view shown = sql.substr(open, 40);
      throw std::invalid_argument("a date placeholder that is not {{NOW[+Nmin]:DAY}} or {{NOW[+Nmin]:TIME}}: " +
                                  std::string(shown.substr(0, shown.find('\n'))));
    };
    long minutes = 0;
    if (Take(rest, "+")) {
      int digits = 0;
      // At most five digits are read, so "+123456min" stops at 12345, finds "6min" rather than
      // "min", and is refused.
      while (!rest.empty() && rest[0] >= '0' && rest[0] <= '9' && digits < 5) {
        minutes = minutes * 10 + (rest[0] - '0');
        rest.remove_prefix(1);
        ++digits;
      }
      if (digits == 0 || !Take(rest, "min")) refuse();
    }
    bool day = false;
    if (Take(rest, ":DAY}}")) day = true;
    else if (!Take(rest, ":TIME}}")) refuse();

    platform::time::LocalTime t;
    if (!platform::time::ToLocal(now + static_cast<std::time_t>(minutes) * 60, t))
      throw std::invalid_argument("the local time cannot be read for a date placeholder");
    t.millisecond = 0;
    char text[40];
    if (day) {
      // Zeroed so that only the day counts, since the DAY placeholder names whole days.
      t.hour = t.minute = t.second = 0;
      std::snprintf(text, sizeof text, "%.0f", platform::time::ToOleDate(t));
    } else {
      // Seconds since midnight over 86400, so 06:00:00 gives 0.25; %.17g keeps every digit of the
      // double.
      std::snprintf(text, sizeof text, "%.17g", ((t.hour * 60.0 + t.minute) * 60.0 + t.second) / 86400.0);
    }
    out += text;
    // Resumes just after the closing braces, found from where rest now starts within sql.
    at = static_cast<size_t>(rest.data() - sql.data());
  }
}

}  // namespace drovana::db
