/*
 * Puts the database layer's raw backend behind SiteConnection and turns every dao::Error into a
 * SiteError that carries the layer's description. LocateSite picks the backend from the files in
 * the site directory, and ReadPgSiteFile reads the connection string and checks it.
 * OpenSiteConnection opens whichever one was found, without creating anything. InWriteTransaction
 * wraps the work between BeginWrite and Commit and rolls back on any exception.
 */
#include "siteconn.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "conninfo.h"
#include "dao/errors.h"
#include "raw_backend.h"

namespace drovana::site {
namespace {

using dao::backend::Statement;
using dao::backend::StmtReset;

// A database failure as the tool reports it.
[[noreturn]] void Failed(const dao::Error& e) { throw SiteError(e.description()); }

}  // namespace

SiteConnection::SiteConnection(std::unique_ptr<dao::backend::Backend> db) : db_(std::move(db)) {}

SiteConnection::~SiteConnection() = default;

void SiteConnection::Script(const std::string& sql) {
  try {
    db_->Exec(sql);
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

int64_t SiteConnection::Run(const std::string& sql, const std::vector<SqlParam>& params,
                            const std::function<void(const SqlRow&)>& row) {
  try {
    // The statement is a reference into the backend and is not owned here; the reset guard lives
    // until the function leaves, whether by return or by throw.
    Statement& s = db_->Prepare(sql);
    StmtReset reset(s);
    for (size_t i = 0; i < params.size(); ++i) {
      // Parameters are 1-based, so params[0] binds ?1.
      const int at = static_cast<int>(i) + 1;
      if (params[i])
        s.BindText(at, *params[i]);
      else
        s.BindNull(at);
    }
    SqlRow values;
    while (s.Step()) {
      // Every row is stepped even without a callback, so the whole statement runs before Changes
      // is read.
      if (!row) continue;
      // Each row is reassigned so that every column starts as NULL with empty text, and a NULL
      // column keeps null = true.
      values.assign(static_cast<size_t>(s.ColumnCount()), SqlValue{});
      for (size_t c = 0; c < values.size(); ++c) {
        const int col = static_cast<int>(c);
        if (s.Type(col) == dao::backend::ValueType::kNull) continue;
        values[c].null = false;
        values[c].text = s.Text(col);
      }
      row(values);
    }
    return s.Changes();
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

void SiteConnection::BeginWrite() {
  try {
    db_->Begin(dao::backend::Txn::kWrite);
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

void SiteConnection::Commit() {
  try {
    db_->Commit();
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

void SiteConnection::Rollback() noexcept { db_->Rollback(); }

std::optional<ServerLink> SiteConnection::Link() const {
  const std::optional<dao::backend::ServerLink> l = db_->Link();
  if (!l) return std::nullopt;
  // The link is copied field by field into the tool's own type.
  return ServerLink{l->host, l->address, l->tls, l->sslmode};
}

std::unique_ptr<SiteConnection> OpenPostgres(const std::string& conninfo) {
  // The string is checked before connecting, so a refused string never reaches the server.
  Conninfo::Parse(conninfo);  // refuses a password and what is not keyword=value pairs
  try {
    return std::make_unique<SiteConnection>(dao::backend::OpenRawPostgres(conninfo));
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

std::unique_ptr<SiteConnection> OpenSqlite(const std::string& path, bool create) {
  try {
    return std::make_unique<SiteConnection>(dao::backend::OpenRawSqlite(path, create));
  } catch (const dao::Error& e) {
    Failed(e);
  }
}

int64_t SqlValue::Int() const {
  // For example, "42" gives 42 and "-5" gives -5, while "4x" gives 0 because text is left over,
  // and a value beyond long long gives 0 through ERANGE; strtoll skips leading white space, so "
  // 7" gives 7.
  if (null || text.empty()) return 0;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return 0;
  return v;
}

std::string ReadPgSiteFile(const std::string& path) {
  std::string conninfo;
  try {
    conninfo = dao::backend::ReadPgSiteFile(path);
  } catch (const dao::Error& e) {
    Failed(e);
  }
  try {
    Conninfo::Parse(conninfo);
  } catch (const SiteError& e) {
    throw SiteError(path + ": " + e.what());
  }
  return conninfo;
}

SiteLocation LocateSite(const std::string& dir, const std::string& name) {
  namespace fs = std::filesystem;
  const std::string mdb = dir + "/" + name + ".mdb";
  const std::string pg = dir + "/" + name + ".pg";
  std::error_code ec;
  // exists with an error_code returns false on error, so an unreadable path counts as absent.
  const bool has_mdb = fs::exists(mdb, ec);
  const bool has_pg = fs::exists(pg, ec);
  if (has_mdb && has_pg)
    throw SiteError("The site " + dir + " holds both " + name + ".mdb and " + name +
                    ".pg; remove the one it does not use.");
  SiteLocation at;
  // With only NAME.pg present, the site uses PostgreSQL, and the file is read now so that a bad
  // file fails here.
  if (has_pg) {
    at.backend = SiteBackend::kPostgres;
    at.path = pg;
    at.conninfo = ReadPgSiteFile(pg);
    return at;
  }
  // A NAME.mdb that is present but is not a regular file, such as a directory, is refused the same
  // way as a missing one.
  if (!fs::is_regular_file(mdb, ec))
    throw SiteError(mdb + " is not there: no site in " + dir + ".");
  at.path = mdb;
  return at;
}

std::unique_ptr<SiteConnection> OpenSiteConnection(const std::string& dir, const std::string& name) {
  const SiteLocation at = LocateSite(dir, name);
  if (at.backend == SiteBackend::kPostgres) return OpenPostgres(at.conninfo);
  // With create false, a missing database file fails to open instead of being made empty.
  return OpenSqlite(at.path, false);
}

void InWriteTransaction(SiteConnection& db, const std::function<void()>& work) {
  db.BeginWrite();
  try {
    work();
    // Commit is inside the try, so a failed commit is rolled back too; the original exception is
    // rethrown, and since Rollback is noexcept it cannot replace it.
    db.Commit();
  } catch (...) {
    db.Rollback();
    throw;
  }
}

}  // namespace drovana::site
