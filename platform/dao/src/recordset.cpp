#include "dao/recordset.h"

#include <strings.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "connection.h"
#include "rowcodec.h"

namespace dao {

namespace {
constexpr int64_t kNoRow = INT64_MIN;  // rowid of a base table absent from a row (outer join)

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string QuoteIdent(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    if (ch == '"') out += '"';
    out += ch;
  }
  return out + "\"";
}

// A row-key column as the SQL names it; SQLite's rowid unquoted.
std::string KeyIdent(const std::string& col) { return col == "rowid" ? col : QuoteIdent(col); }
}  // namespace

// Holds one read transaction over a block read, so that its rows come from
// one snapshot and the read locks are taken once per block instead of once
// per row.  It ends with the call: nothing stays open between calls.
class BlockReadTxn {
 public:
  explicit BlockReadTxn(backend::Backend& be) : be_(be), own_(!be.InTransaction()) {
    if (!own_) return;
    try {
      be_.Begin(backend::Txn::kRead);
    } catch (const Error&) {
      own_ = false;  // the rows are read one by one instead
    }
  }
  BlockReadTxn(const BlockReadTxn&) = delete;
  BlockReadTxn& operator=(const BlockReadTxn&) = delete;
  ~BlockReadTxn() {
    if (!own_) return;
    try {
      be_.Commit();
    } catch (const Error&) {
      be_.Rollback();
    }
  }

 private:
  backend::Backend& be_;
  bool own_;
};

struct RecordsetImpl {
  std::shared_ptr<QueryState> q;
  Connection* conn = nullptr;
  std::string keyset_sql, fetch_sql;
  std::vector<std::string> tables;  // real table names, FROM order
  struct Col {
    std::string name;
    int table = -1;      // index into tables; -1 = computed, read-only
    std::string origin;  // column of the base table
  };
  std::vector<Col> cols;
  // Statements of the connection's cache (they live as long as it does).
  Statement* keyset_stmt = nullptr;
  Statement* fetch_stmt = nullptr;
  // Many rows in one round trip, where the backend has it (else empty).
  std::string block_sql;
  Statement* block_stmt = nullptr;

  // Each row's key: every table's row-key columns, table after table
  // (key_at[t] is where table t's begin, key_len[t] how many it has).
  std::vector<size_t> key_at, key_len;
  size_t row_width = 0;
  std::vector<int64_t> keys;     // row_width values per row
  std::vector<uint8_t> deleted;  // per row: deleted through this recordset
  int64_t live = 0;
  int64_t pos = 0;
  bool bof = true, eof = true;

  enum class Mode { kNone, kEdit, kAdd } mode = Mode::kNone;
  struct Change {
    int table;
    std::string column;
    Variant value;
  };
  std::vector<Change> pending;

  size_t NTables() const { return tables.size(); }
  int64_t Rows() const { return static_cast<int64_t>(deleted.size()); }
  int64_t& KeyPart(int64_t row, size_t t, size_t j) { return keys[static_cast<size_t>(row) * row_width + key_at[t] + j]; }
  int64_t KeyPart(int64_t row, size_t t, size_t j) const {
    return keys[static_cast<size_t>(row) * row_width + key_at[t] + j];
  }
  // The table has no row in this row of the set (an outer join's missing side).
  bool Absent(int64_t row, size_t t) const { return KeyPart(row, t, 0) == kNoRow; }
  const TableInfo& Info(size_t t) const { return conn->Table(tables[t]); }

  void Open() {
    conn = q->conn.get();
    const jetsql::Translation& t = q->T();
    if (t.kind != jetsql::Kind::kSelect) Throw(kErrInvalidArgument, "Cannot open an action query as a recordset.");
    try {
      keyset_sql = jetsql::KeysetSql(t, q->PkLookup(), q->RowKeyLookup());
      fetch_sql = jetsql::FetchSql(t, q->RowKeyLookup());
    } catch (const jetsql::TranslateError& e) {
      Throw(kErrReserved, "Query '" + q->name + "' cannot be opened: " + e.what());
    }
    for (const jetsql::TableRef& r : t.tables) {
      const TableInfo& info = conn->Table(r.name);
      tables.push_back(info.name);
      key_at.push_back(row_width);
      key_len.push_back(info.row_key.size());
      row_width += info.row_key.size();
    }
    Statement& s = *(fetch_stmt = &conn->Prepare(fetch_sql));
    const int n = s.ColumnCount();
    for (int i = 0; i < n; ++i) {
      Col c;
      c.name = s.ColumnName(i);
      backend::ColumnOrigin o = s.Origin(i);
      if (!o.table.empty()) {
        for (size_t k = 0; k < tables.size(); ++k)
          if (IEq(tables[k], o.table)) c.table = static_cast<int>(k);
        c.origin = std::move(o.column);
      }
      cols.push_back(std::move(c));
    }
    keyset_stmt = &conn->Prepare(keyset_sql);
    std::vector<std::vector<std::string>> key_cols;
    for (size_t k = 0; k < tables.size(); ++k) key_cols.push_back(Info(k).row_key);
    block_sql = conn->be->BlockFetchSql(t, key_cols);
    Requery();
  }

  // The new keyset replaces the old one only when the whole query has run;
  // a query that fails leaves the set empty (BOF and EOF) and throws.
  void Requery() {
    CancelMode();
    std::vector<int64_t> fresh;
    size_t rows = 0;
    try {
      Statement& s = *keyset_stmt;
      StmtReset reset(s);
      q->BindParams(s);
      while (StepIn(s, q->name)) {
        for (size_t i = 0; i < row_width; ++i)
          fresh.push_back(s.Type(static_cast<int>(i)) == backend::ValueType::kNull ? kNoRow
                                                                                    : s.Int64(static_cast<int>(i)));
        ++rows;
      }
    } catch (...) {
      SetKeys({}, 0);
      throw;
    }
    SetKeys(std::move(fresh), rows);
  }

  void SetKeys(std::vector<int64_t>&& fresh, size_t rows) {
    keys = std::move(fresh);
    deleted.assign(rows, 0);
    live = Rows();
    pos = 0;
    bof = eof = live == 0;
  }

  bool HasCurrent() const { return !bof && !eof; }
  void RequireCurrent() const {
    if (!HasCurrent()) Throw(kErrNoCurrentRecord, "No current record.");
  }

  int64_t NextLive(int64_t from) const {  // first live row >= from, or Rows()
    while (from < Rows() && deleted[static_cast<size_t>(from)]) ++from;
    return from;
  }
  int64_t PrevLive(int64_t from) const {  // last live row <= from, or -1
    while (from >= 0 && deleted[static_cast<size_t>(from)]) --from;
    return from;
  }

  void CancelMode() {
    mode = Mode::kNone;
    pending.clear();
  }

  // Steps the fetch statement onto the row; false when the row is deleted
  // (through this recordset or by another program).  The caller holds the
  // reset guard.
  bool TryFetch(Statement& s, int64_t row) {
    if (deleted[static_cast<size_t>(row)]) return false;
    q->BindParams(s);
    const int p = static_cast<int>(q->T().params.size());
    for (size_t i = 0; i < row_width; ++i) {
      const int64_t k = keys[static_cast<size_t>(row) * row_width + i];
      if (k == kNoRow) s.BindNull(p + static_cast<int>(i) + 1);
      else s.BindInt64(p + static_cast<int>(i) + 1, k);
    }
    return StepIn(s, q->name);
  }
  void Fetch(Statement& s, int64_t row) {
    if (!TryFetch(s, row)) RowGone(row);
  }
  // A row of the set that cannot be read: deleted through this recordset or
  // by another program (3167), or lost to a damaged page (3049).
  [[noreturn]] void RowGone(int64_t row) {
    if (!deleted[static_cast<size_t>(row)]) conn->be->ThrowIfDamaged(tables);
    Throw(kErrRecordDeleted, "Record is deleted.");
  }

  std::vector<int> Resolve(std::span<const Binding> b, size_t record_size) const {
    std::vector<int> idx;
    idx.reserve(b.size());
    for (const Binding& x : b) {
      if (!BindingFits(x, record_size)) Throw(kErrInvalidArgument, std::string("Binding of ") + x.column + " does not fit the record.");
      int found = -1;
      for (size_t i = 0; i < cols.size() && found < 0; ++i)
        if (IEq(cols[i].name, x.column)) found = static_cast<int>(i);
      if (found < 0) Throw(kErrItemNotFound, std::string("Item not found in this collection (") + x.column + ").");
      idx.push_back(found);
    }
    return idx;
  }

  // Reads the row into rec; false (rec untouched) when the row is deleted.
  bool TryReadInto(int64_t row, uint8_t* rec, std::span<const Binding> b, const std::vector<int>& idx) {
    Statement& s = *fetch_stmt;
    StmtReset reset(s);
    if (!TryFetch(s, row)) return false;
    for (size_t i = 0; i < b.size(); ++i) StoreColumn(s, idx[i], b[i], rec);
    return true;
  }

  // Reads the live rows from the current one on, up to max_rows, with one
  // statement; returns how many landed in `out` and leaves the position on
  // the last row asked for.  Rows gone since the keyset was taken are
  // passed over.
  size_t ReadBlock(uint8_t* out, size_t record_size, size_t max_rows, std::span<const Binding> b,
                   const std::vector<int>& idx) {
    std::vector<int64_t> rows;
    for (int64_t p = pos; p < Rows() && rows.size() < max_rows; p = NextLive(p + 1)) rows.push_back(p);
    if (rows.empty()) return 0;
    if (block_stmt == nullptr) block_stmt = &conn->Prepare(block_sql);
    Statement& s = *block_stmt;
    StmtReset reset(s);
    q->BindParams(s);
    const int p = static_cast<int>(q->T().params.size());
    std::vector<std::optional<int64_t>> column(rows.size());
    for (size_t c = 0; c < row_width; ++c) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const int64_t k = keys[static_cast<size_t>(rows[i]) * row_width + c];
        column[i] = k == kNoRow ? std::nullopt : std::optional<int64_t>(k);
      }
      s.BindIntArray(p + static_cast<int>(c) + 1, column);
    }
    std::vector<uint8_t> got(rows.size(), 0);
    size_t n = 0;
    while (StepIn(s, q->name)) {
      const int64_t ord = s.Int64(0);
      if (ord < 1 || ord > static_cast<int64_t>(rows.size()) || got[static_cast<size_t>(ord - 1)]) continue;
      got[static_cast<size_t>(ord - 1)] = 1;
      for (size_t i = 0; i < b.size(); ++i) StoreColumn(s, idx[i] + 1, b[i], out + n * record_size);
      ++n;
    }
    if (n < rows.size()) conn->be->ThrowIfDamaged(tables);
    pos = rows.back();
    return n;
  }

  // Where SetField writes a column: (table index, base column).
  std::pair<int, std::string> Target(std::string_view column) {
    for (const Col& c : cols) {
      if (!IEq(c.name, column)) continue;
      if (c.table < 0) Throw(kErrReadOnly, "Field '" + std::string(column) + "' cannot be updated.");
      return {c.table, c.origin};
    }
    size_t dot = column.find('.');
    if (dot != std::string_view::npos) {
      std::string_view tn = column.substr(0, dot), cn = column.substr(dot + 1);
      const jetsql::Translation& t = q->T();
      for (size_t k = 0; k < t.tables.size(); ++k) {
        if (!IEq(t.tables[k].alias, tn) && !IEq(t.tables[k].name, tn)) continue;
        std::string real = conn->Table(tables[k]).Column(cn);
        if (!real.empty()) return {static_cast<int>(k), real};
      }
    } else {
      for (size_t k = 0; k < tables.size(); ++k) {
        std::string real = conn->Table(tables[k]).Column(column);
        if (!real.empty()) return {static_cast<int>(k), real};
      }
    }
    Throw(kErrItemNotFound, "Item not found in this collection (" + std::string(column) + ").");
  }

  // Runs a statement that returns no rows; returns the rows it changed.
  int64_t Run(Statement& s) {
    while (StepIn(s, q->name)) {
    }
    return s.Changes();
  }

  // " WHERE k1 = ?n AND k2 = ?n+1 ..." for table t's row key from ?first on.
  std::string KeyWhere(size_t t, int first) const {
    const TableInfo& info = Info(t);
    std::string w = " WHERE ";
    for (size_t j = 0; j < info.row_key.size(); ++j) {
      if (j) w += " AND ";
      w += KeyIdent(info.row_key[j]) + " = ?" + std::to_string(first + static_cast<int>(j));
    }
    return w;
  }
  void BindKey(Statement& s, int64_t row, size_t t, int first) const {
    for (size_t j = 0; j < key_len[t]; ++j) s.BindInt64(first + static_cast<int>(j), KeyPart(row, t, j));
  }
  // Which part of table t's row key a change of `column` moves, or -1.
  int KeyPartOf(size_t t, std::string_view column) const {
    const TableInfo& info = Info(t);
    for (size_t j = 0; j < info.row_key.size(); ++j)
      if (IEq(info.row_key[j], column)) return static_cast<int>(j);
    if (info.row_key.size() == 1 && !info.auto_key.empty() && IEq(info.auto_key, column)) return 0;
    return -1;
  }

  // Writes the pending changes of an Edit; with a condition, only when the
  // condition column still holds the value.  Returns false when a row was
  // not changed (condition not met, or the row is gone).
  bool WriteEdit(const std::pair<int, std::string>* cond, const Variant* expected) {
    const int64_t row = pos;
    std::vector<int> touched;
    for (const Change& c : pending) {
      bool seen = false;
      for (int t : touched) seen |= t == c.table;
      if (!seen) touched.push_back(c.table);
    }
    if (cond) {
      bool seen = false;
      for (int t : touched) seen |= t == cond->first;
      if (!seen) Throw(kErrInvalidArgument, "The condition column must belong to a table being changed.");
    }
    const bool txn = touched.size() > 1;
    backend::Backend& be = *conn->be;
    if (txn) be.Begin(backend::Txn::kWrite);
    bool ok = true;
    try {
      for (int ti : touched) {
        const size_t t = static_cast<size_t>(ti);
        if (Absent(row, t)) Throw(kErrReadOnly, "The row has no record in table " + tables[t] + ".");
        std::string sql = "UPDATE " + QuoteIdent(tables[t]) + " SET ";
        int n = 0;
        for (const Change& c : pending) {
          if (c.table != ti) continue;
          sql += (n ? ", " : "") + QuoteIdent(c.column) + " = ?" + std::to_string(n + 1);
          ++n;
        }
        sql += KeyWhere(t, n + 1);
        const int after_key = n + 1 + static_cast<int>(key_len[t]);
        const bool conditioned = cond && cond->first == ti;
        if (conditioned) sql += " AND " + QuoteIdent(cond->second) + " IS ?" + std::to_string(after_key);
        Statement& s = conn->Prepare(sql);
        StmtReset reset(s);
        int i = 1;
        std::vector<int64_t> new_key(key_len[t]);
        for (size_t j = 0; j < key_len[t]; ++j) new_key[j] = KeyPart(row, t, j);
        for (const Change& c : pending) {
          if (c.table != ti) continue;
          s.Bind(i++, c.value);
          const int part = KeyPartOf(t, c.column);
          if (part >= 0) new_key[static_cast<size_t>(part)] = c.value.AsInt();
        }
        BindKey(s, row, t, i);
        if (conditioned) s.Bind(after_key, *expected);
        if (Run(s) == 0) {
          if (!conditioned) RowGone(row);
          ok = false;
          break;
        }
        for (size_t j = 0; j < key_len[t]; ++j) KeyPart(row, t, j) = new_key[j];
      }
      if (txn) {
        if (ok) be.Commit();
        else be.Rollback();
      }
    } catch (...) {
      if (txn) be.Rollback();
      throw;
    }
    return ok;
  }

  void WriteAdd() {
    const std::string& table = tables[0];
    std::string names, marks;
    for (size_t i = 0; i < pending.size(); ++i) {
      names += (i ? ", " : "") + QuoteIdent(pending[i].column);
      marks += (i ? ", ?" : "?") + std::to_string(i + 1);
    }
    // The new row's key comes back with the insert.
    const TableInfo& info = Info(0);
    std::string returning;
    for (const std::string& k : info.row_key) returning += (returning.empty() ? "" : ", ") + KeyIdent(k);
    std::string sql = "INSERT INTO " + QuoteIdent(table) +
                      (pending.empty() ? " DEFAULT VALUES" : " (" + names + ") VALUES (" + marks + ")") +
                      " RETURNING " + returning;
    Statement& s = conn->Prepare(sql);
    StmtReset reset(s);
    for (size_t i = 0; i < pending.size(); ++i) s.Bind(static_cast<int>(i) + 1, pending[i].value);
    std::vector<int64_t> key;
    while (StepIn(s, q->name))
      if (key.empty())
        for (size_t j = 0; j < row_width; ++j) key.push_back(s.Int64(static_cast<int>(j)));
    if (key.size() != row_width) Throw(kErrReserved, "The new row of table " + table + " has no key.");
    keys.insert(keys.end(), key.begin(), key.end());
    deleted.push_back(0);
    ++live;
  }
};

Recordset::Recordset(std::shared_ptr<QueryState> query) : r_(std::make_unique<RecordsetImpl>()) {
  r_->q = std::move(query);
  r_->Open();
}
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;
Recordset::~Recordset() = default;

void Recordset::Requery() { r_->Requery(); }
bool Recordset::IsEOF() const { return r_->eof; }
bool Recordset::IsBOF() const { return r_->bof; }
int64_t Recordset::RecordCount() const { return r_->live; }

void Recordset::MoveFirst() {
  r_->CancelMode();
  if (r_->live == 0) Throw(kErrNoCurrentRecord, "No current record.");
  r_->pos = r_->NextLive(0);
  r_->bof = r_->eof = false;
}

void Recordset::MoveLast() {
  r_->CancelMode();
  if (r_->live == 0) Throw(kErrNoCurrentRecord, "No current record.");
  r_->pos = r_->PrevLive(r_->Rows() - 1);
  r_->bof = r_->eof = false;
}

void Recordset::MoveNext() {
  if (r_->eof) Throw(kErrNoCurrentRecord, "No current record.");
  r_->CancelMode();
  int64_t next = r_->NextLive(r_->bof ? 0 : r_->pos + 1);
  r_->bof = false;
  if (next >= r_->Rows()) {
    r_->eof = true;
    r_->pos = r_->Rows();
  } else {
    r_->pos = next;
  }
}

void Recordset::MovePrevious() {
  if (r_->bof) Throw(kErrNoCurrentRecord, "No current record.");
  r_->CancelMode();
  int64_t prev = r_->PrevLive(r_->eof ? r_->Rows() - 1 : r_->pos - 1);
  r_->eof = false;
  if (prev < 0) {
    r_->bof = true;
    r_->pos = -1;
  } else {
    r_->pos = prev;
  }
}

void Recordset::Move(int64_t rows) {
  if (rows == 0) {
    r_->RequireCurrent();
    r_->CancelMode();
    return;
  }
  if ((rows > 0 && r_->eof) || (rows < 0 && r_->bof)) Throw(kErrNoCurrentRecord, "No current record.");
  for (int64_t i = 0; i < rows && !r_->eof; ++i) MoveNext();
  for (int64_t i = 0; i > rows && !r_->bof; --i) MovePrevious();
}

std::vector<std::string> Recordset::ColumnNames() const {
  std::vector<std::string> names;
  for (const auto& c : r_->cols) names.push_back(c.name);
  return names;
}

void Recordset::ReadRow(void* record, size_t record_size, std::span<const Binding> bindings) {
  r_->RequireCurrent();
  std::vector<int> idx = r_->Resolve(bindings, record_size);
  if (!r_->TryReadInto(r_->pos, static_cast<uint8_t*>(record), bindings, idx)) r_->RowGone(r_->pos);
}

size_t Recordset::GetRows(void* records, size_t record_size, size_t max_rows, std::span<const Binding> bindings) {
  if (r_->eof || max_rows == 0) return 0;
  std::vector<int> idx = r_->Resolve(bindings, record_size);
  if (r_->bof) MoveNext();
  auto* out = static_cast<uint8_t*>(records);
  if (!r_->block_sql.empty()) {
    size_t n = 0;
    while (n < max_rows && !r_->eof) {
      n += r_->ReadBlock(out + n * record_size, record_size, max_rows - n, bindings, idx);
      MoveNext();
    }
    return n;
  }
  BlockReadTxn txn(*r_->conn->be);
  size_t n = 0;
  bool checked = false;
  while (n < max_rows && !r_->eof) {
    // A row deleted since the keyset was taken is passed over: the block
    // holds the rows of the set that still exist, packed.  A row missing
    // for another reason (a damaged page) is not passed over in silence.
    if (r_->TryReadInto(r_->pos, out + n * record_size, bindings, idx)) {
      ++n;
    } else if (!checked && !r_->deleted[static_cast<size_t>(r_->pos)]) {
      r_->conn->be->ThrowIfDamaged(r_->tables);
      checked = true;
    }
    MoveNext();
  }
  return n;
}

Variant Recordset::GetField(std::string_view column) {
  r_->RequireCurrent();
  for (size_t i = 0; i < r_->cols.size(); ++i) {
    if (!IEq(r_->cols[i].name, column)) continue;
    Statement& s = *r_->fetch_stmt;
    StmtReset reset(s);
    r_->Fetch(s, r_->pos);
    return ColumnVariant(s, static_cast<int>(i));
  }
  Throw(kErrItemNotFound, "Item not found in this collection (" + std::string(column) + ").");
}

void Recordset::Edit() {
  r_->conn->RefuseIfFenced();
  r_->RequireCurrent();
  if (r_->deleted[static_cast<size_t>(r_->pos)]) Throw(kErrRecordDeleted, "Record is deleted.");
  r_->pending.clear();
  r_->mode = RecordsetImpl::Mode::kEdit;
}

void Recordset::AddNew() {
  r_->conn->RefuseIfFenced();
  if (r_->NTables() != 1) Throw(kErrReadOnly, "Cannot add a record to a recordset over more than one table.");
  r_->pending.clear();
  r_->mode = RecordsetImpl::Mode::kAdd;
}

void Recordset::SetField(std::string_view column, const Variant& value) {
  if (r_->mode == RecordsetImpl::Mode::kNone) Throw(kErrNotInUpdate, "Update or CancelUpdate without AddNew or Edit.");
  auto [table, col] = r_->Target(column);
  for (auto& c : r_->pending) {
    if (c.table == table && IEq(c.column, col)) {
      c.value = value;
      return;
    }
  }
  r_->pending.push_back({table, col, value});
}

void Recordset::Update() {
  // An Edit begun before the fence writes nothing after it either.
  if (r_->mode != RecordsetImpl::Mode::kNone) r_->conn->RefuseIfFenced();
  switch (r_->mode) {
    case RecordsetImpl::Mode::kNone: Throw(kErrNotInUpdate, "Update or CancelUpdate without AddNew or Edit.");
    case RecordsetImpl::Mode::kEdit:
      if (!r_->pending.empty()) r_->WriteEdit(nullptr, nullptr);
      break;
    case RecordsetImpl::Mode::kAdd: r_->WriteAdd(); break;
  }
  r_->CancelMode();
}

bool Recordset::UpdateIf(std::string_view column, const Variant& expected) {
  if (r_->mode != RecordsetImpl::Mode::kEdit) Throw(kErrNotInUpdate, "Update or CancelUpdate without AddNew or Edit.");
  r_->conn->RefuseIfFenced();
  auto cond = r_->Target(column);
  bool ok = r_->WriteEdit(&cond, &expected);
  r_->CancelMode();
  return ok;
}

void Recordset::CancelUpdate() { r_->CancelMode(); }

void Recordset::Delete() {
  r_->conn->RefuseIfFenced();
  r_->RequireCurrent();
  if (r_->NTables() != 1) Throw(kErrReadOnly, "Cannot delete from a recordset over more than one table.");
  const size_t row = static_cast<size_t>(r_->pos);
  if (r_->deleted[row]) Throw(kErrRecordDeleted, "Record is deleted.");
  r_->CancelMode();
  Statement& s = r_->conn->Prepare("DELETE FROM " + QuoteIdent(r_->tables[0]) + r_->KeyWhere(0, 1));
  StmtReset reset(s);
  r_->BindKey(s, r_->pos, 0, 1);
  r_->Run(s);
  r_->deleted[row] = 1;
  --r_->live;
}

}  // namespace dao
