// A tool's raw connection (raw_backend.h) on either engine: what the site
// tool does through it, and what the embedded file's opener gives a tool
// that the layer's own open does not (a file made when asked, its journal
// mode left alone).
#include "raw_backend.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.h"

namespace dao::test {
namespace {

using backend::Backend;
using backend::OpenRawPostgres;
using backend::OpenRawSqlite;
using backend::Statement;
using backend::StmtReset;
using backend::Txn;

// Every row of a statement, its columns as text joined by '|' (NULL for a null).
std::vector<std::string> Rows(Backend& b, const std::string& sql, const std::vector<std::string>& params = {}) {
  Statement& s = b.Prepare(sql);
  StmtReset reset(s);
  for (size_t i = 0; i < params.size(); ++i) s.BindText(static_cast<int>(i) + 1, params[i]);
  std::vector<std::string> out;
  while (s.Step()) {
    std::string row;
    for (int c = 0; c < s.ColumnCount(); ++c)
      row += (c ? "|" : "") + (s.Type(c) == backend::ValueType::kNull ? std::string("NULL") : std::string(s.Text(c)));
    out.push_back(row);
  }
  return out;
}

TEST(RawSqlite, AMissingFileIsMadeOnlyWhenAskedAndKeepsItsJournalMode) {
  TempDir dir;
  const std::string path = dir.File("new.mdb");
  EXPECT_DAO_ERROR(OpenRawSqlite(path, false), kErrCannotFindFile);
  EXPECT_FALSE(std::filesystem::exists(path));
  {
    auto b = OpenRawSqlite(path, true);
    EXPECT_EQ(Rows(*b, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
    b->Exec("CREATE TABLE t (a INTEGER); PRAGMA journal_mode=WAL;");
  }
  // Made and switched by the tool: opened again as it was left, and the
  // layer's own open takes it.
  EXPECT_EQ(Rows(*OpenRawSqlite(path, false), "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(QueryText(path, "SELECT count(*) FROM t"), "0");

  // What is not an SQLite file is never taken for one, nor overwritten.
  std::ofstream(dir.File("text.mdb")) << "not a database, long enough to have a header";
  std::filesystem::create_directory(dir.File("dir.mdb"));
  EXPECT_DAO_ERROR(OpenRawSqlite(dir.File("text.mdb"), true), kErrNotDatabase);
  EXPECT_DAO_ERROR(OpenRawSqlite(dir.File("dir.mdb"), true), kErrCannotFindFile);
  EXPECT_DAO_ERROR(OpenRawSqlite(dir.File("none/x.mdb"), true), kErrCannotFindFile);
}

// The test schema's database, and a raw connection to it.
class RawTestBase : public ::testing::Test {
 protected:
  virtual EngineKind engine() const = 0;
  void SetUp() override {
    site_ = ::dao::testing::TestDatabase::Make(engine(), dir_.path(), kTestSchema);
    DAO_TEST_DATABASE_OR_SKIP(site_);
    db_ = engine() == EngineKind::kSqlite ? OpenRawSqlite(site_->Path(), false) : OpenRawPostgres(site_->Conninfo());
  }
  TempDir dir_;
  std::unique_ptr<::dao::testing::TestDatabase> site_;
  std::unique_ptr<Backend> db_;
};

class RawBackendTest : public RawTestBase, public ::testing::WithParamInterface<EngineKind> {
 protected:
  EngineKind engine() const override { return GetParam(); }
};

class RawPostgresTest : public RawTestBase {
 protected:
  EngineKind engine() const override { return EngineKind::kPostgres; }
};

// A script of several statements runs them all, in order; a write
// transaction rolled back after a failing script leaves nothing of it.
TEST_P(RawBackendTest, ScriptsRunEveryStatementAndATransactionEndsAsAWhole) {
  db_->Exec("INSERT INTO tblParent (ParentID, Label) VALUES (1, 'one');\n"
            "-- a comment between statements\n"
            "INSERT INTO tblParent (ParentID, Label) VALUES (2, 'two; not a statement''s end');\n"
            "UPDATE tblParent SET Level = ParentID * 10;");
  EXPECT_EQ(Rows(*db_, "SELECT ParentID, Label, Level FROM tblParent ORDER BY ParentID"),
            (std::vector<std::string>{"1|one|10", "2|two; not a statement's end|20"}));

  db_->Begin(Txn::kWrite);
  EXPECT_TRUE(db_->InTransaction());
  EXPECT_THROW(db_->Exec("INSERT INTO tblParent (ParentID) VALUES (3); INSERT INTO tblNoSuchTable VALUES (1);"),
               Error);
  db_->Rollback();
  EXPECT_FALSE(db_->InTransaction());
  EXPECT_EQ(site_->Text("SELECT count(*) FROM tblParent"), "2");

  db_->Begin(Txn::kWrite);
  db_->Exec("DELETE FROM tblParent WHERE ParentID = 1");
  db_->Commit();
  EXPECT_EQ(site_->Text("SELECT count(*) FROM tblParent"), "1");
}

// Parameters ?1..?n travel as text and are read as the columns' values;
// NULL comes back as NULL; the rows a statement changed are counted.
TEST_P(RawBackendTest, StatementsTakeTextParametersAndCountWhatTheyChanged) {
  Statement& ins = db_->Prepare("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) "
                                "VALUES (?1, 0, ?2) RETURNING RID");
  {
    StmtReset reset(ins);
    ins.BindText(1, "PC2");
    ins.BindText(2, "20");
    ASSERT_TRUE(ins.Step());
    EXPECT_EQ(ins.Text(0), "1");
    EXPECT_FALSE(ins.Step());
  }
  {
    StmtReset reset(ins);
    ins.BindNull(1);
    ins.BindText(2, "21");
    ASSERT_TRUE(ins.Step());
    EXPECT_EQ(ins.Text(0), "2");
  }
  EXPECT_EQ(Rows(*db_, "SELECT RID, RequestPC, RequestType + 1 FROM tblTKZRequest WHERE RequestType >= ?1 ORDER BY RID",
                 {"20"}),
            (std::vector<std::string>{"1|PC2|21", "2|NULL|22"}));
  Statement& up = db_->Prepare("UPDATE tblTKZRequest SET RequestState = ?1 WHERE RequestState = 0");
  StmtReset reset(up);
  up.BindText(1, "4");
  EXPECT_FALSE(up.Step());
  EXPECT_EQ(up.Changes(), 2);
}

// A tool's connection shows its own name in the server's activity and,
// unless asked, waits for locks and runs statements without a bound, as
// administration (a seed, a table locked on purpose) may take long.
TEST_F(RawPostgresTest, ConnectionsAreNamedAndUnboundedUnlessAsked) {
  EXPECT_EQ(Rows(*db_, "SELECT current_setting('application_name'), current_setting('lock_timeout'), "
                       "current_setting('statement_timeout'), current_setting('idle_in_transaction_session_timeout')"),
            std::vector<std::string>{"drovana-site|0|0|0"});
  backend::RawOptions o;
  o.application_name = "soak";
  o.pg_lock_timeout_ms = 250;
  EXPECT_EQ(Rows(*OpenRawPostgres(site_->Conninfo(), o),
                 "SELECT current_setting('application_name'), current_setting('lock_timeout')"),
            std::vector<std::string>{"soak|250ms"});
  EXPECT_DAO_ERROR(OpenRawPostgres(site_->Conninfo() + " password=x"), kErrInvalidArgument);
}

DAO_ON_EVERY_ENGINE(RawBackendTest);

}  // namespace
}  // namespace dao::test
