// Creating a new site directory: the database (<name>.mdb) with the site
// schema, and the workgroup file (<name>.mdw) with the server's own account
// and a first operator in "Administrators".  An existing site is never
// overwritten: each file is built under a temporary name and linked into
// place only if the name is still free.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace drovana::site {

// The account the server logs into the workgroup with.  It is in "Users"
// only, so that its fixed password does not open the operator's window.
inline constexpr char kServerUser[] = "TKZ";
inline constexpr char kServerPassword[] = "vqd";

struct SiteOptions {
  std::string dir;                 // created when missing
  std::string name = "drovana";    // file name stem of the database and workgroup
  std::string operator_name;
  std::string operator_password;   // never printed or logged
  // Seed data (SQL) applied to the new database in the schema's own
  // transaction; a seed that fails leaves no site behind.  Empty: none.
  std::string seed_sql;
  std::string seed_name;           // names the seed in error messages
};

class SiteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Throws SiteError with a message for the user.
void CreateSite(const SiteOptions& options);

// The rules CreateSite holds the name and the operator to (before it makes
// anything): throws SiteError saying which one is broken.
void CheckSiteOptions(const SiteOptions& options);
// The rule of the name alone: letters, digits, '_' and '-'.
void CheckSiteName(const std::string& name);

// The rules of an operator's account, at creation and afterwards: a name
// of 1 to 50 characters without control characters that is not the
// server's own account, and a password of 1 to 256 characters.  Throws
// SiteError saying which one is broken.
void CheckOperatorAccount(const std::string& name, const std::string& password);

// The steps every kind of site shares: the checks of the name and the
// operator, the directory, the workgroup, and the files linked into place
// only when their names are free.  `build_database` writes the database
// file (NAME + db_ext) at the temporary path it is given; `commit`, when
// set, runs once both files are in place, and when it throws they are
// removed again.
void CreateSiteFiles(const SiteOptions& options, const std::string& db_ext,
                     const std::function<void(const std::string& tmp_path)>& build_database,
                     const std::function<void()>& commit);

// Reads a seed file (at most 16 MiB), its date placeholders filled with
// the local time of now (drovana_db/seed_dates.h), so that the same seed
// gives the same rows on either engine.  Throws SiteError.
std::string ReadSeedFile(const std::string& path);

}  // namespace drovana::site
