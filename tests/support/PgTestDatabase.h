// A database of its own for a test on the throwaway PostgreSQL cluster that
// DROVANA_TEST_PG names (a superuser's connection string): made empty when
// the test starts, dropped with every role the test registered when it ends.
// Without DROVANA_TEST_PG the test skips, saying so; under CI (the variable
// CI set) it fails instead, because there the cluster is part of the run.
//
//   PG_TEST_DATABASE_OR_SKIP(db);   // in the test body or SetUp
//   db->Conninfo()                  // the superuser's connection to it
#pragma once

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovana::test {

class PgTestDatabase {
 public:
  // nullptr when no cluster is given.
  static std::unique_ptr<PgTestDatabase> Make() {
    const char* base = std::getenv("DROVANA_TEST_PG");
    if (base == nullptr || *base == '\0') return nullptr;
    return Make(base);
  }
  // The same on the cluster a superuser's connection string names.
  static std::unique_ptr<PgTestDatabase> Make(const std::string& base) {
    static std::atomic<int> counter{0};
    std::string name = "drovana_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    return std::unique_ptr<PgTestDatabase>(new PgTestDatabase(base, name));
  }
  ~PgTestDatabase() {
    Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)", /*must=*/false);
    for (const std::string& r : roles_) Admin("DROP ROLE IF EXISTS \"" + r + "\"", false);
  }

  static bool InCi() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && *ci != '\0';
  }

  const std::string& Name() const { return name_; }
  // The superuser's connection to this test's database.
  std::string Conninfo() const { return base_ + " dbname=" + name_; }
  // The cluster's own connection (its postgres database).
  const std::string& Base() const { return base_; }
  // A role the test makes; dropped at the end.
  void DropRoleAtEnd(const std::string& role) { roles_.push_back(role); }

  // Runs SQL in this database as the superuser; the first row's first
  // column, or "" (throws on an error).
  std::string Query(const std::string& sql) const { return Run(Conninfo(), sql, true); }
  // The same as another connection string (e.g. a role of the site); the
  // error text when it fails, prefixed "ERROR: ".
  static std::string QueryAs(const std::string& conninfo, const std::string& sql) {
    return Run(conninfo, sql, false);
  }

 private:
  PgTestDatabase(std::string base, std::string name) : base_(std::move(base)), name_(std::move(name)) {
    Admin("CREATE DATABASE " + name_ + " TEMPLATE template0", true);
  }
  void Admin(const std::string& sql, bool must) const {
    const std::string r = Run(base_, sql, false);
    if (must && r.rfind("ERROR: ", 0) == 0) throw std::runtime_error(r);
  }
  static std::string Run(const std::string& conninfo, const std::string& sql, bool must) {
    PGconn* c = PQconnectdb((conninfo + " connect_timeout=10").c_str());
    std::string out;
    if (PQstatus(c) != CONNECTION_OK) {
      out = std::string("ERROR: ") + PQerrorMessage(c);
    } else {
      PQsetNoticeProcessor(c, [](void*, const char*) {}, nullptr);
      PGresult* r = PQexec(c, sql.c_str());
      const ExecStatusType s = PQresultStatus(r);
      if (s == PGRES_TUPLES_OK && PQntuples(r) > 0 && !PQgetisnull(r, 0, 0))
        out = PQgetvalue(r, 0, 0);
      else if (s != PGRES_TUPLES_OK && s != PGRES_COMMAND_OK)
        out = std::string("ERROR: ") + PQresultErrorMessage(r);
      PQclear(r);
    }
    PQfinish(c);
    if (must && out.rfind("ERROR: ", 0) == 0) throw std::runtime_error(out);
    return out;
  }

  std::string base_;
  std::string name_;
  std::vector<std::string> roles_;
};

}  // namespace drovana::test

// Declares `var` (a std::unique_ptr<PgTestDatabase>) and skips the test
// when there is no cluster (fails under CI).
#define PG_TEST_DATABASE_OR_SKIP(var)                                                                  \
  std::unique_ptr<::drovana::test::PgTestDatabase> var = ::drovana::test::PgTestDatabase::Make();     \
  if (!var) {                                                                                          \
    if (::drovana::test::PgTestDatabase::InCi()) FAIL() << "DROVANA_TEST_PG is not set under CI";     \
    GTEST_SKIP() << "DROVANA_TEST_PG is not set: no PostgreSQL cluster to test against "                \
                    "(scripts/test.sh starts one; scripts/pg-cluster.sh start DIR PORT makes one)";    \
  }
