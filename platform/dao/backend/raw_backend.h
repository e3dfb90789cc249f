// Internal, for tools that speak their own SQL to a site's database (the
// site tool, the soak, the benchmark): a connection on either engine with
// nothing of the layer above it, no workgroup, no query catalog, no kept
// writes.  What the tool gets is the backend interface itself (backend.h):
// scripts through Exec, prepared statements with ?1..?n, rows, and
// Begin(Txn::kWrite) / Commit / Rollback.  Failures are dao::Error.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace dao::backend {

struct RawOptions {
  // How long a statement waits for another program's lock before the lock
  // error 3260; 0 on PostgreSQL: as long as it takes.
  int sqlite_busy_timeout_ms = 5000;
  int pg_lock_timeout_ms = 0;
  // PostgreSQL: the longest any one statement may run (0: no bound), and
  // the name the server's activity lists show for the connection.
  int pg_statement_timeout_ms = 0;
  int pg_connect_timeout_s = 10;
  std::string application_name = "drovana-site";
};

// An SQLite file opened read-write; `create` makes an empty one when it is
// missing (without it: 3024).  Its journal mode and the sync setting are
// left as the file and SQLite have them: the tool chooses.
std::unique_ptr<Backend> OpenRawSqlite(const std::string& path, bool create, const RawOptions& options = {});

// The connection string of a site's NAME.pg file: its one line that is
// neither blank nor a comment ('#').  3024 when the file is missing, 3001
// when it holds no line, several, or more than 64 KiB.  The one reader of
// the file, for the layer's own open (a password in the string is refused
// when it connects) and for the tools.
std::string ReadPgSiteFile(const std::string& path);

// The PostgreSQL database a libpq connection string names: 3151 when the
// server cannot be reached or refuses, 3001 for a string with a password.
// A lost connection is reported once and connected again at the next call.
std::unique_ptr<Backend> OpenRawPostgres(const std::string& conninfo, const RawOptions& options = {});

}  // namespace dao::backend
