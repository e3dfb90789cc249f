// A database with the small test schema, opened through the layer: on each
// engine (DbTest, parameterised) or on the embedded file only (SqliteDbTest,
// for what only a file has).
#pragma once

#include <gtest/gtest.h>

#include "dao/database.h"
#include "dao/errors.h"
#include "testdb.h"
#include "testsite.h"

namespace dao::test {

using ::dao::testing::EngineKind;

// Expects the statement to throw dao::Error with the engine error number n.
#define EXPECT_DAO_ERROR(stmt, n)                                                   \
  do {                                                                              \
    try {                                                                           \
      stmt;                                                                         \
      ADD_FAILURE() << "no error from " #stmt;                                      \
    } catch (const ::dao::Error& e_) {                                              \
      EXPECT_EQ(e_.number(), (n)) << e_.description();                              \
      EXPECT_EQ(e_.code(), ::dao::Code(static_cast<uint16_t>(n)));                  \
    }                                                                               \
  } while (0)

class DbTestBase : public ::testing::Test {
 protected:
  virtual EngineKind engine() const = 0;
  void SetUp() override {
    site_ = ::dao::testing::TestDatabase::Make(engine(), dir_.path(), kTestSchema);
    DAO_TEST_DATABASE_OR_SKIP(site_);
    path_ = site_->Path();
    db_ = std::make_unique<Database>(Database::Open(path_, Options()));
  }
  DatabaseOptions Options() {
    DatabaseOptions o;
    o.busy_timeout_ms = 2000;
    o.clock = [this] { return now_; };
    return o;
  }
  Database& db() { return *db_; }
  bool OnPostgres() const { return engine() == EngineKind::kPostgres; }
  // Statements and a value read through another connection (an outside
  // program), in SQLite's SQL.
  void Sql(const std::string& sql) { site_->Sql(sql); }
  std::string Text(const std::string& sql) { return site_->Text(sql); }

  TempDir dir_;
  std::unique_ptr<::dao::testing::TestDatabase> site_;
  std::string path_;
  OleDate now_{38000.5};
  std::unique_ptr<Database> db_;
};

class DbTest : public DbTestBase, public ::testing::WithParamInterface<EngineKind> {
 protected:
  EngineKind engine() const override { return GetParam(); }
};

class SqliteDbTest : public DbTestBase {
 protected:
  EngineKind engine() const override { return EngineKind::kSqlite; }
};

inline std::string EngineParamName(const ::testing::TestParamInfo<EngineKind>& i) {
  return ::dao::testing::EngineName(i.param);
}

#define DAO_ON_EVERY_ENGINE(fixture)                                                                    \
  INSTANTIATE_TEST_SUITE_P(Engines, fixture,                                                            \
                           ::testing::Values(::dao::testing::EngineKind::kSqlite,                           \
                                             ::dao::testing::EngineKind::kPostgres),                        \
                           ::dao::test::EngineParamName)

}  // namespace dao::test
