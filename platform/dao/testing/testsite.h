// Tests only: a database for one test on either engine, made from a schema
// written for SQLite.  On PostgreSQL (the cluster DROVANA_TEST_PG names, a
// superuser's connection string) each database is copied from a template
// made once per schema, and dropped when the test ends; the test opens it
// through a NAME.pg file in its directory, as a site would.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dao::testing {

enum class EngineKind { kSqlite, kPostgres };
const char* EngineName(EngineKind e);  // "Sqlite", "Postgres" (test names)

class TestDatabase {
 public:
  // The database in `dir` (DIR/NAME.mdb or DIR/NAME.pg) with the schema.
  // nullptr on PostgreSQL when DROVANA_TEST_PG is not set.  Throws
  // std::runtime_error when it cannot be made.
  static std::unique_ptr<TestDatabase> Make(EngineKind engine, const std::string& dir, const std::string& sqlite_schema,
                                            const std::string& name = "site");
  // The engine the environment asks for (DROVANA_TEST_ENGINE=postgres, as
  // ctest's second run of the document's tests sets it), else SQLite.
  static EngineKind FromEnvironment();
  // An SQLite file made already (e.g. by the site tool), to be reached as
  // a TestDatabase.
  static std::unique_ptr<TestDatabase> Existing(const std::string& sqlite_path);
  // A PostgreSQL database made already (e.g. on a private cluster), reached
  // through `pg_path` (written here) as a site reaches it; not dropped.
  static std::unique_ptr<TestDatabase> OnServer(const std::string& conninfo, const std::string& pg_path);
  // Why Make gave nullptr, for the skip message.
  static const char* Unavailable();
  // True where an unavailable engine fails the test instead (CI set).
  static bool MustRun();

  virtual ~TestDatabase() = default;
  EngineKind engine() const { return engine_; }
  // The path Database::Open takes.
  const std::string& Path() const { return path_; }
  // Statements through a connection of their own, as an outside program
  // writes (SQLite's SQL; group_concat is string_agg on PostgreSQL).
  virtual void Sql(const std::string& sql) = 0;
  // The first column of the first row ("" when none or NULL).
  virtual std::string Text(const std::string& sql) = 0;
  // Every row, its columns joined by '|' (NULL for a null).  Throws
  // std::runtime_error for SQL the engine refuses.
  virtual std::vector<std::string> Rows(const std::string& sql) = 0;
  // PostgreSQL: the superuser's connection string of this database.
  virtual std::string Conninfo() const { return {}; }

 protected:
  TestDatabase(EngineKind e, std::string path) : engine_(e), path_(std::move(path)) {}

 private:
  EngineKind engine_;
  std::string path_;
};

// Raw SQLite on the file at `path`, through a connection of its own that
// waits up to 10 s for another's lock, as an outside program would.
// SqliteExec runs statements (making the file when `create`); throws
// std::runtime_error when the file does not open or the SQL fails.
// SqliteText gives the first column of the first row ("" when none or NULL).
void SqliteExec(const std::string& path, const std::string& sql, bool create);
std::string SqliteText(const std::string& path, const std::string& sql);

// A PostgreSQL cluster of a test's own (scripts/pg-cluster.sh, which
// DROVANA_PG_CLUSTER names), to restart, stop and start; destroyed with
// the object.
class PrivateCluster {
 public:
  // nullptr when DROVANA_PG_CLUSTER is not set or no cluster would start.
  static std::unique_ptr<PrivateCluster> Start(const std::string& dir);
  ~PrivateCluster();
  PrivateCluster(const PrivateCluster&) = delete;
  PrivateCluster& operator=(const PrivateCluster&) = delete;
  // The superuser's connection string (its postgres database).
  const std::string& Conninfo() const { return conninfo_; }
  void Restart();
  void Stop();
  // An immediate shutdown: the sessions end as a crash would end them.
  void StopNow();
  void StartAgain();

 private:
  PrivateCluster() = default;
  std::string Run(const std::string& args) const;
  std::string script_, dir_, port_, conninfo_;
};

}  // namespace dao::testing

// In a fixture's SetUp or a test: skips (fails under CI) when `db` is null.
#define DAO_TEST_DATABASE_OR_SKIP(db)                                                       \
  do {                                                                                      \
    if (!(db)) {                                                                            \
      if (::dao::testing::TestDatabase::MustRun())                                          \
        FAIL() << ::dao::testing::TestDatabase::Unavailable() << " (CI is set)";            \
      GTEST_SKIP() << ::dao::testing::TestDatabase::Unavailable();                          \
    }                                                                                       \
  } while (0)
