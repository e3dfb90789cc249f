/*
 * Tests the site schema. The plain Schema tests check SiteDb's SQLite schema for strict tables,
 * the table count, request key defaults, the use of the state index and, when PostgreSQL is
 * available, a twin catalog that matches it. SchemaRules runs on each engine, executing SQL
 * through dao::Database and comparing the dao error number with the expected one, 0 meaning
 * success. Number turns a thrown dao::Error into its number, so one table row can state one
 * outcome.
 */
#include <gtest/gtest.h>

#include "dao/database.h"
#include "dao/errors.h"
#include "site_db.h"
#include "testdb_dir.h"
#include "testsite.h"

namespace drovana::db::test {
namespace {

// Catches only dao::Error. Any other exception propagates and fails the test.
int Number(const std::function<void()>& f) {
  try {
    f();
  } catch (const dao::Error& e) {
    return e.number();
  }
  return 0;
}

TEST(Schema, EveryTableIsStrict) {
  SiteDb site;
  EXPECT_EQ(site.Text("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND type = 'table' "
                      "AND name NOT LIKE 'sqlite%' AND strict = 0"),
            "0");
  // Exactly 32 tables are named tbl%, so adding or dropping one changes this expected count.
  EXPECT_EQ(site.Text("SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND name LIKE 'tbl%'"), "32");
}

TEST(Schema, RequestsInsertedByOutsideProgramsGetKeysAndDefaults) {
  SiteDb site;
  site.Exec("INSERT INTO tblTKZRequest (RequestPC, RequestType) VALUES ('pc1', 20);"
            "INSERT INTO tblTKZRequest (RequestPC, RequestType) VALUES ('pc2', 20);");
  // Rows inserted without an RID get 1 and 2, and RequestState defaults to 0.
  EXPECT_EQ(site.Text("SELECT group_concat(RID || ':' || RequestState, ' ') FROM tblTKZRequest"), "1:0 2:0");
  // The pending poll reads through the state index.
  const std::string plan = site.Plan("SELECT rowid FROM tblTKZRequest WHERE RequestState = 0 ORDER BY RID");
  // The query plan must name ixTKZRequestState. A plan that scans the whole table instead fails
  // the check.
  EXPECT_NE(plan.find("ixTKZRequestState"), std::string::npos) << plan;
}

using dao::testing::EngineKind;
using dao::testing::TestDatabase;

// The schema's rules, the same on each engine.
class SchemaRules : public ::testing::TestWithParam<EngineKind> {
 protected:
  // No seed is loaded, so every SchemaRules test starts from empty tables.
  void SetUp() override {
    site_ = TestDatabase::Make(GetParam(), dir_.path(), std::string(SchemaSql()), "drovana");
    DAO_TEST_DATABASE_OR_SKIP(site_);
  }
  TempDir dir_;
  std::unique_ptr<TestDatabase> site_;
};

TEST_P(SchemaRules, WidthsKeysAndRangesAreEnforced) {
  dao::Database db = dao::Database::Open(site_->Path());
  // Cases run in order on one database, and later ones rely on earlier ones. RackNumber 1 is taken
  // by zone 10001, so zone 10002 is a duplicate. CircuitID 0 may repeat but 77 may not, and
  // DimNumber 1 in zone 10001 repeats dimmer 1001. The width cases sit one character past and at
  // the limit: 51 fails where 50 passes.
  struct Case {
    std::string sql;
    int error;
  } cases[] = {
      {"INSERT INTO tblTKZRequest (RequestPC) VALUES ('" + std::string(51, 'p') + "')", dao::kErrFieldTooSmall},
      {"INSERT INTO tblTKZRequest (RequestPC) VALUES ('" + std::string(50, 'p') + "')", 0},
      {"INSERT INTO tblTKZRequest (RequestDiagnostic) VALUES ('" + std::string(256, 'd') + "')", dao::kErrFieldTooSmall},
      {"INSERT INTO tblTKZRequest (RequestState) VALUES (40000)", dao::kErrValidation},
      {"INSERT INTO tblTKZRequest (RequestType) VALUES ('x')", dao::kErrConversion},
      {"INSERT INTO tblTKZRequestParam (RID, ParamValue) VALUES (1, '" + std::string(51, 'v') + "')",
       dao::kErrFieldTooSmall},
      {"INSERT INTO tblRackConfig (ZoneID, RackNumber) VALUES (10001, 1)", 0},
      {"INSERT INTO tblRackConfig (ZoneID, RackNumber) VALUES (10002, 1)", dao::kErrDuplicateKey},
      {"INSERT INTO tblRackConfig (ZoneID, RackNumber) VALUES (10300, 300)", dao::kErrValidation},
      {"INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1001, 10001, 1, 0)", 0},
      {"INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1002, 10001, 2, 0)", 0},
      {"INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1003, 10001, 3, 77)", 0},
      {"INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1004, 10001, 4, 77)",
       dao::kErrDuplicateKey},
      {"INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber) VALUES (1005, 10001, 1)", dao::kErrDuplicateKey},
      {"INSERT INTO tblFaultStatus (FaultType, RackNumber, DimmerNumber) VALUES (1, 2, 3)", 0},
      {"INSERT INTO tblFaultStatus (FaultType, RackNumber, DimmerNumber) VALUES (1, 2, 3)", dao::kErrDuplicateKey},
  };
  // Each statement runs alone, and its error number, or 0 when nothing is thrown, must equal the
  // case's.
  for (const Case& c : cases) EXPECT_EQ(Number([&] { db.Execute(c.sql); }), c.error) << c.sql;
}

TEST_P(SchemaRules, RequestAndScheduleKeysOutsideThe32BitRangeTheServerReadsAreRefused) {
  dao::Database db = dao::Database::Open(site_->Path());
  struct Case {
    const char* sql;
    int error;
  } cases[] = {
      {"INSERT INTO tblTKZRequest (RID) VALUES (1)", 0},
      {"INSERT INTO tblTKZRequest (RID) VALUES (0)", dao::kErrValidation},
      {"INSERT INTO tblTKZRequest (RID) VALUES (-1)", dao::kErrValidation},
      {"INSERT INTO tblTKZRequest (RID) VALUES (4294967297)", dao::kErrValidation},
      {"INSERT INTO tblTKZRequest (RID) VALUES (2147483647)", 0},
      // The next key given to a row inserted without one would be 2^31.
      {"INSERT INTO tblTKZRequest (RequestType) VALUES (20)", dao::kErrValidation},
      {"UPDATE tblTKZRequest SET RID = 2147483648 WHERE RID = 1", dao::kErrValidation},
      {"INSERT INTO tblTKZRequestParam (RID, ParamValue) VALUES (2147483647, 'v')", 0},
      {"INSERT INTO tblTKZRequestParam (RID, ParamValue) VALUES (2147483648, 'v')", dao::kErrValidation},
      {"INSERT INTO tblTKZRequestParam (RID, ParamValue) VALUES (0, 'v')", dao::kErrValidation},
      {"INSERT INTO tblSchedule (ScheduleID) VALUES (2147483647)", 0},
      {"INSERT INTO tblSchedule (ScheduleID) VALUES (-3)", dao::kErrValidation},
      {"INSERT INTO tblSchedule (RequestState) VALUES (0)", dao::kErrValidation},
  };
  for (const Case& c : cases) EXPECT_EQ(Number([&] { db.Execute(c.sql); }), c.error) << c.sql;
  // Only the two accepted RIDs remain, showing that each refused statement left no row behind.
  EXPECT_EQ(site_->Text("SELECT group_concat(CAST(RID AS TEXT), ' ') FROM tblTKZRequest"), "1 2147483647");
}

TEST_P(SchemaRules, ACircuitTakenByAnotherDimmerIsADuplicateOnUpdate) {
  // Dimmers 1001 and 1002 hold circuits 5 and 6. The query's open bounds 1000 and 1999 take both
  // rows, and MoveNext moves to the second row before it is edited.
  site_->Sql("INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1001, 10001, 1, 5), "
            "(1002, 10001, 2, 6);");
  dao::Database db = dao::Database::Open(site_->Path());
  dao::QueryDef q = db.TemporaryQueryDef(
      "PARAMETERS MinDimID INT, MaxDimID INT; SELECT CircuitID FROM tblDimConfig WHERE DimID > [MinDimID] and DimID < "
      "[MaxDimID];");
  q.SetParameter("MinDimID", int32_t{1000});
  q.SetParameter("MaxDimID", int32_t{1999});
  dao::Recordset rs = q.OpenRecordset();
  rs.MoveNext();
  rs.Edit();
  rs.SetField("CircuitID", int32_t{5});
  // Setting circuit 5 on the second dimmer clashes with dimmer 1001, so the Update must fail as a
  // duplicate key.
  EXPECT_EQ(Number([&] { rs.Update(); }), dao::kErrDuplicateKey);
}

TEST_P(SchemaRules, AnOutsideProgramsRequestsGetTheNextKeyAfterAnyKeyGivenAndTheirDefaults) {
  site_->Sql("INSERT INTO tblTKZRequest (RequestPC, RequestType) VALUES ('pc1', 20);"
             "INSERT INTO tblTKZRequest (RID, RequestPC, RequestType) VALUES (50, 'pc2', 20);"
             "INSERT INTO tblTKZRequest (RequestPC, RequestType) VALUES ('pc3', 20);"
             "INSERT INTO tblTKZRequest (RID, RequestPC, RequestType) VALUES (7, 'pc4', 20);"
             "INSERT INTO tblTKZRequest (RequestPC, RequestType) VALUES ('pc5', 20);");
  // Each keyless insert takes one above the largest RID so far. pc1 gets 1, 50 is given, pc3 gets
  // 51, 7 is given below the maximum, and pc5 gets 52.
  EXPECT_EQ(site_->Text("SELECT group_concat(CAST(RID AS TEXT) || ':' || RequestPC || ':' || CAST(RequestState AS "
                        "TEXT), ' ') FROM (SELECT * FROM tblTKZRequest ORDER BY RID) AS r"),
            "1:pc1:0 7:pc4:0 50:pc2:0 51:pc3:0 52:pc5:0");
}

// The PostgreSQL schema is made from schema.sql; this holds the two
// catalogs side by side: tables, columns in order with their type, NOT NULL
// and place in the primary key, CHECK rules and unique indexes per table.
TEST(Schema, ThePostgresTwinHasTheSameTablesColumnsKeysAndRules) {
  TempDir pg_dir;
  std::unique_ptr<TestDatabase> pg = TestDatabase::Make(EngineKind::kPostgres, pg_dir.path(), std::string(SchemaSql()));
  DAO_TEST_DATABASE_OR_SKIP(pg);
  SiteDb lite;
  // Builds one "table.column type nullness pkN" line per column, sorted by lowercased table and
  // column position. Declared types fold to int, real or text, and a primary key column counts as
  // not null.
  const std::string lite_columns = lite.Text(
      "SELECT group_concat(line, ' | ') FROM (SELECT lower(m.name) || '.' || lower(p.name) || ' ' || "
      "CASE upper(p.type) WHEN 'INTEGER' THEN 'int' WHEN 'REAL' THEN 'real' ELSE 'text' END || ' ' || "
      "CASE WHEN p.\"notnull\" OR p.pk > 0 THEN 'notnull' ELSE 'null' END || ' pk' || p.pk AS line "
      "FROM sqlite_schema m, pragma_table_info(m.name) p WHERE m.type = 'table' ORDER BY lower(m.name), p.cid)");
  // Gives the same line format from PostgreSQL's catalog. Only int8, float8 and text map to the
  // shared words, so any other type prints its own name and fails the comparison. pkN is the
  // column's ordinal in the primary index.
  const std::string pg_columns = pg->Text(
      "SELECT string_agg(line, ' | ' ORDER BY t, n) FROM (SELECT c.relname AS t, a.attnum AS n, c.relname || '.' || "
      "a.attname || ' ' || CASE a.atttypid WHEN 'int8'::regtype THEN 'int' WHEN 'float8'::regtype THEN 'real' "
      "WHEN 'text'::regtype THEN 'text' ELSE format_type(a.atttypid, NULL) END || ' ' || "
      "CASE WHEN a.attnotnull THEN 'notnull' ELSE 'null' END || ' pk' || "
      "coalesce((SELECT k.i FROM pg_index x, unnest(x.indkey::int2[]) WITH ORDINALITY AS k(att, i) "
      "WHERE x.indrelid = c.oid AND x.indisprimary AND k.att = a.attnum), 0) AS line "
      "FROM pg_class c JOIN pg_namespace ns ON ns.oid = c.relnamespace AND ns.nspname = 'public' "
      "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped WHERE c.relkind = 'r') AS x");
  EXPECT_FALSE(lite_columns.empty());
  EXPECT_EQ(lite_columns, pg_columns);

  // CHECK rules and unique indexes (primary keys included) per table.
  std::string lite_rules, pg_rules;
  for (const std::string table : {"tblTKZRequest", "tblTKZRequestParam", "tblRackConfig", "tblDimConfig",
                                   "tblSchedule", "tblFaultStatus", "tblMacroStep", "sysStoredQuery"}) {
    const std::string ddl = lite.Text("SELECT sql FROM sqlite_schema WHERE name = '" + table + "'");
    size_t checks = 0;
    // Counts every occurrence of "CHECK" in the table's stored CREATE statement.
    for (size_t at = ddl.find("CHECK"); at != std::string::npos; at = ddl.find("CHECK", at + 1)) ++checks;
    // An INTEGER PRIMARY KEY is the rowid, with no index of its own.
    const std::string unique = lite.Text(
        "SELECT (SELECT count(*) FROM pragma_index_list('" + table + "') WHERE \"unique\" = 1) + "
        "(SELECT count(*) = 1 AND max(upper(type)) = 'INTEGER' FROM pragma_table_info('" + table + "') WHERE pk > 0)");
    // Appends one "table checks unique;" entry per table, and the PostgreSQL side builds the same
    // shape for comparison.
    lite_rules += table + " " + std::to_string(checks) + " " + unique + "; ";

    std::string lower = table;
    // The regclass lookups use the lowercased name, the form PostgreSQL gives unquoted
    // identifiers.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    pg_rules += table + " " +
                pg->Text("SELECT count(*) FROM pg_constraint WHERE contype = 'c' AND conrelid = '" + lower +
                         "'::regclass") +
                " " + pg->Text("SELECT count(*) FROM pg_index WHERE indisunique AND indrelid = '" + lower + "'::regclass") +
                "; ";
  }
  EXPECT_EQ(lite_rules, pg_rules);
}

// Runs SchemaRules once per engine and names each instance through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, SchemaRules, ::testing::Values(EngineKind::kSqlite, EngineKind::kPostgres),
                         [](const ::testing::TestParamInfo<EngineKind>& i) { return dao::testing::EngineName(i.param); });

}  // namespace
}  // namespace drovana::db::test
