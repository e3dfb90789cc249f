/*
 * Keeps a connection's table descriptions, looked up without regard to case and described by the
 * backend only once each. Adds the connection's clock and two helpers for statements: one labels a
 * failing step with its query, the other turns a result column into a Variant.
 */
#include "connection.h"

#include <strings.h>

#include <cctype>
#include <ctime>

namespace dao {
namespace {

// Table keys are lower-cased, so "Orders" and "ORDERS" share one cached description.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

bool TableInfo::HasColumn(std::string_view c) const { return !Column(c).empty(); }

// Lengths are compared first, so a prefix never matches: "Id" does not find "IdNo". The result is
// the column's stored spelling, or empty when there is none.
std::string TableInfo::Column(std::string_view c) const {
  for (const std::string& col : columns)
    if (col.size() == c.size() && strncasecmp(col.data(), c.data(), c.size()) == 0) return col;
  return {};
}

bool Connection::HasTable(std::string_view name) {
  // Only tables found are cached. A miss asks the backend again next time, so a table created
  // later is still seen.
  if (tables.count(Lower(name))) return true;
  if (!be->HasTable(name)) return false;
  // Described now, the table is known from here on as every described
  // table is: the catalog's lookups cost no question to the engine each.
  Table(name);
  return true;
}

const TableInfo& Connection::Table(std::string_view name) {
  const std::string key = Lower(name);
  auto it = tables.find(key);
  if (it != tables.end()) return it->second;
  return tables.emplace(key, be->Describe(name)).first->second;
}

OleDate Connection::Now() const {
  // An injected clock, when given, replaces the system time for every catalog date.
  if (options.clock) return options.clock();
  return OleDateFromTime(std::time(nullptr));
}

bool StepIn(Statement& s, std::string_view query) {
  try {
    return s.Step();
  } catch (const Error& e) {
    const int n = e.number();
    // Only busy, unknown-table, unknown-field and syntax errors get the query's name appended.
    // Everything else, and every error when no name is given, is rethrown unchanged.
    if (query.empty() || !(n == kErrLocked || n == kErrUnknownTable || n == kErrUnknownField || n == kErrReserved))
      throw;
    throw Error(e.code(), e.description() + " (" + std::string(query) + ")");
  }
}

Variant ColumnVariant(const Statement& s, int col) {
  switch (s.Type(col)) {
    case backend::ValueType::kNull: return Variant();
    case backend::ValueType::kInteger: {
      const int64_t v = s.Int64(col);
      // Values that do not fit 32 bits come back as decimal text, e.g. 3000000000 becomes
      // "3000000000".
      if (v < INT32_MIN || v > INT32_MAX) return Variant(std::to_string(v));
      return Variant(static_cast<int32_t>(v));
    }
    case backend::ValueType::kFloat: return Variant(OleDate{s.Double(col)});
    case backend::ValueType::kText: break;
  }
  return Variant(std::string(s.Text(col)));
}

}  // namespace dao
