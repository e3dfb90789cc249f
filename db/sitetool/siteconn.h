// A connection to a site's database, whichever backend the site uses: the
// site directory holds NAME.mdb (an SQLite file) or NAME.pg (a file naming
// a PostgreSQL database by a connection string).  The site tool's
// commands speak SQL that both backends read the same way: parameters
// ?1..?n, unquoted names.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "site.h"

namespace dao::backend {
class Backend;
}

namespace drovana::site {

// One value of a result row.
struct SqlValue {
  bool null = true;
  std::string text;  // the value as text (numbers in decimal)
  int64_t Int() const;  // 0 for NULL or text that is not a whole number
};
using SqlRow = std::vector<SqlValue>;
using SqlParam = std::optional<std::string>;  // nullopt: NULL

// How a connection reaches its PostgreSQL server, as the connection has it.
struct ServerLink {
  std::string host;     // the host name, or the directory of a local socket
  std::string address;  // the IP address connected to; empty for a local socket
  bool tls = false;     // the connection is encrypted
  std::string sslmode;  // the TLS mode in effect
};

// A connection on the database layer's raw backend: the same calls, and
// the same SQL, whichever engine is under it.  Every database failure is
// thrown as SiteError with the layer's description.
class SiteConnection {
 public:
  explicit SiteConnection(std::unique_ptr<dao::backend::Backend> db);
  ~SiteConnection();
  SiteConnection(const SiteConnection&) = delete;
  SiteConnection& operator=(const SiteConnection&) = delete;

  // Statements without parameters or results, any number of them.
  void Script(const std::string& sql);
  // One statement; `row` gets each result row (and runs no other statement
  // of the same text meanwhile).  Returns the rows changed.
  int64_t Run(const std::string& sql, const std::vector<SqlParam>& params,
              const std::function<void(const SqlRow&)>& row = {});
  // A transaction that takes the write lock at once.
  void BeginWrite();
  void Commit();
  void Rollback() noexcept;
  // Nothing for an SQLite file.
  std::optional<ServerLink> Link() const;

 private:
  std::unique_ptr<dao::backend::Backend> db_;
};

// The backend a site directory's files choose.
enum class SiteBackend { kSqlite, kPostgres };
struct SiteLocation {
  SiteBackend backend = SiteBackend::kSqlite;
  std::string path;      // NAME.mdb or NAME.pg
  std::string conninfo;  // PostgreSQL: the connection string of NAME.pg
};

// Looks at DIR/NAME.mdb and DIR/NAME.pg: exactly one must be there.
// Throws SiteError saying what is wrong.
SiteLocation LocateSite(const std::string& dir, const std::string& name);

// The connection string a NAME.pg file holds: its one line that is neither
// blank nor a comment ('#'), read as the server reads it (the database
// layer's reader).  Throws SiteError for a file that is missing, larger
// than 64 KiB, holds no line or several, or a string Conninfo refuses (a
// password, a URI).
std::string ReadPgSiteFile(const std::string& path);

// Opens the site's database for reading and writing.  Throws SiteError.
std::unique_ptr<SiteConnection> OpenSiteConnection(const std::string& dir, const std::string& name);

// A PostgreSQL database by its connection string.  Throws SiteError.
std::unique_ptr<SiteConnection> OpenPostgres(const std::string& conninfo);
// An SQLite file; `create` makes it when it is missing.  Throws SiteError.
std::unique_ptr<SiteConnection> OpenSqlite(const std::string& path, bool create);

// Runs `work` in a write transaction; rolls back when it throws.
void InWriteTransaction(SiteConnection& db, const std::function<void()>& work);

}  // namespace drovana::site
