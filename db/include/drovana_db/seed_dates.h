// Dates in seed SQL.  No date expression reads the same on SQLite and on
// PostgreSQL (PostgreSQL's LOCALTIMESTAMP follows the session's time zone),
// so a seed names the local time at which it is applied by a placeholder,
// and the value is written in before either engine reads the text:
//   {{NOW:DAY}}          whole days of the OLE date (days since 1899-12-30)
//   {{NOW:TIME}}         its time of day, as a fraction of a day
//   {{NOW+Nmin:DAY}}     the same N minutes later (N from 0 to 99999)
//   {{NOW+Nmin:TIME}}
#pragma once

#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>

namespace drovana::db {

// `sql` with every date placeholder replaced by its value at `now`, read as
// local time.  Throws std::invalid_argument naming a "{{NOW" that is not
// one of the placeholders above.
std::string FillSeedDates(std::string_view sql, std::time_t now);

}  // namespace drovana::db
