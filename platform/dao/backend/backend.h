// Internal: what the database layer needs of a database engine.  The layer
// above (database, query definitions, recordsets) speaks only to these two
// classes; each engine (the embedded SQLite file, a PostgreSQL server) has
// its own implementation behind them.  Every failure is thrown as dao::Error
// with the layer's engine error number, mapped by the backend.
//
// SQL text handed to a backend is the Jet translator's: parameters ?1..?n,
// identifiers in double quotes, strings in single quotes, `IS` between two
// values meaning "equal or both NULL".  A backend rewrites what its engine
// spells differently.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dao/jetsql.h"
#include "dao/variant.h"

namespace dao {

struct TableInfo {
  std::string name;                  // as stored in the schema
  std::vector<std::string> columns;  // in column order
  std::vector<std::string> pk;       // primary-key columns in key order
  // The columns that identify a row for a keyset, all integer: the rowid on
  // SQLite, the primary key's columns on PostgreSQL.  Empty when the table
  // cannot be keyed (its rows cannot be opened as a dynaset).
  std::vector<std::string> row_key;
  // The key column whose value becomes the row's key when a row is added
  // without it (the integer primary key), or empty.
  std::string auto_key;
  bool HasColumn(std::string_view c) const;
  // The stored spelling of a column name (case-insensitive), or empty.
  std::string Column(std::string_view c) const;
};

namespace backend {

enum class ValueType { kNull, kInteger, kFloat, kText };

// The base table and column a result column reads, both empty when the
// column is computed.
struct ColumnOrigin {
  std::string table;
  std::string column;
};

// A prepared statement.  Bind, then Step until it returns false, then
// Reset (StmtReset does it).  Indexes of parameters start at 1, columns at 0.
class Statement {
 public:
  virtual ~Statement() = default;
  virtual int ParamCount() const = 0;
  // A value of the layer, through the typed binds below: the same on every
  // engine.
  void Bind(int index, const Variant& v) {
    switch (v.type()) {
      case Variant::Type::kNull: BindNull(index); break;
      case Variant::Type::kI16:
      case Variant::Type::kI32:
      case Variant::Type::kU8: BindInt64(index, v.AsInt()); break;
      case Variant::Type::kDate: BindDouble(index, std::get<OleDate>(v.value()).days); break;
      case Variant::Type::kText: BindText(index, std::get<std::string>(v.value())); break;
    }
  }
  virtual void BindInt64(int index, int64_t v) = 0;
  virtual void BindDouble(int index, double v) = 0;
  virtual void BindText(int index, std::string_view v) = 0;
  virtual void BindNull(int index) = 0;
  // An array of integers (NULL where a value is absent), for the block
  // fetch of a backend that has one (Backend::BlockFetchSql).
  virtual void BindIntArray(int index, const std::vector<std::optional<int64_t>>& values) = 0;
  // Runs the statement (first call) or moves to its next row: true when a
  // row is current.  Throws the mapped error.
  virtual bool Step() = 0;
  // Ends the run and clears the bindings; never throws.
  virtual void Reset() noexcept = 0;
  // Rows inserted, changed or deleted by the last run.
  virtual int64_t Changes() const = 0;

  virtual int ColumnCount() const = 0;
  virtual std::string ColumnName(int col) const = 0;
  virtual ColumnOrigin Origin(int col) const = 0;
  virtual ValueType Type(int col) const = 0;
  virtual int64_t Int64(int col) const = 0;
  virtual double Double(int col) const = 0;
  virtual std::string_view Text(int col) const = 0;
};

// Resets a statement when it goes out of scope, so that no read transaction
// outlives the call that used the statement.
class StmtReset {
 public:
  explicit StmtReset(Statement& s) : s_(s) {}
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;
  ~StmtReset() { s_.Reset(); }

 private:
  Statement& s_;
};

// How a session reaches its database server, as the session itself has it
// (whether the host and the mode came from the connection string, the
// environment or a service file).
struct ServerLink {
  std::string host;     // the host name, or the directory of a local socket
  std::string address;  // the IP address connected to; empty for a local socket
  bool tls = false;     // the session is encrypted
  std::string sslmode;  // the TLS mode in effect
};

// A bounded wait for other programs' locks (Database::WaitForLocksUntil).
struct LockWait {
  std::chrono::steady_clock::time_point deadline;
  std::function<void()> on_wait;
  bool waited = false;
};

enum class Txn {
  kRead,   // one snapshot for several reads
  kWrite,  // takes the write lock at once (no later upgrade to fail)
};

// One connection to a database.
class Backend {
 public:
  virtual ~Backend() = default;

  // The database's name for messages (a file's path, a server's database).
  virtual const std::string& Name() const = 0;

  // A prepared statement for the text, cached by text: it lives as long as
  // the backend.  Every use runs and resets it within one call, so sharing
  // one statement between handles is safe.
  virtual Statement& Prepare(const std::string& sql) = 0;
  // Runs statements without parameters or results.
  virtual void Exec(std::string_view sql) = 0;

  virtual bool HasTable(std::string_view name) = 0;
  // 3078 when there is no such table.
  virtual TableInfo Describe(std::string_view name) = 0;

  virtual void Begin(Txn kind) = 0;
  virtual void Commit() = 0;
  virtual void Rollback() noexcept = 0;
  virtual bool InTransaction() const = 0;

  // Requests sent to a database server and answered so far (0 for an
  // embedded file, where a statement costs none): what a benchmark or a
  // test counts per operation.
  virtual uint64_t RoundTrips() const { return 0; }

  // Other programs' locks: statements wait until the deadline instead of
  // the normal busy time-out; EndLockWait restores the normal time-out and
  // tells whether any statement waited.
  virtual void WaitForLocksUntil(std::unique_ptr<LockWait> wait) = 0;
  virtual bool EndLockWait() = 0;

  // A row of a keyset that its table no longer yields was deleted by
  // another program, or lost to damage: 3049 naming the table when the
  // table is damaged; returns when it is sound.
  virtual void ThrowIfDamaged(const std::vector<std::string>& tables) = 0;

  // Whether the database the connection has open is still the one its name
  // names (a file deleted or replaced under it is not).  A backend that
  // cannot tell answers true.
  virtual bool StillAtItsPath() = 0;

  // A statement reading the rows of many keys in one round trip, or empty
  // when the backend reads a keyset row by row (an embedded file, where a
  // row costs no round trip).  `keys` holds each table's row-key columns.
  // It binds the query's P parameters, then one integer array per key
  // column (table after table, NULL where the table has no row), and
  // returns column 0 = the 1-based position in the arrays, then the
  // query's columns; a key whose row is gone returns nothing.
  virtual std::string BlockFetchSql(const jetsql::Translation& t,
                                    const std::vector<std::vector<std::string>>& keys) const = 0;

  // The statement creating the stored-query catalog (sysStoredQuery).
  virtual const char* CatalogDdl() const = 0;

  // A turn of the caller's loop begins: the waits of the calls until the
  // next turn share one budget (PgOptions::budget_ms), and a connection
  // being made again takes a step without waiting.  Nothing for an
  // embedded file.
  virtual void BeginTurn() noexcept {}

  // The owner's step for each session (Database::SetSessionSetup): run at
  // once on the session open now, and on a server again on every new
  // session, before the statement that connected it runs.  A step that
  // throws makes the session count as lost: the call fails with 3151 and
  // the step's text, and the next call connects again.
  virtual void SetSessionSetup(std::function<void()> step) = 0;

  // Session locks of a database server (Database::TakeSessionLock).  An
  // embedded file has no sessions: its lock is always this program's.
  virtual bool HasSessions() const { return false; }
  virtual bool TryLockSession(int64_t /*key*/) { return true; }
  virtual int64_t SessionLockHolder(int64_t /*key*/) { return 0; }
  virtual bool EndSession(int64_t /*pid*/) { return false; }

  // The open session's way to its server; nothing for an embedded file or
  // a session not open.
  virtual std::optional<ServerLink> Link() const { return std::nullopt; }
};

}  // namespace backend
}  // namespace dao
