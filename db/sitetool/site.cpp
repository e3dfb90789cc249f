/*
 * Checks site names and operator accounts, then builds a site's database and workgroup under
 * temporary names. It publishes them with link(2), so an existing file is never replaced, and a
 * failure removes whatever this run made. CreateSiteFiles holds the order of steps. Its
 * build_database and commit callbacks let a caller supply the database file and a final step;
 * CreateSite passes a SQLite schema-and-seed build and no commit. ReadSeedFile loads a seed script
 * and fills in its dates.
 */
#include "site.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>

#include "dao/errors.h"
#include "dao/workgroup.h"
#include "drovana_db/schema.h"
#include "drovana_db/seed_dates.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

namespace fs = std::filesystem;

void CheckName(const std::string& name) {
  // The name becomes part of file names, so only these characters pass, and no path separator or
  // dot can enter.
  if (name.empty() || name.size() > 64) throw SiteError("The site name must have 1 to 64 characters.");
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
      throw SiteError("The site name may hold only letters, digits, '_' and '-' (it names the files).");
}

// Moves a finished file to its name unless the name is taken (link(2) never
// replaces), and removes the temporary name.
void Publish(const std::string& tmp, const std::string& final_path) {
  int rc = ::link(tmp.c_str(), final_path.c_str());
  // errno is saved before unlink, which may overwrite it.
  int err = errno;
  ::unlink(tmp.c_str());
  if (rc != 0) {
    if (err == EEXIST) throw SiteError(final_path + " already exists; the site is left as it was.");
    throw SiteError("Could not create " + final_path + ": " + std::strerror(err));
  }
}

// No part of a site is writable by others, whatever the umask: the server
// trusts what the directory holds.
constexpr mode_t kDirMode = 0775;

// Creates the directory and its missing parents with kDirMode (less the
// umask); directories that exist already are left as they are.
void MakeDirectories(const fs::path& dir) {
  fs::path at;
  for (const fs::path& part : dir.lexically_normal()) {
    at /= part;
    // The root, "." and ".." are only stepped through; an empty part comes from a trailing slash.
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    // EEXIST also comes from a file that is not a directory; CreateSiteFiles catches that
    // afterwards with is_directory.
    if (::mkdir(at.c_str(), kDirMode) != 0 && errno != EEXIST)
      throw SiteError("Could not create " + at.string() + ": " + std::strerror(errno));
  }
}

// Takes write access for others off a file of the site.
void NotWorldWritable(const std::string& path) {
  struct stat st {};
  // 07775 clears only the write bit for others: 0666 becomes 0664 and 0777 becomes 0775.
  if (::stat(path.c_str(), &st) != 0 || ::chmod(path.c_str(), st.st_mode & 07775) != 0)
    throw SiteError("Could not set the permissions of " + path + ": " + std::strerror(errno));
}

std::string TempName(const std::string& dir, const std::string& base) {
  // Example: dir "/s", base "a.mdb" and process 77 give "/s/.a.mdb.new.77", a hidden name that
  // differs per process.
  return dir + "/." + base + ".new." + std::to_string(::getpid());
}

// The schema and the seed go in one transaction; the file is a temporary
// one that the caller removes on failure, so a seed that commits or fails
// half-way leaves nothing behind either.
void BuildDatabase(const std::string& path, const SiteOptions& o) {
  // what follows the stage, so the error names the step that threw: schema, seed, commit or
  // journal mode.
  std::string what = "Could not create the database: ";
  try {
    std::unique_ptr<SiteConnection> db = OpenSqlite(path, true);
    db->Script("BEGIN;" + std::string(drovana::db::SchemaSql()));
    if (!o.seed_sql.empty()) {
      what = "Could not apply the seed " + (o.seed_name.empty() ? std::string("data") : o.seed_name) + ": ";
      db->Script(o.seed_sql);
      // A seed that ends the transaction itself leaves the final COMMIT with no transaction to
      // end, hence this message.
      what = "Could not apply the seed (it may not end the transaction itself): ";
    }
    db->Script("COMMIT;");
    what = "Could not create the database: ";
    // Set after COMMIT because SQLite does not switch to WAL inside a transaction.
    db->Script("PRAGMA journal_mode=WAL;");
  } catch (const SiteError& e) {
    throw SiteError(what + e.what());
  }
}

void BuildWorkgroup(const std::string& path, const SiteOptions& o) {
  dao::WorkgroupWriter w = dao::WorkgroupWriter::Create(path);
  w.AddGroup("Administrators");
  w.AddGroup("Users");
  w.AddUser(kServerUser, kServerPassword);
  w.AddMembership(kServerUser, "Users");
  w.AddUser(o.operator_name, o.operator_password);
  w.AddMembership(o.operator_name, "Administrators");
  w.AddMembership(o.operator_name, "Users");
}

}  // namespace

void CheckOperatorAccount(const std::string& name, const std::string& password) {
  if (name.empty() || name.size() > 50) throw SiteError("The operator needs a name of 1 to 50 characters.");
  for (char c : name)
    if (std::iscntrl(static_cast<unsigned char>(c))) throw SiteError("The operator name may not hold control characters.");
  if (strcasecmp(name.c_str(), kServerUser) == 0)
    throw SiteError(std::string("The name ") + kServerUser + " is the server's own account.");
  if (password.empty()) throw SiteError("The operator needs a password.");
  if (password.size() > 256) throw SiteError("The operator's password is too long.");
}

void CheckSiteName(const std::string& name) { CheckName(name); }

void CheckSiteOptions(const SiteOptions& o) {
  CheckName(o.name);
  CheckOperatorAccount(o.operator_name, o.operator_password);
}

void CreateSiteFiles(const SiteOptions& o, const std::string& db_ext,
                     const std::function<void(const std::string& tmp_path)>& build_database,
                     const std::function<void()>& commit) {
  CheckSiteOptions(o);
  if (o.dir.empty()) throw SiteError("No site directory given.");
  MakeDirectories(o.dir);
  if (!fs::is_directory(o.dir)) throw SiteError(o.dir + " is not a directory.");
  const std::string db = o.dir + "/" + o.name + db_ext;
  const std::string mdw = o.dir + "/" + o.name + ".mdw";
  // A site directory holds one database: NAME.mdb or NAME.pg.
  for (const std::string& f : {o.dir + "/" + o.name + ".mdb", o.dir + "/" + o.name + ".pg", mdw})
    if (fs::exists(fs::symlink_status(f))) throw SiteError(f + " already exists; the site is left as it was.");

  // The names were refused above by symlink_status, so even a dangling symbolic link blocks
  // creation.
  const std::string tmp_db = TempName(o.dir, o.name + db_ext);
  const std::string tmp_mdw = TempName(o.dir, o.name + ".mdw");
  ::unlink(tmp_db.c_str());  // leftovers of an interrupted run of this process id
  ::unlink(tmp_mdw.c_str());
  try {
    build_database(tmp_db);
    BuildWorkgroup(tmp_mdw, o);
    NotWorldWritable(tmp_db);
    NotWorldWritable(tmp_mdw);
  } catch (const dao::Error& e) {
    ::unlink(tmp_db.c_str());
    ::unlink(tmp_mdw.c_str());
    // Any dao::Error from these steps is reported as a workgroup failure.
    throw SiteError("Could not create the workgroup: " + e.description());
  } catch (...) {
    ::unlink(tmp_db.c_str());
    ::unlink(tmp_mdw.c_str());
    throw;
  }
  try {
    // The workgroup is published first; if that fails, Publish has already removed its temporary
    // file, so only the temporary database is left to remove.
    Publish(tmp_mdw, mdw);
  } catch (...) {
    ::unlink(tmp_db.c_str());
    throw;
  }
  try {
    // Publish removes tmp_db whatever happens, so a failure here leaves only the workgroup
    // published a moment ago.
    Publish(tmp_db, db);
  } catch (...) {
    ::unlink(mdw.c_str());  // ours: published a moment ago
    throw;
  }
  if (!commit) return;
  try {
    // A failing commit takes both published files away again; directories made by MakeDirectories
    // stay.
    commit();
  } catch (...) {
    ::unlink(db.c_str());
    ::unlink(mdw.c_str());
    throw;
  }
}

void CreateSite(const SiteOptions& o) {
  CreateSiteFiles(o, ".mdb", [&](const std::string& tmp) { BuildDatabase(tmp, o); }, {});
}

std::string ReadSeedFile(const std::string& path) {
  // 16u << 20 is 16777216 bytes; the size is checked before anything is read.
  constexpr std::uintmax_t kMaxSeed = 16u << 20;
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) throw SiteError("Could not read the seed " + path + ": " + ec.message());
  if (size > kMaxSeed) throw SiteError("The seed " + path + " is larger than 16 MiB.");
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading to the end sets failbit together with eofbit, so only a failure without end of file is
  // an error.
  if (!in && !in.eof()) throw SiteError("Could not read the seed " + path + ".");
  if (text.find('\0') != std::string::npos) throw SiteError("The seed " + path + " is not SQL text.");
  try {
    // Dates in the seed are filled from the current time; the text of invalid_argument completes
    // the sentence after "has ".
    return drovana::db::FillSeedDates(text, std::time(nullptr));
  } catch (const std::invalid_argument& e) {
    throw SiteError("The seed " + path + " has " + e.what());
  }
}

}  // namespace drovana::site
