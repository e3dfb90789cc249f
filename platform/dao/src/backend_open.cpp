/*
 * Picks and opens the backend a database path names. A path ending in ".pg" or ".mdb" is reduced
 * to its stem, and the stem's two sibling files are checked. A ".pg" file present, or named
 * outright, means PostgreSQL; any other path means an SQLite file. The raw openers skip this
 * choice and forward their options to one backend directly.
 */
#include "backend_open.h"

#include <sys/stat.h>

#include "dao/errors.h"
#include "pg/pg_backend.h"
#include "raw_backend.h"
#include "sqlite/sqlite_backend.h"

namespace dao::backend {
namespace {

// True for any path stat can reach, whatever kind of file it is.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::unique_ptr<Backend> OpenPgSite(const std::string& pg_path, const DatabaseOptions& options) {
  PgOptions o;
  o.lock_timeout_ms = options.busy_timeout_ms;
  o.budget_ms = options.call_budget_ms;
  return OpenPostgres(ReadPgSiteFile(pg_path), o);
}

}  // namespace

std::unique_ptr<Backend> OpenBackend(const std::string& path, const DatabaseOptions& options) {
  const bool pg_named = EndsWith(path, ".pg");
  if (!pg_named && !EndsWith(path, ".mdb")) return OpenSqlite(path, options.busy_timeout_ms);
  // Cuts off the three or four characters of the suffix, e.g. "data/site.mdb" gives the stem
  // "data/site".
  const std::string stem = path.substr(0, path.size() - (pg_named ? 3 : 4));
  const std::string mdb = stem + ".mdb", pg = stem + ".pg";
  const bool has_mdb = Exists(mdb), has_pg = Exists(pg);
  if (has_mdb && has_pg)
    Throw(kErrInvalidArgument, "Both '" + mdb + "' and '" + pg + "' are there; a site uses one database: remove the other.");
  // "site.mdb" asked for while only "site.pg" exists opens "site.pg" in its place.
  if (pg_named || has_pg) return OpenPgSite(pg, options);
  // The path as given, which here ends in ".mdb".
  return OpenSqlite(path, options.busy_timeout_ms);
}

std::unique_ptr<Backend> OpenRawSqlite(const std::string& path, bool create, const RawOptions& options) {
  return OpenSqliteFile(path, create, options.sqlite_busy_timeout_ms);
}

std::unique_ptr<Backend> OpenRawPostgres(const std::string& conninfo, const RawOptions& options) {
  PgOptions o;
  o.lock_timeout_ms = options.pg_lock_timeout_ms;
  o.statement_timeout_ms = options.pg_statement_timeout_ms;
  o.connect_timeout_s = options.pg_connect_timeout_s;
  o.application_name = options.application_name;
  return OpenPostgres(conninfo, o);
}

}  // namespace dao::backend
