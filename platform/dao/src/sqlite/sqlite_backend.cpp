#include "sqlite/sqlite_backend.h"

#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "dao/errors.h"

namespace dao::backend {
namespace {

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Maps an SQLite result to the layer's error and throws it.
[[noreturn]] void Fail(sqlite3* db, int rc, const std::string& path) {
  const int ext = db ? sqlite3_extended_errcode(db) : rc;
  const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED: Throw(kErrLocked, "Could not update; the database is currently locked by another program.");
    case SQLITE_NOTADB: Throw(kErrNotDatabase, "Unrecognized database format '" + path + "'.");
    case SQLITE_CANTOPEN: Throw(kErrCannotFindFile, "Could not open file '" + path + "'.");
    case SQLITE_CORRUPT: Throw(kErrCorrupt, "The database '" + path + "' is damaged.");
    case SQLITE_READONLY: Throw(kErrReadOnly, "Cannot update. Database or object is read-only.");
    case SQLITE_IOERR:
    case SQLITE_FULL: Throw(kErrDiskIo, "Disk or I/O error: " + msg);
    case SQLITE_CONSTRAINT:
      if (ext == SQLITE_CONSTRAINT_PRIMARYKEY || ext == SQLITE_CONSTRAINT_UNIQUE)
        Throw(kErrDuplicateKey,
              "The changes were not made because they would create duplicate values in the index or primary key (" +
                  msg + ").");
      if (ext == SQLITE_CONSTRAINT_NOTNULL) Throw(kErrNullValue, "The field cannot contain a Null value (" + msg + ").");
      if (ext == SQLITE_CONSTRAINT_DATATYPE) Throw(kErrConversion, "Data type conversion error (" + msg + ").");
      if (ext == SQLITE_CONSTRAINT_CHECK && Contains(msg, "width_"))
        Throw(kErrFieldTooSmall, "The field is too small to accept the amount of data (" + msg + ").");
      Throw(kErrValidation, "One or more values are prohibited by the validation rule (" + msg + ").");
    case SQLITE_MISMATCH: Throw(kErrConversion, "Data type conversion error (" + msg + ").");
    default: break;
  }
  if (Contains(msg, "no such table")) Throw(kErrUnknownTable, "Cannot find the input table or query: " + msg);
  if (Contains(msg, "no such column")) Throw(kErrUnknownField, "Unknown field name: " + msg);
  Throw(kErrReserved, "Database error: " + msg);
}

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlite3_stmt* s, const std::string& path) : db_(db), s_(s), path_(path) {}
  ~SqliteStatement() override { sqlite3_finalize(s_); }

  int ParamCount() const override { return sqlite3_bind_parameter_count(s_); }
  void BindInt64(int index, int64_t v) override { Check(sqlite3_bind_int64(s_, index, v)); }
  void BindDouble(int index, double v) override { Check(sqlite3_bind_double(s_, index, v)); }
  void BindText(int index, std::string_view v) override {
    Check(sqlite3_bind_text(s_, index, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  void BindNull(int index) override { Check(sqlite3_bind_null(s_, index)); }
  void BindIntArray(int /*index*/, const std::vector<std::optional<int64_t>>& /*values*/) override {
    Throw(kErrInvalidArgument, "The embedded database reads a keyset row by row.");
  }

  bool Step() override {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) {
      changes_ = sqlite3_changes64(db_);
      return false;
    }
    Fail(db_, rc, path_);
  }
  void Reset() noexcept override {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }
  int64_t Changes() const override { return changes_; }

  int ColumnCount() const override { return sqlite3_column_count(s_); }
  std::string ColumnName(int col) const override {
    const char* n = sqlite3_column_name(s_, col);
    return n ? n : "";
  }
  ColumnOrigin Origin(int col) const override {
    const char* tn = sqlite3_column_table_name(s_, col);
    const char* on = sqlite3_column_origin_name(s_, col);
    if (!tn || !on) return {};
    return {tn, on};
  }
  ValueType Type(int col) const override {
    switch (sqlite3_column_type(s_, col)) {
      case SQLITE_NULL: return ValueType::kNull;
      case SQLITE_INTEGER: return ValueType::kInteger;
      case SQLITE_FLOAT: return ValueType::kFloat;
      default: return ValueType::kText;
    }
  }
  int64_t Int64(int col) const override { return sqlite3_column_int64(s_, col); }
  double Double(int col) const override { return sqlite3_column_double(s_, col); }
  std::string_view Text(int col) const override {
    const unsigned char* t = sqlite3_column_text(s_, col);
    if (!t) return {};
    return {reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(s_, col))};
  }

 private:
  void Check(int rc) const {
    if (rc != SQLITE_OK) Fail(db_, rc, path_);
  }
  sqlite3* db_;
  sqlite3_stmt* s_;
  const std::string& path_;
  int64_t changes_ = 0;
};

class SqliteBackend final : public Backend {
 public:
  SqliteBackend(std::string path, int busy_timeout_ms) : path_(std::move(path)), busy_ms_(busy_timeout_ms) {}
  ~SqliteBackend() override {
    cache_.clear();
    if (db_) sqlite3_close_v2(db_);
  }

  // `create` makes a missing file; `server` switches the file to WAL with
  // synchronous NORMAL, as the layer runs it.
  void Open(bool create, bool server) {
    const int rc = sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0),
                                   nullptr);
    if (rc != SQLITE_OK) Fail(db_, rc, path_);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busy_ms_);
    Exec("SELECT count(*) FROM sqlite_schema");  // NOTADB / CORRUPT show here
    if (!server) return;
    {
      Statement& s = Prepare("PRAGMA journal_mode=WAL");
      StmtReset reset(s);
      if (!s.Step()) Fail(db_, SQLITE_ERROR, path_);
      if (s.Text(0) != "wal") Throw(kErrReadOnly, "Cannot switch the database '" + path_ + "' to write-ahead logging.");
    }
    Exec("PRAGMA synchronous=NORMAL");
  }

  const std::string& Name() const override { return path_; }

  Statement& Prepare(const std::string& sql) override {
    auto it = cache_.find(sql);
    if (it != cache_.end()) return *it->second;
    sqlite3_stmt* s = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(s);
      Fail(db_, rc, path_);
    }
    // The texts come from the program's own queries and the column sets it
    // updates, so the cache stays small; entries live as long as the connection.
    return *cache_.emplace(sql, std::make_unique<SqliteStatement>(db_, s, path_)).first->second;
  }

  void Exec(std::string_view sql) override {
    const std::string text(sql);
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) Fail(db_, rc, path_);
  }

  bool HasTable(std::string_view name) override {
    Statement& s = Prepare("SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
    StmtReset reset(s);
    s.BindText(1, name);
    return s.Step();
  }

  TableInfo Describe(std::string_view name) override {
    TableInfo info;
    {
      Statement& s = Prepare("SELECT name FROM sqlite_schema WHERE type = 'table' AND name = ?1 COLLATE NOCASE");
      StmtReset reset(s);
      s.BindText(1, name);
      if (!s.Step()) Throw(kErrUnknownTable, "Cannot find the input table or query '" + std::string(name) + "'.");
      info.name = std::string(s.Text(0));
    }
    std::vector<std::pair<int64_t, std::string>> pk;
    std::string pk_type;
    {
      Statement& s = Prepare("SELECT name, type, pk FROM pragma_table_info(?1)");
      StmtReset reset(s);
      s.BindText(1, info.name);
      while (s.Step()) {
        std::string col(s.Text(0));
        const int64_t k = s.Int64(2);
        info.columns.push_back(col);
        if (k > 0) {
          pk.emplace_back(k, col);
          pk_type = std::string(s.Text(1));
        }
      }
    }
    std::sort(pk.begin(), pk.end());
    for (auto& [k, c] : pk) info.pk.push_back(c);
    info.row_key = {"rowid"};
    // An INTEGER PRIMARY KEY is the rowid under its own name.
    if (info.pk.size() == 1 && strcasecmp(pk_type.c_str(), "INTEGER") == 0) info.auto_key = info.pk[0];
    return info;
  }

  void Begin(Txn kind) override { Exec(kind == Txn::kWrite ? "BEGIN IMMEDIATE" : "BEGIN"); }
  void Commit() override { Exec("COMMIT"); }
  void Rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }
  bool InTransaction() const override { return sqlite3_get_autocommit(db_) == 0; }

  void WaitForLocksUntil(std::unique_ptr<LockWait> wait) override {
    lock_wait_ = std::move(wait);
    sqlite3_busy_handler(db_, &WaitUntilDeadline, this);
  }

  bool EndLockWait() override {
    const bool waited = lock_wait_ != nullptr && lock_wait_->waited;
    sqlite3_busy_timeout(db_, busy_ms_);
    lock_wait_.reset();
    return waited;
  }

  void ThrowIfDamaged(const std::vector<std::string>& tables) override {
    for (const std::string& table : tables) {
      std::string sql = "PRAGMA quick_check(\"";
      for (char ch : table) {
        if (ch == '"') sql += '"';
        sql += ch;
      }
      sql += "\")";
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        sqlite3_finalize(s);
        continue;  // the table itself is gone: nothing damaged to report
      }
      std::string first;
      const int rc = sqlite3_step(s);
      if (rc == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        first = t != nullptr ? reinterpret_cast<const char*>(t) : "";
      }
      sqlite3_finalize(s);
      if ((rc & 0xFF) == SQLITE_CORRUPT || (rc == SQLITE_ROW && first != "ok")) {
        // The check's first finding, without its "*** in database main ***" line.
        const size_t nl = first.find('\n');
        if (first.rfind("***", 0) == 0 && nl != std::string::npos) first.erase(0, nl + 1);
        if (first.size() > 160) first.resize(160);
        Throw(kErrCorrupt, "The database '" + path_ + "' is damaged (table " + table +
                               (first.empty() ? "" : ": " + first) + ").");
      }
    }
  }

  // SQLite's unix file layer keeps the identity of the file it opened and
  // compares it with the file the path names now; a path that names no
  // file any more counts as moved.  The write-ahead log beside the path is
  // still the moved file's, and SQLite neither empties nor removes it at the
  // close of a moved file: the next open of the path would take the old
  // file's pages for the new one's.  So its committed part is written into
  // the moved file, through the handle still open on it, and the log is
  // emptied (tried again at the next call while a reader holds it).
  bool StillAtItsPath() override {
    int moved = 0;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return true;
    if (moved == 0) return true;
    if (!log_handed_back_)
      log_handed_back_ =
          sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
    return false;
  }

  std::string BlockFetchSql(const jetsql::Translation& /*t*/,
                            const std::vector<std::vector<std::string>>& /*keys*/) const override {
    return {};
  }

  // A file has one session, the open's: the step runs once, now, and its
  // error is the caller's as it stands.
  void SetSessionSetup(std::function<void()> step) override {
    if (step) step();
  }

  const char* CatalogDdl() const override {
    return "CREATE TABLE IF NOT EXISTS sysStoredQuery ("
           " Name TEXT PRIMARY KEY COLLATE NOCASE,"
           " SqlText TEXT NOT NULL,"
           " DateCreated REAL NOT NULL,"
           " LastUpdated REAL NOT NULL) STRICT";
  }

 private:
  // The busy handler of a bounded lock wait: waits in short naps until the
  // deadline.
  static int WaitUntilDeadline(void* arg, int /*count*/) {
    LockWait* wait = static_cast<SqliteBackend*>(arg)->lock_wait_.get();
    if (wait == nullptr) return 0;
    const auto now = std::chrono::steady_clock::now();
    if (now >= wait->deadline) return 0;
    if (!wait->waited) {
      wait->waited = true;
      if (wait->on_wait) wait->on_wait();
    }
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait->deadline - now);
    const timespec nap{0, static_cast<long>(std::min<int64_t>(left.count(), 20'000'000))};
    nanosleep(&nap, nullptr);
    return 1;
  }

  std::string path_;
  int busy_ms_;
  sqlite3* db_ = nullptr;
  bool log_handed_back_ = false;  // the moved file's write-ahead log is emptied
  std::unique_ptr<LockWait> lock_wait_;
  std::unordered_map<std::string, std::unique_ptr<SqliteStatement>> cache_;
};

}  // namespace

bool HasSqliteHeader(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char head[16] = {};
  const size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  return n == sizeof head && std::memcmp(head, "SQLite format 3", 16) == 0;
}

std::unique_ptr<Backend> OpenSqlite(const std::string& path, int busy_timeout_ms) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    Throw(kErrCannotFindFile, "Could not find file '" + path + "'.");
  if (!HasSqliteHeader(path)) Throw(kErrNotDatabase, "Unrecognized database format '" + path + "'.");
  auto b = std::make_unique<SqliteBackend>(path, busy_timeout_ms);
  b->Open(false, true);
  return b;
}

std::unique_ptr<Backend> OpenSqliteFile(const std::string& path, bool create, int busy_timeout_ms) {
  struct stat st {};
  const bool exists = ::stat(path.c_str(), &st) == 0;
  if (exists ? !S_ISREG(st.st_mode) : !create) Throw(kErrCannotFindFile, "Could not find file '" + path + "'.");
  // An empty file is a new database to SQLite; anything else needs the header.
  if (exists && st.st_size > 0 && !HasSqliteHeader(path))
    Throw(kErrNotDatabase, "Unrecognized database format '" + path + "'.");
  auto b = std::make_unique<SqliteBackend>(path, busy_timeout_ms);
  b->Open(create, false);
  return b;
}

}  // namespace dao::backend
