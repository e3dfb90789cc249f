/*
 * Builds the databases that tests run against and reads results back from them. TestDatabase::Make
 * returns either an SQLite file or a PostgreSQL database cloned from a template built per schema.
 * Both kinds answer Sql, Text and Rows with rows formatted alike: PostgreSQL values are reshaped
 * to read as SQLite prints them, and the tests' SQLite spellings are rewritten. The SQL helpers
 * open a fresh connection on each call. PrivateCluster drives an external script to start, stop
 * and destroy a PostgreSQL cluster of its own.
 */
#include "testsite.h"

#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <stdexcept>

#include "dao/pgschema.h"

namespace dao::testing {

// Runs one or more statements on a connection of its own, waiting up to ten seconds for locks. The
// error text is copied before sqlite3_free releases it.
void SqliteExec(const std::string& path, const std::string& sql, bool create) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), nullptr) !=
      SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("open " + path);
  }
  sqlite3_busy_timeout(db, 10000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  if (rc != SQLITE_OK) throw std::runtime_error("sql: " + msg);
}

// Errors are not reported: an unopened file, a bad statement, no row or a NULL first value all
// give an empty string.
std::string SqliteText(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    if (t) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  sqlite3_close(db);
  return out;
}

namespace {

class SqliteDb final : public TestDatabase {
 public:
  SqliteDb(const std::string& path, const std::string& schema) : TestDatabase(EngineKind::kSqlite, path) {
    if (!schema.empty()) SqliteExec(Path(), schema, true);
  }
  // Each row becomes its columns joined by '|', with NULL written as NULL. A statement that fails
  // to prepare gives no rows.
  std::vector<std::string> Rows(const std::string& sql) override {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(Path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      throw std::runtime_error("open " + Path());
    }
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK) {
      while (sqlite3_step(s) == SQLITE_ROW) {
        std::string row;
        for (int c = 0; c < sqlite3_column_count(s); ++c) {
          if (c > 0) row += '|';
          const unsigned char* t = sqlite3_column_text(s, c);
          row += t != nullptr ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(row);
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  void Sql(const std::string& sql) override { SqliteExec(Path(), sql, false); }
  std::string Text(const std::string& sql) override { return SqliteText(Path(), sql); }
};

// A connection of its own to the database a connection string names, its
// notices silenced; throws std::runtime_error when it does not connect.
PGconn* PgConnect(const std::string& conninfo) {
  // connect_timeout limits, in seconds, how long a connection attempt waits.
  PGconn* c = PQconnectdb((conninfo + " connect_timeout=10").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    const std::string msg = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("connect: " + msg);
  }
  // An empty notice processor keeps server notices off stderr.
  PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
  return c;
}

// Runs SQL on a connection string; the first value of the first row.
std::string PgRun(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PgConnect(conninfo);
  PGresult* r = PQexec(c, sql.c_str());
  const ExecStatusType st = PQresultStatus(r);
  std::string out, err;
  // Empty output means no row, a NULL, or a command that returns no rows. Only a failed status
  // throws, and the error carries the first 200 characters of the SQL.
  if (st == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) out = PQgetvalue(r, 0, 0);
  if (st != PGRES_TUPLES_OK && st != PGRES_COMMAND_OK) err = PQresultErrorMessage(r);
  PQclear(r);
  PQfinish(c);
  if (!err.empty()) throw std::runtime_error("sql: " + err + " in: " + sql.substr(0, 200));
  return out;
}

std::vector<std::string> PgRows(const std::string& conninfo, const std::string& sql) {
  PGconn* c = PgConnect(conninfo);
  PGresult* r = PQexec(c, sql.c_str());
  std::vector<std::string> out;
  const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK;
  const std::string err = ok ? "" : PQresultErrorMessage(r);
  for (int i = 0; ok && i < PQntuples(r); ++i) {
    std::string row;
    for (int k = 0; k < PQnfields(r); ++k) {
      if (k > 0) row += '|';
      if (PQgetisnull(r, i, k)) {
        row += "NULL";
        continue;
      }
      // Values read as SQLite prints them: a double with 15 digits and a
      // point (300 is "300.0"), a truth as 1 or 0.
      std::string v = PQgetvalue(r, i, k);
      if (PQftype(r, k) == 701) {
        char buf[40];
        // Worked values: 300 prints as 300 and gains .0, while 0.1 stays 0.1. Both 1e+20 and nan
        // already contain a listed character, so they are left alone.
        std::snprintf(buf, sizeof buf, "%.15g", std::strtod(v.c_str(), nullptr));
        v = buf;
        if (v.find_first_of(".eEnN") == std::string::npos) v += ".0";
      } else if (PQftype(r, k) == 16) {
        // Any value other than t, including f, becomes 0.
        v = v == "t" ? "1" : "0";
      }
      row += v;
    }
    out.push_back(row);
  }
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("sql: " + err + " in: " + sql.substr(0, 200));
  return out;
}


// Tests' own SQL is SQLite's: the aggregate it uses most, for PostgreSQL.
constexpr char kTestHelpers[] = R"sql(
CREATE FUNCTION group_concat_step(acc text, v anyelement, sep text) RETURNS text LANGUAGE sql IMMUTABLE
AS $$ SELECT CASE WHEN v IS NULL THEN acc WHEN acc IS NULL THEN v::text ELSE acc || sep || v::text END $$;
CREATE FUNCTION group_concat_step(acc text, v anyelement) RETURNS text LANGUAGE sql IMMUTABLE
AS $$ SELECT CASE WHEN v IS NULL THEN acc WHEN acc IS NULL THEN v::text ELSE acc || ',' || v::text END $$;
CREATE AGGREGATE group_concat(anyelement, text) (SFUNC = group_concat_step, STYPE = text);
CREATE AGGREGATE group_concat(anyelement) (SFUNC = group_concat_step, STYPE = text);
CREATE FUNCTION ifnull(a anyelement, b text) RETURNS text LANGUAGE sql IMMUTABLE
AS $$ SELECT coalesce(a::text, b) $$;
CREATE FUNCTION ifnull(a text, b text) RETURNS text LANGUAGE sql IMMUTABLE AS $$ SELECT coalesce(a, b) $$;
CREATE FUNCTION printf(fmt text, v double precision) RETURNS text LANGUAGE sql IMMUTABLE
AS $$ SELECT CASE fmt WHEN '%.6f' THEN round(v::numeric, 6)::text WHEN '%.10f' THEN round(v::numeric, 10)::text
                      WHEN '%d' THEN round(v)::bigint::text ELSE NULL END $$;
)sql";

class PgDb final : public TestDatabase {
 public:
  PgDb(const std::string& dir, const std::string& name, const std::string& base, const std::string& schema)
      : TestDatabase(EngineKind::kPostgres, dir + "/" + name + ".pg"), base_(base) {
    static std::atomic<int> counter{0};
    // The process id and a counter shared by the whole process keep names apart across processes
    // and instances: the second database of process 4242 is drovana_t4242_1.
    db_ = "drovana_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    const std::string tpl = Template(schema);
    PgRun(base_, "CREATE DATABASE " + db_ + " TEMPLATE " + tpl);
    // Path names a small file that holds the connection string, not the database itself.
    std::ofstream(Path()) << "# test database\n" << Conninfo() << "\n";
  }
  ~PgDb() override {
    try {
      // Errors are swallowed so that the destructor never throws. FORCE ends any other sessions
      // still connected to the database.
      PgRun(base_, "DROP DATABASE IF EXISTS " + db_ + " WITH (FORCE)");
    } catch (const std::exception&) {
    }
  }
  void Sql(const std::string& sql) override { PgRun(Conninfo(), Portable(sql)); }
  std::string Text(const std::string& sql) override { return PgRun(Conninfo(), Portable(sql)); }
  std::vector<std::string> Rows(const std::string& sql) override { return PgRows(Conninfo(), Portable(sql)); }
  std::string Conninfo() const override { return base_ + " dbname=" + db_; }

 private:
  // The few SQLite spellings of tests' own SQL.
  static std::string Portable(std::string sql) {
    // Only a single statement that ends at its first semicolon is rewritten: INSERT OR IGNORE INTO
    // t VALUES (1); becomes INSERT INTO t VALUES (1) ON CONFLICT DO NOTHING;, where 21 is the
    // prefix's length.
    if (sql.rfind("INSERT OR IGNORE INTO", 0) == 0 && sql.find(';') == sql.size() - 1)
      sql = "INSERT INTO" + sql.substr(21, sql.size() - 22) + " ON CONFLICT DO NOTHING;";
    // A letter or digit before char( marks a longer name such as varchar(, which is left as it is.
    for (size_t at = sql.find("char("); at != std::string::npos; at = sql.find("char(", at + 1))
      if (at == 0 || !std::isalnum(static_cast<unsigned char>(sql[at - 1]))) sql.replace(at, 5, "chr(");
    return sql;
  }

  // A template database per schema, made once for every test process:
  // the first to need it builds it under an advisory lock.
  std::string Template(const std::string& schema) {
    const std::string ddl = pgschema::FromSqlite(schema) + kTestHelpers;
    // The name is derived from a hash of the full DDL, so identical DDL maps to the same name and
    // later tests reuse a template already built.
    const std::string tpl = "drovana_tpl_" + std::to_string(std::hash<std::string>{}(ddl) % 1000000007);
    PGconn* c = PgConnect(base_);
    auto exec = [&](const std::string& sql) {
      PGresult* r = PQexec(c, sql.c_str());
      const bool ok = PQresultStatus(r) == PGRES_TUPLES_OK || PQresultStatus(r) == PGRES_COMMAND_OK;
      std::string v = ok && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
      const std::string err = ok ? "" : PQresultErrorMessage(r);
      PQclear(r);
      // On error the connection is closed before throwing, which ends the session and with it any
      // advisory lock it held.
      if (!ok) {
        PQfinish(c);
        throw std::runtime_error("template: " + err);
      }
      return v;
    };
    // The advisory lock serializes template building among the test processes that share the
    // server; the others wait here until the builder unlocks.
    exec("SELECT pg_advisory_lock(7317001)");
    if (exec("SELECT count(*) FROM pg_database WHERE datname = '" + tpl + "'") == "0") {
      // Building under a _build name and renaming at the end means the template name appears only
      // after its DDL has run in full. A _build database left by an interrupted run is dropped
      // first.
      exec("DROP DATABASE IF EXISTS " + tpl + "_build WITH (FORCE)");
      exec("CREATE DATABASE " + tpl + "_build TEMPLATE template0");
      try {
        PgRun(base_ + " dbname=" + tpl + "_build", ddl);
      } catch (...) {
        exec("SELECT pg_advisory_unlock(7317001)");
        PQfinish(c);
        throw;
      }
      exec("ALTER DATABASE " + tpl + "_build RENAME TO " + tpl);
    }
    exec("SELECT pg_advisory_unlock(7317001)");
    PQfinish(c);
    return tpl;
  }

  std::string base_;
  std::string db_;
};

// A database on a server that the test made itself.
class PgExisting final : public TestDatabase {
 public:
  PgExisting(std::string conninfo, const std::string& pg_path)
      : TestDatabase(EngineKind::kPostgres, pg_path), conninfo_(std::move(conninfo)) {
    // The SQL is passed through as written, without Portable, and the destructor drops nothing,
    // since the test made the database itself.
    std::ofstream(Path()) << "# test database\n" << conninfo_ << "\n";
  }
  void Sql(const std::string& sql) override { PgRun(conninfo_, sql); }
  std::string Text(const std::string& sql) override { return PgRun(conninfo_, sql); }
  std::vector<std::string> Rows(const std::string& sql) override { return PgRows(conninfo_, sql); }
  std::string Conninfo() const override { return conninfo_; }

 private:
  std::string conninfo_;
};

}  // namespace

std::unique_ptr<TestDatabase> TestDatabase::OnServer(const std::string& conninfo, const std::string& pg_path) {
  return std::make_unique<PgExisting>(conninfo, pg_path);
}

std::string PrivateCluster::Run(const std::string& args) const {
  std::string out;
  // stderr is discarded, and stdout is collected with trailing newlines and spaces trimmed. A
  // failed popen gives an empty string.
  FILE* p = ::popen((script_ + " " + args + " 2>/dev/null").c_str(), "r");
  if (p == nullptr) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::unique_ptr<PrivateCluster> PrivateCluster::Start(const std::string& dir) {
  const char* script = std::getenv("DROVANA_PG_CLUSTER");
  // Without a script named in DROVANA_PG_CLUSTER there is no private cluster, and callers get
  // nullptr.
  if (script == nullptr || *script == '\0') return nullptr;
  std::unique_ptr<PrivateCluster> c(new PrivateCluster);
  c->script_ = script;
  c->dir_ = dir;
  // A port of its own: a few tries, in case another test took one.
  for (int attempt = 0; attempt < 5 && c->conninfo_.empty(); ++attempt) {
    // The port lies between 40000 and 59999: for process 100, attempt 0 gives 40700, and attempt 1
    // adds 997 to give 41697. A start that prints no connection string is destroyed before the
    // next try.
    c->port_ = std::to_string(40000 + static_cast<int>((::getpid() * 7 + attempt * 997) % 20000));
    c->conninfo_ = c->Run("start " + dir + " " + c->port_);
    if (c->conninfo_.empty()) c->Run("destroy " + dir);
  }
  if (c->conninfo_.empty()) return nullptr;
  return c;
}

PrivateCluster::~PrivateCluster() { Run("destroy " + dir_); }
void PrivateCluster::Restart() { Run("restart " + dir_); }
void PrivateCluster::Stop() { Run("stop " + dir_); }
void PrivateCluster::StopNow() { Run("stop-now " + dir_); }
// The saved port is passed again, as it was at Start.
void PrivateCluster::StartAgain() { Run("start " + dir_ + " " + port_); }

EngineKind TestDatabase::FromEnvironment() {
  const char* e = std::getenv("DROVANA_TEST_ENGINE");
  // Only the exact value postgres selects PostgreSQL; an unset variable or any other value means
  // SQLite.
  return e != nullptr && std::string(e) == "postgres" ? EngineKind::kPostgres : EngineKind::kSqlite;
}

std::unique_ptr<TestDatabase> TestDatabase::Existing(const std::string& sqlite_path) {
  // An empty schema runs no SQL, so the file at the path is used as it is.
  return std::make_unique<SqliteDb>(sqlite_path, std::string());
}

const char* EngineName(EngineKind e) { return e == EngineKind::kSqlite ? "Sqlite" : "Postgres"; }

const char* TestDatabase::Unavailable() {
  return "DROVANA_TEST_PG is not set: no PostgreSQL cluster to test against "
         "(scripts/test.sh starts one; scripts/pg-cluster.sh start DIR PORT makes one)";
}

bool TestDatabase::MustRun() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0';
}

std::unique_ptr<TestDatabase> TestDatabase::Make(EngineKind engine, const std::string& dir, const std::string& schema,
                                                 const std::string& name) {
  // SQLite databases are files in dir named after the test. For PostgreSQL, DROVANA_TEST_PG holds
  // the base connection string, and without it nullptr is returned.
  if (engine == EngineKind::kSqlite) return std::make_unique<SqliteDb>(dir + "/" + name + ".mdb", schema);
  const char* base = std::getenv("DROVANA_TEST_PG");
  if (base == nullptr || *base == '\0') return nullptr;
  return std::make_unique<PgDb>(dir, name, base, schema);
}

}  // namespace dao::testing
