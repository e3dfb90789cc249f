/*
 * Holds a saved query's state (its text, its translation and one parameter value per parameter) in
 * a QueryState that a QueryDef and the recordsets opened from it share. The text is translated
 * once, when the state is made. A text that fails keeps its error, and every later use through T()
 * throws it. Parameters start unset, are converted to their declared type when set, and binding
 * refuses while any stays unset.
 */
#include "dao/querydef.h"

#include <strings.h>

#include <cmath>
#include <cstdlib>

#include "connection.h"

namespace dao {

std::shared_ptr<QueryState> MakeQueryState(std::shared_ptr<Connection> conn, std::string name, std::string jet,
                                           OleDate created, OleDate updated) {
  auto q = std::make_shared<QueryState>();
  q->conn = std::move(conn);
  q->name = std::move(name);
  q->jet = std::move(jet);
  q->created = created;
  q->updated = updated;
  try {
    // One empty value per translated parameter, so values and params keep the same indexes.
    q->tr = jetsql::Translate(q->jet);
    q->values.resize(q->tr->params.size());
  } catch (const jetsql::TranslateError& e) {
    q->tr_error = e.what();
  }
  return q;
}

const jetsql::Translation& QueryState::T() const {
  // Reported only on use, so a query with bad syntax can still be made, named and listed.
  if (!tr) Throw(kErrReserved, "Syntax error in query '" + name + "': " + tr_error);
  return *tr;
}

void QueryState::BindParams(Statement& s) const {
  const jetsql::Translation& t = T();
  // Every unset value is counted, so the message gives how many are still needed.
  int missing = 0;
  for (const auto& v : values)
    if (!v) ++missing;
  if (missing) Throw(kErrTooFewParameters, "Too few parameters. Expected " + std::to_string(missing) + ".");
  const int count = s.ParamCount();
  // Only the first min(params, ParamCount) places are bound; a statement with more places, such as
  // a fetch with key places after the parameters, has those bound by its caller.
  for (size_t i = 0; i < t.params.size() && static_cast<int>(i) < count; ++i)
    s.Bind(static_cast<int>(i) + 1, *values[i]);
}

jetsql::PrimaryKeyLookup QueryState::PkLookup() const {
  // The lambda holds its own copy of the connection pointer, so the lookup keeps the connection
  // alive as long as the lookup is held.
  std::shared_ptr<Connection> c = conn;
  return [c](const std::string& table) { return c->Table(table).pk; };
}

jetsql::PrimaryKeyLookup QueryState::RowKeyLookup() const {
  std::shared_ptr<Connection> c = conn;
  return [c](const std::string& table) { return c->Table(table).row_key; };
}

const std::string& QueryDef::Name() const { return s_->name; }
const std::string& QueryDef::Sql() const { return s_->jet; }
OleDate QueryDef::DateCreated() const { return s_->created; }
OleDate QueryDef::LastUpdated() const { return s_->updated; }

std::vector<ParameterInfo> QueryDef::Parameters() const {
  std::vector<ParameterInfo> out;
  for (const jetsql::Param& p : s_->T().params) out.push_back({p.name, jetsql::ParamTypeName(p.type)});
  return out;
}

namespace {

[[noreturn]] void ConversionError(const std::string& name) {
  Throw(kErrConversion, "Data type conversion error (parameter " + name + ").");
}

// The value converted to the parameter's declared type.
Variant Coerce(const jetsql::Param& p, const Variant& v) {
  using jetsql::ParamType;
  // A null value, or any value for an untyped parameter, is kept as given.
  if (v.is_null() || p.type == ParamType::kUntyped) return v;
  // Text must be a whole base-10 number within [lo, hi]: "12x" fails, and "300" fails for a byte.
  // A date's day count is range-checked, then rounded to the nearest integer.
  auto integer = [&](int64_t lo, int64_t hi) -> int64_t {
    if (v.type() == Variant::Type::kText) {
      const std::string& t = std::get<std::string>(v.value());
      char* end = nullptr;
      long long n = std::strtoll(t.c_str(), &end, 10);
      if (t.empty() || *end != '\0') ConversionError(p.name);
      if (n < lo || n > hi) ConversionError(p.name);
      return n;
    }
    if (v.type() == Variant::Type::kDate) {
      double d = std::get<OleDate>(v.value()).days;
      if (!(d >= static_cast<double>(lo) && d <= static_cast<double>(hi))) ConversionError(p.name);
      return static_cast<int64_t>(std::llround(d));
    }
    int64_t n = v.AsInt();
    if (n < lo || n > hi) ConversionError(p.name);
    return n;
  };
  switch (p.type) {
    case ParamType::kInt: return Variant(static_cast<int32_t>(integer(INT32_MIN, INT32_MAX)));
    case ParamType::kSmallInt: return Variant(static_cast<int16_t>(integer(INT16_MIN, INT16_MAX)));
    case ParamType::kByte: return Variant(static_cast<uint8_t>(integer(0, 255)));
    case ParamType::kText: return Variant(v.AsText());
    // A number becomes a day count (2 gives OleDate{2.0}); text is refused.
    case ParamType::kDate:
      if (v.type() == Variant::Type::kDate) return v;
      if (v.type() == Variant::Type::kText) ConversionError(p.name);
      return Variant(OleDate{static_cast<double>(v.AsInt())});
    case ParamType::kUntyped: break;
  }
  return v;
}

}  // namespace

void QueryDef::SetParameter(std::string_view name, const Variant& value) {
  const jetsql::Translation& t = s_->T();
  int i = jetsql::FindParam(t, name);
  if (i < 0) Throw(kErrItemNotFound, "Item not found in this collection.");
  // Conversion comes before the store, so a value that fails leaves the old one in place.
  s_->values[static_cast<size_t>(i)] = Coerce(t.params[static_cast<size_t>(i)], value);
}

Variant QueryDef::Parameter(std::string_view name) const {
  const jetsql::Translation& t = s_->T();
  int i = jetsql::FindParam(t, name);
  if (i < 0) Throw(kErrItemNotFound, "Item not found in this collection.");
  const auto& v = s_->values[static_cast<size_t>(i)];
  // An unset parameter reads as an empty Variant.
  return v ? *v : Variant();
}

Recordset QueryDef::OpenRecordset() const { return Recordset(s_); }

int64_t QueryDef::Execute() {
  const jetsql::Translation& t = s_->T();
  if (t.kind == jetsql::Kind::kSelect) Throw(kErrInvalidArgument, "Cannot execute a select query.");
  Connection& c = *s_->conn;
  // Checked before preparing, so a fenced connection runs nothing.
  c.RefuseIfFenced();
  Statement& s = c.Prepare(t.sql);
  // Resets the statement when the scope is left, even on a throw, so the cached statement can be
  // used again.
  StmtReset reset(s);
  s_->BindParams(s);
  while (StepIn(s, s_->name)) {
  }
  return s.Changes();
}

std::string QueryDef::TranslatedSql() const {
  const jetsql::Translation& t = s_->T();
  if (t.kind != jetsql::Kind::kSelect) return t.sql;
  return "SELECT " + t.select_list + " FROM " + t.from + (t.where.empty() ? "" : " WHERE " + t.where) +
         " ORDER BY " + jetsql::EffectiveOrder(t, s_->PkLookup());
}

}  // namespace dao
