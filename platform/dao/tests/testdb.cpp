/*
 * Test helpers for the DAO tests: a schema of tables and indexes, a temporary directory that
 * exists for the lifetime of a TempDir, and thin wrappers that run SQL on, or read text from, a
 * database file through the testing site helpers. MakeDb and RunSql differ only in the flag they
 * pass to SqliteExec.
 */
#include "testdb.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "testsite.h"

namespace dao::test {

// STRICT tables enforce column types, and the CHECKs cap text at 50 and 255 characters; ixCircuit
// is partial, so only nonzero Circuit values must be unique and any number of rows may hold 0.
const char kTestSchema[] = R"sql(
CREATE TABLE tblTKZRequest (
  RID INTEGER PRIMARY KEY,
  RequestPC TEXT CONSTRAINT width_RequestPC CHECK (length(RequestPC) <= 50),
  RequestState INTEGER NOT NULL DEFAULT 0,
  RequestType INTEGER, RequestSubType INTEGER, ZoneID INTEGER,
  RequestDiagnostic TEXT CONSTRAINT width_RequestDiagnostic CHECK (length(RequestDiagnostic) <= 255),
  Stamp REAL) STRICT;
CREATE INDEX ixRequestState ON tblTKZRequest (RequestState);
CREATE TABLE tblParent (ParentID INTEGER PRIMARY KEY, Label TEXT, Level INTEGER) STRICT;
CREATE TABLE tblChild (ParentID INTEGER NOT NULL, Slot INTEGER NOT NULL, Level INTEGER, Note TEXT,
  PRIMARY KEY (ParentID, Slot)) STRICT;
CREATE TABLE tblCode (CodeID INTEGER PRIMARY KEY, Code INTEGER NOT NULL, Circuit INTEGER) STRICT;
CREATE UNIQUE INDEX ixCircuit ON tblCode (Circuit) WHERE Circuit <> 0;
)sql";

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp overwrites the six X's in place, hence
  // the writable buffer.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/daotest.XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

void MakeDb(const std::string& path, const std::string& sql) { dao::testing::SqliteExec(path, sql, true); }

void RunSql(const std::string& path, const std::string& sql) { dao::testing::SqliteExec(path, sql, false); }

std::string QueryText(const std::string& path, const std::string& sql) { return dao::testing::SqliteText(path, sql); }

long long FileSize(const std::string& path) {
  struct stat st {};
  // -1 when stat fails, e.g. for a missing file.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

}  // namespace dao::test
