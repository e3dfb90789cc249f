// The site tool's connection to an SQLite site (NAME.mdb).
#include <sqlite3.h>

#include "siteconn.h"

namespace drovana::site {
namespace {

// The server holds the database for moments at a time.
constexpr int kBusyTimeoutMs = 5000;

class SqliteConnection final : public SiteConnection {
 public:
  // Without SQLITE_OPEN_CREATE, a missing file fails to open instead of being made.
  SqliteConnection(const std::string& path, bool create) : path_(path) {
    const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // sqlite3_open_v2 usually returns a handle holding the message even on failure; the handle
      // must still be closed, and sqlite3_close accepts null.
      std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      db_ = nullptr;
      throw SiteError("Could not open " + path + ": " + msg);
    }
    // A locked database is retried for up to 5 s before a statement fails as busy.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  }
  ~SqliteConnection() override { sqlite3_close(db_); }

  void Script(const std::string& sql) override {
    char* err = nullptr;
    // sqlite3_exec runs every statement in the string and stops at the first error; SQLite
    // allocates that message, so it is freed with sqlite3_free.
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      throw SiteError(msg);
    }
  }

  int64_t Run(const std::string& sql, const std::vector<SqlParam>& params,
              const std::function<void(const SqlRow&)>& row) override {
    sqlite3_stmt* st = nullptr;
    // Only the first statement of sql is prepared.
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) Fail();
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i) + 1;
      if (params[i])
        sqlite3_bind_text(st, at, params[i]->c_str(), static_cast<int>(params[i]->size()), SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(st, at);
    }
    int rc;
    SqlRow values;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int n = sqlite3_column_count(st);
      values.assign(static_cast<size_t>(n), SqlValue{});
      for (int c = 0; c < n; ++c) {
        // A NULL column keeps null = true; any other type is read in its text form, with numbers
        // in decimal.
        if (sqlite3_column_type(st, c) == SQLITE_NULL) continue;
        const unsigned char* t = sqlite3_column_text(st, c);
        values[static_cast<size_t>(c)].null = false;
        if (t) values[static_cast<size_t>(c)].text.assign(reinterpret_cast<const char*>(t),
                                                         static_cast<size_t>(sqlite3_column_bytes(st, c)));
      }
      if (row) row(values);
    }
    sqlite3_finalize(st);
    // The loop ends on SQLITE_DONE or on an error code; an error throws only after the statement
    // is finalized.
    if (rc != SQLITE_DONE) Fail();
    return sqlite3_changes(db_);
  }

  // IMMEDIATE takes the write lock at BEGIN, so a later write in the transaction cannot fail for
  // want of it.
  void BeginWrite() override { Script("BEGIN IMMEDIATE"); }
  void Commit() override { Script("COMMIT"); }
  // The result and any error are ignored, so this cannot throw.
  void Rollback() noexcept override { sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr); }

 private:
  [[noreturn]] void Fail() { throw SiteError(sqlite3_errmsg(db_)); }

  std::string path_;
  sqlite3* db_ = nullptr;
};

}  // namespace

std::unique_ptr<SiteConnection> OpenSqlite(const std::string& path, bool create) {
  return std::make_unique<SqliteConnection>(path, create);
}

}  // namespace drovana::site
