// A database on either backend: NAME.mdb, an SQLite file opened read-write
// (never created by the open), in WAL mode with synchronous NORMAL and a
// short busy time-out; or, where NAME.pg stands in its place, the
// PostgreSQL database whose connection string that file holds, with a lock
// time-out of the same length.  It holds the stored-query catalog (table
// sysStoredQuery: name, verbatim Jet SQL, creation and last-updated dates).
//
// Ownership: Database, QueryDef and Recordset are handles that share one
// connection; it is closed when the last of them is destroyed.  Every
// statement is reset right after use, so no read transaction stays open
// between calls.  Single-threaded: use a connection from one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dao/errors.h"
#include "dao/querydef.h"
#include "dao/recordset.h"
#include "dao/variant.h"

namespace dao {

struct Connection;

struct DatabaseOptions {
  // How long a write waits for another program's write lock before the
  // busy error 3260.  Short, so the caller's thread is never held for long.
  int busy_timeout_ms = 250;
  // The clock for the catalog's dates; local time now when empty.
  std::function<OleDate()> clock;
  // On a server, the program's own bound on waiting for it: once the
  // owner begins turns of its loop (BeginTurn), the calls of one turn wait
  // this long in all; before, each call may.  Past it the connection
  // counts as lost (3151): it is closed, calls fail at once, and it is
  // made again without waiting, a step at each turn and call, until the
  // server answers.  0: no bound.  Not used by an embedded file.
  int call_budget_ms = 10000;
};

class Database {
 public:
  // 3024 when the file is missing, 3343 when it is not an SQLite database
  // (an empty file included), 3260 when busy; for a PostgreSQL site, 3151
  // when its server cannot be reached or refuses the login.
  static Database Open(const std::string& path, const DatabaseOptions& options = {});

  const std::string& Path() const;
  // Whether the file at Path() is still the one this connection has open:
  // false once it was deleted, renamed away or replaced by another file (a
  // copy put in its place), whose rows this connection no longer sees.
  bool StillAtItsPath() const;

  // The query collection.
  QueryDef QueryDefs(std::string_view name) const;  // 0x800A0CC1 when missing
  bool HasQueryDef(std::string_view name) const;
  std::vector<std::string> QueryDefNames() const;
  void DeleteQueryDef(std::string_view name);       // 0x800A0CC1 when missing
  // Stores the text verbatim with creation and last-updated dates = now;
  // 3022 when the name is taken.  The text must translate (3000 otherwise).
  QueryDef CreateQueryDef(std::string_view name, std::string_view jet_sql);
  // A query that is not stored (for ad-hoc SQL).
  QueryDef TemporaryQueryDef(std::string_view jet_sql) const;

  // A recordset over a whole table in primary-key order (3078 when missing).
  Recordset OpenTable(std::string_view table) const;
  // A dynaset over a Jet SQL text without parameters.
  Recordset OpenRecordset(std::string_view jet_sql) const;
  // Executes a Jet action query without parameters; returns rows affected.
  int64_t Execute(std::string_view jet_sql);

  // A bounded wait for other programs' locks (start-up and close): until
  // `deadline`, a statement that meets another program's lock keeps waiting
  // for it instead of failing after busy_timeout_ms; past the deadline it
  // fails at once with 3260.  `on_wait` runs (on the calling thread, inside
  // the statement) when a statement first has to wait.  EndLockWait goes
  // back to busy_timeout_ms and tells whether any statement waited.
  void WaitForLocksUntil(std::chrono::steady_clock::time_point deadline, std::function<void()> on_wait = {});
  bool EndLockWait();

  // A turn of the owner's loop begins: a new budget for its calls
  // (DatabaseOptions::call_budget_ms), and a step of a connection being
  // made again.  Never waits, never throws.
  void BeginTurn();

  // A step of the owner's for each session with the database: it runs at
  // once on the session open now, and on a server again after every
  // reconnect, on the new session before any caller's statement runs on
  // it (the statement that connected it included).  A step that throws
  // makes the session count as lost: the call fails with 3151 carrying the
  // step's text, and the next call connects again and runs the step again.
  // An embedded file has one session: there the step runs once, now, and
  // its error reaches the caller as it stands.  One step; a new one
  // replaces it, an empty one removes it.
  void SetSessionSetup(std::function<void(Database&)> step);

  // From now on every write through this database and every handle sharing
  // its connection (Execute of an action query, Edit, AddNew, Update,
  // UpdateIf, Delete of a recordset, stored queries created or deleted) is
  // refused with `refusal` before it reaches the engine; reads go on.  The
  // owner fences a database it must no longer change (one replaced at its
  // path), so that no caller can write into it by forgetting to ask.
  void RefuseWrites(const Error& refusal);
  bool WritesRefused() const;

  // Claims rows in one statement: up to `limit` rows of `table` whose
  // `state` column holds `from` (and whose key lies above `after` when one
  // is given), lowest `key` first, are set to `to`; a row
  // another program changed meanwhile is not taken.  The claimed rows as they
  // are after the change are read into consecutive records (record_size
  // bytes each, `bindings` as for Recordset::GetRows) in key order, and
  // their keys into `keys`.  Returns how many were claimed.
  size_t ClaimRows(std::string_view table, std::string_view key, std::string_view state, int64_t from, int64_t to,
                   size_t limit, void* records, size_t record_size, std::span<const Binding> bindings,
                   std::vector<int64_t>& keys, std::optional<int64_t> after = std::nullopt);

  // A transaction on this connection: what is written until CommitTrans
  // lands at once, with one commit; Rollback drops it (never throws).
  void BeginTrans();
  void CommitTrans();
  void Rollback() noexcept;

  // Session locks, for one program per database: true when this session
  // holds the lock of `key` (0 to 2^31-1), taken now or before; false when
  // another session holds it.  The lock lasts as long as the session: a
  // reconnect must take it again (SetSessionSetup).  An embedded file has
  // no sessions (HasSessions false): there it is always true.
  bool HasSessions() const;
  bool TakeSessionLock(int64_t key);
  // The server's process id of the session holding the lock of `key`, 0
  // when none does.
  int64_t SessionLockHolder(int64_t key);
  // Ends the session whose server process is `pid` (one of this
  // connection's own role); false when it could not.
  bool EndSession(int64_t pid);

  std::shared_ptr<Connection> connection() const { return conn_; }

 private:
  explicit Database(std::shared_ptr<Connection> conn) : conn_(std::move(conn)) {}
  std::shared_ptr<Connection> conn_;
};

}  // namespace dao
