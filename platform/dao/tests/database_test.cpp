#include <cstdio>
#include <fstream>
#include <functional>

#include "connection.h"
#include "pg/pg_backend.h"
#include "fixture.h"

namespace dao::test {
namespace {

TEST(DatabaseOpen, MissingNotSqliteAndEmptyFilesAreErrorsAndNothingIsCreated) {
  TempDir dir;
  EXPECT_DAO_ERROR(Database::Open(dir.File("missing.mdb")), kErrCannotFindFile);
  EXPECT_EQ(FileSize(dir.File("missing.mdb")), -1);  // the open never creates the file
  EXPECT_DAO_ERROR(Database::Open(dir.path()), kErrCannotFindFile);  // a directory
  std::ofstream(dir.File("text.mdb")) << "Standard Jet DB, but not really.....";
  EXPECT_DAO_ERROR(Database::Open(dir.File("text.mdb")), kErrNotDatabase);
  std::ofstream(dir.File("empty.mdb")).flush();
  EXPECT_DAO_ERROR(Database::Open(dir.File("empty.mdb")), kErrNotDatabase);
  EXPECT_EQ(FileSize(dir.File("empty.mdb")), 0);
}

TEST_F(SqliteDbTest, OpensInWalModeWithNormalSync) {
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  Statement& s = db().connection()->Prepare("PRAGMA synchronous");
  StmtReset reset(s);
  ASSERT_TRUE(s.Step());
  EXPECT_EQ(s.Int64(0), 1);  // NORMAL
}

TEST_P(DbTest, QueryCollectionKeepsTextVerbatimWithDates) {
  const std::string text = "PARAMETERS ValueRID INT; SELECT * FROM tblTKZRequest WHERE RID = [ValueRID] ";
  db().CreateQueryDef("TKZqryRequestRID", text);
  now_ = OleDate{38001.0};
  QueryDef q = db().QueryDefs("tkzqryrequestrid");  // names are case-insensitive
  EXPECT_EQ(q.Name(), "TKZqryRequestRID");
  EXPECT_EQ(q.Sql(), text);
  EXPECT_EQ(q.DateCreated(), OleDate{38000.5});
  EXPECT_EQ(q.LastUpdated(), OleDate{38000.5});
  EXPECT_TRUE(db().HasQueryDef("TKZqryRequestRID"));
  EXPECT_EQ(db().QueryDefNames(), std::vector<std::string>{"TKZqryRequestRID"});

  EXPECT_DAO_ERROR(db().CreateQueryDef("TKZQRYREQUESTRID", "SELECT * FROM tblParent"), kErrDuplicateKey);
  EXPECT_DAO_ERROR(db().CreateQueryDef("Broken", "SELECT * FROM t WHERE a = [x"), kErrReserved);
  db().DeleteQueryDef("TKZqryRequestRID");
  EXPECT_FALSE(db().HasQueryDef("TKZqryRequestRID"));
  try {
    db().QueryDefs("TKZqryRequestRID");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.code(), 0x800A0CC1u);  // what the stored-query maintenance keys on
    EXPECT_EQ(e.number(), 3265);
  }
  EXPECT_DAO_ERROR(db().DeleteQueryDef("TKZqryRequestRID"), kErrItemNotFound);
}

TEST_P(DbTest, ParametersByNameAreCheckedConvertedAndRequired) {
  QueryDef q = db().CreateQueryDef(
      "q", "PARAMETERS ValueRID INT, ValueType SMALLINT, ValueByte BYTE; SELECT * FROM tblTKZRequest "
           "WHERE RID = [ValueRID] and RequestType = [ValueType] and ZoneID <> [ValueByte] and RequestPC <> [Loose]");
  std::vector<ParameterInfo> p = q.Parameters();
  ASSERT_EQ(p.size(), 4u);
  EXPECT_EQ(p[2].type, "BYTE");
  EXPECT_EQ(p[3].name, "Loose");
  EXPECT_EQ(p[3].type, "");
  EXPECT_DAO_ERROR(q.SetParameter("ValueNoSuch", int32_t{1}), kErrItemNotFound);
  EXPECT_DAO_ERROR(q.OpenRecordset(), kErrTooFewParameters);  // unset parameters are an error, not NULL
  q.SetParameter("valuerid", int32_t{5});
  q.SetParameter("ValueType", int32_t{2});
  EXPECT_EQ(q.Parameter("ValueType"), Variant(int16_t{2}));  // converted to the declared type
  EXPECT_DAO_ERROR(q.SetParameter("ValueType", int32_t{70000}), kErrConversion);
  EXPECT_DAO_ERROR(q.SetParameter("ValueByte", int32_t{-1}), kErrConversion);
  EXPECT_DAO_ERROR(q.SetParameter("ValueRID", "five"), kErrConversion);
  q.SetParameter("ValueByte", "9");
  EXPECT_EQ(q.Parameter("ValueByte"), Variant(uint8_t{9}));
  EXPECT_DAO_ERROR(q.OpenRecordset(), kErrTooFewParameters);
  q.SetParameter("Loose", "pc");
  EXPECT_NO_THROW(q.OpenRecordset());
}

TEST_P(DbTest, ParametersStayOnTheQueryAcrossRequery) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (1, 0), (2, 3), (3, 0);");
  QueryDef q = db().CreateQueryDef("TKZqryTKZRequest", "SELECT * FROM tblTKZRequest WHERE RequestState = [ValuePending]");
  q.SetParameter("ValuePending", int32_t{0});
  Recordset rs = q.OpenRecordset();
  EXPECT_EQ(rs.RecordCount(), 2);
  rs.Requery();
  EXPECT_EQ(rs.RecordCount(), 2);  // same value, same rows
  QueryDef again = q;              // copies share the parameters
  again.SetParameter("ValuePending", int32_t{3});
  rs.Requery();
  EXPECT_EQ(rs.RecordCount(), 1);
  EXPECT_EQ(rs.GetField("RID"), Variant(int32_t{2}));
}

TEST_P(DbTest, ActionQueriesExecuteWithParameters) {
  Sql("INSERT INTO tblTKZRequest (RID, RequestState, ZoneID) VALUES (1, 0, 4), (2, 3, 4), (3, 0, 5);");
  QueryDef d = db().CreateQueryDef("del", "DELETE FROM tblTKZRequest WHERE ZoneID = [ValueZone] and RequestState <> 3");
  EXPECT_DAO_ERROR(d.Execute(), kErrTooFewParameters);
  d.SetParameter("ValueZone", int32_t{4});
  EXPECT_EQ(d.Execute(), 1);
  EXPECT_EQ(db().Execute("UPDATE tblTKZRequest SET RequestState = 0;"), 2);
  EXPECT_DAO_ERROR(db().CreateQueryDef("sel", "SELECT * FROM tblParent").Execute(), kErrInvalidArgument);
}

TEST_P(DbTest, AFencedDatabaseRefusesEveryWriteWithItsOwnersErrorAndStillReads) {
  Sql("INSERT INTO tblParent (ParentID, Label, Level) VALUES (1, 'one', 10), (2, 'two', 20);");
  QueryDef raise = db().CreateQueryDef("raise", "UPDATE tblParent SET Level = Level + 1");
  db().CreateQueryDef("gone", "SELECT * FROM tblParent");
  Recordset begun = db().OpenTable("tblParent");
  begun.Edit();  // begun before the fence, updated after it
  begun.SetField("Label", std::string("edited"));
  Recordset rs = db().OpenTable("tblParent");

  const Error refusal(0x80040000u | 3024u, "moved away");
  db().RefuseWrites(refusal);
  EXPECT_TRUE(db().WritesRefused());
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"Execute", [&] { db().Execute("DELETE FROM tblParent"); }},
      {"stored Execute", [&] { raise.Execute(); }},
      {"Edit", [&] { rs.Edit(); }},
      {"AddNew", [&] { rs.AddNew(); }},
      {"Update of an earlier Edit", [&] { begun.Update(); }},
      {"UpdateIf of an earlier Edit", [&] { begun.UpdateIf("Level", int32_t{10}); }},
      {"Delete", [&] { rs.Delete(); }},
      {"CreateQueryDef", [&] { db().CreateQueryDef("new", "DELETE FROM tblParent"); }},
      {"DeleteQueryDef", [&] { db().DeleteQueryDef("gone"); }},
  };
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    try {
      write();
      ADD_FAILURE() << "the write was not refused";
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), refusal.code());
      EXPECT_EQ(e.description(), "moved away");
    }
  }
  if (::testing::Test::HasFailure()) return;
  begun.CancelUpdate();
  // Nothing reached the database, and every read still works.
  EXPECT_EQ(Text("SELECT group_concat(ParentID || Label || Level, ',') FROM "
                 "(SELECT * FROM tblParent ORDER BY ParentID) AS p"),
            "1one10,2two20");
  EXPECT_TRUE(db().HasQueryDef("gone"));
  EXPECT_FALSE(db().HasQueryDef("new"));
  rs.Requery();
  EXPECT_EQ(rs.RecordCount(), 2);
  EXPECT_EQ(rs.GetField("Label").AsText(), "one");
  EXPECT_EQ(db().QueryDefs("raise").Sql(), "UPDATE tblParent SET Level = Level + 1");
}

TEST_P(DbTest, MissingTablesAndColumnsHaveTheirCodes) {
  EXPECT_DAO_ERROR(db().OpenTable("tblNoSuch"), kErrUnknownTable);
  EXPECT_DAO_ERROR(db().OpenTable("x; DROP TABLE tblParent"), kErrUnknownTable);
  EXPECT_DAO_ERROR(db().OpenRecordset("SELECT * FROM tblNoSuch"), kErrUnknownTable);
  EXPECT_DAO_ERROR(db().OpenRecordset("SELECT NoSuchColumn FROM tblParent"), kErrUnknownField);
  EXPECT_DAO_ERROR(db().Execute("UPDATE tblParent SET NoSuch = 1"), kErrUnknownField);
}

TEST_P(DbTest, ConstraintViolationsMapToDuplicateWidthAndTypeErrors) {
  Recordset rs = db().OpenTable("tblTKZRequest");
  rs.AddNew();
  rs.SetField("RID", int32_t{1});
  rs.Update();
  rs.AddNew();
  rs.SetField("RID", int32_t{1});
  EXPECT_DAO_ERROR(rs.Update(), kErrDuplicateKey);
  rs.AddNew();
  rs.SetField("RequestPC", std::string(51, 'x'));
  EXPECT_DAO_ERROR(rs.Update(), kErrFieldTooSmall);
  rs.AddNew();
  rs.SetField("RequestType", "not a number");
  EXPECT_DAO_ERROR(rs.Update(), kErrConversion);
  rs.AddNew();
  rs.SetField("RequestState", Null{});
  EXPECT_DAO_ERROR(rs.Update(), kErrNullValue);

  // A unique index on non-zero values only: zeros repeat, others do not.
  Recordset codes = db().OpenTable("tblCode");
  for (int circuit : {0, 0, 12}) {
    codes.AddNew();
    codes.SetField("Code", int32_t{1});
    codes.SetField("Circuit", int32_t{circuit});
    codes.Update();
  }
  codes.AddNew();
  codes.SetField("Code", int32_t{2});
  codes.SetField("Circuit", int32_t{12});
  EXPECT_DAO_ERROR(codes.Update(), kErrDuplicateKey);
  EXPECT_EQ(Text("SELECT count(*) FROM tblCode"), "3");
}

TEST_F(SqliteDbTest, TheFileAtThePathIsTheOneOpenUntilItIsDeletedMovedOrReplaced) {
  EXPECT_TRUE(db().StillAtItsPath());
  // Written through another connection, the same file stays in place.
  MakeDb(dir_.File("other.mdb"), kTestSchema);
  EXPECT_TRUE(db().StillAtItsPath());

  struct Case {
    const char* what;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"deleted", [](const std::string& p) { ASSERT_EQ(std::remove(p.c_str()), 0); }},
      {"renamed away", [](const std::string& p) { ASSERT_EQ(std::rename(p.c_str(), (p + ".old").c_str()), 0); }},
      {"a copy put in its place",
       [this](const std::string& p) {
         MakeDb(dir_.File("copy.mdb"), kTestSchema);
         ASSERT_EQ(std::rename(dir_.File("copy.mdb").c_str(), p.c_str()), 0);
       }},
      {"deleted and a copy made under its name",
       [this](const std::string& p) {
         ASSERT_EQ(std::remove(p.c_str()), 0);
         MakeDb(p, kTestSchema);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_.File(std::string(c.what) + ".mdb");
    MakeDb(path, kTestSchema);
    Database db = Database::Open(path);
    EXPECT_TRUE(db.StillAtItsPath());
    c.change(path);
    EXPECT_FALSE(db.StillAtItsPath());
  }
}

TEST_F(SqliteDbTest, AFilePutInPlaceOfTheOpenOneIsNotGivenTheOldOnesWriteAheadLog) {
  const std::string path = dir_.File("replaced.mdb"), old = dir_.File("replaced.old");
  MakeDb(path, kTestSchema);
  {
    Database db = Database::Open(path);
    // Committed, and still only in the write-ahead log.
    db.Execute("INSERT INTO tblParent (ParentID, Label, Level) VALUES (1, 'old', 1), (2, 'old', 2)");
    ASSERT_GT(FileSize(path + "-wal"), 0);
    ASSERT_EQ(std::rename(path.c_str(), old.c_str()), 0);
    MakeDb(dir_.File("restored.mdb"), kTestSchema);
    ASSERT_EQ(std::rename(dir_.File("restored.mdb").c_str(), path.c_str()), 0);
    EXPECT_FALSE(db.StillAtItsPath());
  }
  // The file now at the path is what was put there; the moved one keeps
  // what was committed into it.
  EXPECT_EQ(QueryText(path, "SELECT count(*) FROM tblParent"), "0");
  EXPECT_EQ(QueryText(path, "PRAGMA integrity_check"), "ok");
  EXPECT_EQ(QueryText(old, "SELECT count(*) FROM tblParent"), "2");
}

DAO_ON_EVERY_ENGINE(DbTest);

}  // namespace
}  // namespace dao::test

namespace dao::test {
namespace {

TEST(DatabaseOpen, ASiteFileNamingAServerIsReadStrictlyAndNeverWithBothFilesOrAPassword) {
  TempDir dir;
  const std::string mdb = dir.File("site.mdb"), pg = dir.File("site.pg");
  struct Case {
    const char* what;
    const char* pg_text;  // nullptr: no NAME.pg
    bool with_mdb;
    const char* open;     // the name opened
    int error;
    const char* mentions;
  };
  const Case cases[] = {
      {"both files, opened by the file's name", "host=/nowhere dbname=x\n", true, "site.mdb", kErrInvalidArgument,
       "site.pg"},
      {"both files, opened by the server's name", "host=/nowhere dbname=x\n", true, "site.pg", kErrInvalidArgument,
       "site.mdb"},
      {"a password", "# the plant\nhost=/nowhere dbname=x password=secret\n", false, "site.mdb", kErrInvalidArgument,
       "password"},
      {"a password in a URI", "postgresql://u:secret@localhost/x\n", false, "site.pg", kErrInvalidArgument, "password"},
      {"two connection strings", "dbname=a\ndbname=b\n", false, "site.mdb", kErrInvalidArgument, "2 lines"},
      {"comments only", "# nothing\n\n", false, "site.mdb", kErrInvalidArgument, "0 lines"},
      {"no file at all", nullptr, false, "site.pg", kErrCannotFindFile, "site.pg"},
      {"a server that is not there", "host=/nonexistent-socket-dir port=1 dbname=x connect_timeout=2\n", false,
       "site.mdb", kErrConnection, "connect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(mdb.c_str());
    std::remove(pg.c_str());
    if (c.with_mdb) MakeDb(mdb, kTestSchema);
    if (c.pg_text) std::ofstream(pg) << c.pg_text;
    try {
      Database::Open(dir.File(c.open));
      ADD_FAILURE() << "opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.number(), c.error) << e.description();
      EXPECT_NE(e.description().find(c.mentions), std::string::npos) << e.description();
      EXPECT_EQ(e.description().find("secret"), std::string::npos) << e.description();
    }
  }
}

TEST(PgDialect, ParametersNullSafeComparisonsAndQuotedNamesAreSpelledForTheServer) {
  const std::pair<const char*, const char*> cases[] = {
      {"SELECT * FROM t WHERE a = ?1 AND b = ?12", "SELECT * FROM t WHERE a = $1 AND b = $12"},
      {"UPDATE \"tblTKZRequest\" SET \"RequestState\" = ?1 WHERE \"RID\" = ?2 AND \"RequestState\" IS ?3",
       "UPDATE \"tbltkzrequest\" SET \"requeststate\" = $1 WHERE \"rid\" = $2 AND \"requeststate\" IS NOT DISTINCT "
       "FROM $3"},
      {"a IS NOT ?2", "a IS DISTINCT FROM $2"},
      {"a is null or b IS NOT NULL", "a is null or b IS NOT NULL"},
      {"THIS ?1", "THIS $1"},
      {"x = 'it''s ?1 \"Q\"' -- ?2 \"Z\"\n", "x = 'it''s ?1 \"Q\"' -- ?2 \"Z\"\n"},
      {"\"a\"\"B\"", "\"a\"\"b\""},
      {"'unterminated ?1", "'unterminated ?1"},
      // Dollar-quoted bodies and block comments are the server's own text,
      // whatever quotes they hold.
      {"DO $g$ BEGIN PERFORM 'it''s'; -- don't\n END $g$; SELECT \"A\" = ?1",
       "DO $g$ BEGIN PERFORM 'it''s'; -- don't\n END $g$; SELECT \"a\" = $1"},
      {"SELECT $$don't \"Q\" ?1$$, $a$ $$ $a$, \"B\"", "SELECT $$don't \"Q\" ?1$$, $a$ $$ $a$, \"b\""},
      {"/* don't /* \"Q\" */ ?1 */ 'x' = \"C\"", "/* don't /* \"Q\" */ ?1 */ 'x' = \"c\""},
      {"a$b$ = \"D\" AND $1 = ?2", "a$b$ = \"d\" AND $1 = $2"},
      {"$body$ never closed \"E\"", "$body$ never closed \"E\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(backend::PgDialect(in), out) << in;
  std::vector<bool> used;
  backend::PgDialect("SELECT a FROM t WHERE k = ?3 AND j = ?1", &used);
  EXPECT_EQ(used, (std::vector<bool>{true, false, true}));
}

}  // namespace
}  // namespace dao::test
