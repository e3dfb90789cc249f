// Every stored query translates, prepares against the schema, returns the
// columns the server binds and lets it write the columns it writes.
#include <gtest/gtest.h>
#include <strings.h>

#include <fstream>
#include <iterator>
#include <map>

#include "dao/database.h"
#include "dao/errors.h"
#include "drovana_db/schema.h"
#include "drovana_db/seed_dates.h"
#include "testdb_dir.h"
#include "testsite.h"

namespace drovana::db::test {
namespace {

// One expected entry per stored query. An empty columns list marks an action query, which is run
// with Execute instead of being opened.
struct Golden {
  const char* name;
  std::vector<std::string> params;   // name:TYPE (TYPE empty = untyped)
  std::vector<std::string> columns;  // columns read by name
  std::vector<std::string> writes;   // columns set by Edit / SetField / Update
};

// These column lists are shared by several entries. Their write lists come from Without, which
// drops the key columns the query selects by.
const std::vector<std::string> kRackConfig = {
    "ZoneParentID", "RackType", "SpecialWiringType", "RackCase", "RackNumber", "MuxTypeA", "MuxTypeB",
    "MuxFailPreset", "MuxFailHoldTime", "MuxFailMode", "BrevantPowerupPreset", "RackLanguage",
    "KeypadLockEnable", "FanSpeed", "DigitalDims", "AnalogOutputs", "AnalogInputs", "DigitalDimsFitted",
    "NumberRows", "NumberSlots"};
const std::vector<std::string> kDimmer = {
    "RackType", "DimNumber", "ModuleType", "StatusReportingEnable", "Response", "MinLevel", "MaxVoltage",
    "FluoTopset", "FluoCutoff", "NonDimThreshold", "MuxMode", "Curve", "AnalogIn", "AnalogInEnable",
    "ManualLevelEnable", "ManualLevel", "BvtRoom", "BvtCh", "PanicAction", "CableResistance", "LoadPercentTol"};
const std::vector<std::string> kRequest = {"RID", "RequestPC", "RequestState", "RequestType",
                                           "RequestSubType", "ZoneID", "RequestDiagnostic"};
const std::vector<std::string> kSchedule = {"ScheduleID", "RequestState", "EventTime", "MacroID",
                                            "ActionedTimestamp", "Step", "RequestDiagnostic", "EventID",
                                            "ScheduleDate"};
const std::vector<std::string> kFault = {"FaultType", "RackNumber", "DimmerNumber", "CircuitNumber",
                                         "AriseTimestamp", "SubsideTimestamp", "Diag1", "Diag2", "Description"};
const std::vector<std::string> kCleanerIO = {"ZoneID", "AnalogIn", "AnalogInName", "RackZoneID", "AnalogOutOn",
                                             "AnalogOutOff"};

// Takes its own copy and removes every equal element, so Without(kFault, "FaultType") has eight
// names and kFault keeps nine.
std::vector<std::string> Without(std::vector<std::string> v, const std::string& drop) {
  std::erase(v, drop);
  return v;
}

// Must list the stored queries in StoredQueries() order, because GoldenList compares them by
// position. The tests below also fetch queries by index (11 FaultEvent, 19 UserCurve, 36
// DeleteRackFaults, 42 NodeStatus), so any insertion shifts them. An entry such as "ValuePending:"
// records a parameter with no declared type.
const std::vector<Golden> kGolden = {
    {"TKZqryRackModule", {"ValueZoneID:INT"},
     {"Row", "ModuleType0", "ModuleType1", "ModuleType2", "ModuleType3", "ModuleType4", "ModuleType5"},
     {"ModuleType0", "ModuleType5"}},
    {"TKZqryRackConfig", {"ValueZoneID:INT"}, kRackConfig, Without(kRackConfig, "RackNumber")},
    {"TKZqryDimmerConfig", {"ValueZoneID:INT"}, kDimmer, Without(kDimmer, "RackType")},
    {"TKZqryMuxPatch", {"ValueZoneID:INT"}, {"DimNumber", "MuxACh", "MuxBCh"}, {"MuxACh", "MuxBCh"}},
    {"TKZqryQXVLevels", {"MinDimID:INT", "MaxDimID:INT"}, {"DimLevel"}, {"DimLevel"}},
    {"TKZqryQXVLevelsOnePreset", {"MinDimID:INT", "MaxDimID:INT", "ValuePreset:BYTE"}, {"DimLevel"}, {"DimLevel"}},
    {"TKZqryCircuitPatch", {"MinDimID:INT", "MaxDimID:INT"}, {"CircuitID"}, {"CircuitID"}},
    {"TKZqryBvtPatch", {"ValueZoneID:INT"}, {"BvtRoom", "BvtCh"}, {"BvtRoom", "BvtCh"}},
    {"TKZqryTKZRequest", {"ValuePending:"}, kRequest, {"RequestState", "RequestDiagnostic"}},
    {"TKZqryRequestParm", {"ValueRID:INT"}, {"RID", "ParamNumber", "ParamType", "ParamValue"}, {}},
    {"TKZqryRequestRID", {"ValueRID:INT"}, kRequest, {"RequestState", "RequestDiagnostic"}},
    {"TKZqryFaultEvent", {"ValueFaultType:INT", "ValueRackNumber:INT", "ValueDimmerNum:INT"}, kFault,
     Without(Without(Without(kFault, "FaultType"), "RackNumber"), "DimmerNumber")},
    {"TKZqryFaultType", {"ValueFaultType:INT"}, {"FaultType", "FaultName", "DisplayFormat", "FaultCategory"}, {}},
    {"TKZqryQXVFadeTime", {"ValueZoneID:INT"}, {"PresetTime"}, {"PresetTime"}},
    {"TKZqryQXVFadeTimeOnePreset", {"ValueZoneID:INT", "ValuePreset:BYTE"}, {"PresetTime"}, {"PresetTime"}},
    {"TKZqryBvtFadeTime", {"ValueZoneID:INT"}, {"PresetTime"}, {"PresetTime"}},
    {"TKZqryBvtFadeTimeOnePreset", {"ValueZoneID:INT", "ValuePreset:BYTE", "ValueRoom:BYTE"}, {"PresetTime"},
     {"PresetTime"}},
    {"TKZqryBvtLevels", {"ValueZoneID:INT", "ValuePreset:BYTE"}, {"ChLevel"}, {"ChLevel"}},
    {"TKZqryBvtLevelsOneRoom", {"ValueZoneID:INT", "ValuePreset:BYTE", "ValueRoom:BYTE"}, {"ChLevel"}, {"ChLevel"}},
    {"TKZqryUserCurve", {"ValueZoneID:INT", "ValueCurve:SMALLINT"}, {"ZoneID", "UserCurve", "InputLevel", "OutputLevel"},
     {"InputLevel", "OutputLevel"}},
    {"TKZqryBvtChannels", {"ValueZoneID:INT"}, {"DimNumber", "BvtRoom", "BvtCh"}, {}},
    {"TKZqryLoadRack2Node", {}, {"NodeID", "RackNumber", "PortNumber", "IPAddress", "Name"}, {}},
    {"TKZqryRackList", {"ValueZoneID:"}, {"ZoneID", "ZoneType"}, {}},
    {"TKZqryChildren", {"ValueZoneParentID:"}, {"ZoneID", "ZoneType"}, {}},
    {"TKZqryBrevantStatus", {"ValueZoneID:", "ValueRoom:"}, {"ZoneID", "RoomNumber", "PresetNumber"}, {"PresetNumber"}},
    {"TKZqryQXVStatus", {"ValueZoneID:"}, {"ZoneID", "PresetNumber"}, {"PresetNumber"}},
    {"TKZqryNodeIP", {"ValueNodeID:"}, {"NodeID", "NodeName", "NodeType", "IPAddress"}, {}},
    {"TKZqrySchedule", {}, kSchedule, {"RequestState", "RequestDiagnostic", "ActionedTimestamp", "ActionedDay"}},
    {"TKZqryEvent", {"ValueScheduleID:INT"}, kSchedule,
     {"RequestState", "RequestDiagnostic", "Step", "ActionedTimestamp", "ActionedDay"}},
    {"TKZqryMacroStep", {"ValueMacroID:INT", "ValueMacroStep:SMALLINT"},
     {"MacroID", "Step", "Action", "ActionParam1", "ActionParam2", "ActionParam3", "ActionParam4"}, {}},
    {"TKZqryDimGroup", {"ValueDimGroupID:INT"}, {"DimID", "ManualLevelEnable", "ManualLevel"}, {}},
    {"TKZqryRelayCycles", {"ValueZoneID:INT"}, {"relaycycles"}, {"relaycycles"}},
    {"TKZqryRelayCyclesOneRelay", {"ValueDimID:INT"}, {"relaycycles"}, {"relaycycles"}},
    {"TKZqryLevel2Percent", {}, {"Level", "Percent"}, {}},
    {"TKZqryCleanerInputs", {}, kCleanerIO, {}},
    {"TKZqryCleanerStatus", {"ValueZoneID:", "ValueAnalogIn:"}, {"ZoneID", "AnalogIn", "AnalogInStatus"},
     {"AnalogInStatus"}},
    {"TKZqryDeleteRackFaults", {"ValueRackNumber:"}, {}, {}},
    {"TKZqryManualGroup", {"ValueDimGroupID:INT"}, {"DimID"}, {}},
    {"TKZqryManualLevels", {"ValueZoneID:INT"}, {"ManualLevelEnable", "ManualLevel"}, {}},
    {"TKZqryCleanerIOZone", {"ValueZoneID:INT"}, kCleanerIO, {}},
    {"TKZqryCleanerIO", {"ValueZoneID:INT", "ValueAnalogIn:INT"}, kCleanerIO, {}},
    {"TKZqryAnalogPatch", {"ValueZoneID:INT"}, {"AnalogIn", "AnalogInEnable"}, {"AnalogIn", "AnalogInEnable"}},
    {"TKZqryNodeStatus", {"ValueNodeID:INT"}, {"NodeID", "NodeName", "ConnectStatus"}, {"ConnectStatus"}},
    {"TKZqryRackStatus", {"ValueZoneID:INT"}, {"ZoneID", "ZoneParentID", "ConnectStatus"},
     {"ConnectStatus", "SoftwareVersion"}},
    {"TKZqryNodePorts", {}, {"NodeID", "NodeName", "IPAddress", "PortNumber", "PortCategory", "Name"}, {}},
    {"TKZqryNetPatch", {"ValuePatchID:INT"}, {"PatchID", "DldDate", "DldUser"}, {"DldDate", "DldUser"}},
    {"TKZqryMacroIO", {"ValueZoneID:INT", "ValueAnalogIn:INT"}, {"ZoneID", "AnalogIn", "MacroID"}, {}},
    {"TKZqryRoomLink", {"ValueZoneID:INT"}, {"RoomLink"}, {"RoomLink"}},
    {"TKZqryLearntWatts", {"ValueZoneID:INT"}, {"LearntWattage"}, {"LearntWattage"}},
    {"TKZqryModuleType", {}, {"ModuleType", "ModuleName"}, {}},
    {"TKZqryRacksOffLine", {}, {}, {}},
    {"TKZqryNodesOffLine", {}, {}, {}},
    {"TKZqryRackRowsColumns", {"ValueRackNumber:INT"}, {"NumberRows", "NumberSlots"}, {}},
};

// One row in every table, keyed 1 wherever a query selects by key, so that
// every query with every parameter 1 (bounds 0 and 1000000; pending 0) finds
// a row.
const char kSeed[] = R"sql(
INSERT INTO tblTKZRequest (RID, RequestPC, RequestState) VALUES (1, 'pc', 0);
INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) VALUES (1, 1, '7');
INSERT INTO tblRackConfig (ZoneID, ZoneParentID, RackType, RackNumber, NumberRows, NumberSlots) VALUES (1, 1, 2, 1, 4, 6);
INSERT INTO tblRackModuleMap (ZoneID, Row) VALUES (1, 1);
INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, CircuitID) VALUES (1, 1, 1, 1);
INSERT INTO tblRackUserCurvePoint (ZoneID, UserCurve, InputLevel, OutputLevel) VALUES (1, 1, 0, 0);
INSERT INTO tblRackStatus (ZoneID, ZoneParentID, ConnectStatus) VALUES (1, 1, 1);
INSERT INTO tblModuleType VALUES (1, 'module');
INSERT INTO tblLevel2Percent VALUES (1, 1);
INSERT INTO tblQXVPreset VALUES (1, 1, 5);
INSERT INTO tblQXVPresetLevel VALUES (1, 1, 50);
INSERT INTO tblBvtPreset VALUES (1, 1, 1, 5);
INSERT INTO tblBvtPresetLevel VALUES (1, 1, 1, 1, 50);
INSERT INTO tblBvtRoomLink VALUES (1, 1, 0);
INSERT INTO tblQXVZone VALUES (1, 1);
INSERT INTO tblBvtZone VALUES (1, 1, 1);
INSERT INTO tblZoneTree (ZoneID, ZoneParentID, ZoneType) VALUES (1, 1, 'TreeGroup');
INSERT INTO tblDimGroupDim VALUES (1, 1);
INSERT INTO tblCleanerIO (ZoneID, AnalogIn, AnalogInName) VALUES (1, 1, 'in');
INSERT INTO tblCleanerZone VALUES (1, 1, 0);
INSERT INTO tblMacroIO VALUES (1, 1, 1);
INSERT INTO tblSchedule (ScheduleID, RequestState, MacroID) VALUES (1, 0, 1);
INSERT INTO tblMacroStep (MacroID, Step, Action) VALUES (1, 1, 10);
INSERT INTO tblFaultType VALUES (1, 'fault', 'Fault %d', 0);
INSERT INTO tblFaultStatus (FaultType, RackNumber, DimmerNumber) VALUES (1, 1, 1);
INSERT INTO tblNodeType VALUES (1, 'Test node');
INSERT INTO tblNode VALUES (1, 'node1', 1, '127.0.0.2');
INSERT INTO tblNodePort VALUES (1, 1, 1, 2);
INSERT INTO tblNodePortRack VALUES (1, 1);
INSERT INTO tblNodeStatus VALUES (1, 1);
INSERT INTO tblNetPatch (PatchID) VALUES (1);
)sql";

// Names are matched without regard to case. The DimID bounds 0 and 1000000 bracket the seeded
// DimID 1, pending and macro step get 0, and every other parameter gets 1, as the seed comment
// requires.
dao::Variant ValueFor(const std::string& param) {
  if (strcasecmp(param.c_str(), "MinDimID") == 0 || strcasecmp(param.c_str(), "ValuePending") == 0 ||
      strcasecmp(param.c_str(), "ValueMacroStep") == 0)
    return int32_t{0};
  if (strcasecmp(param.c_str(), "MaxDimID") == 0) return int32_t{1000000};
  return int32_t{1};
}

using dao::testing::EngineKind;
using dao::testing::TestDatabase;

// Runs once per engine. SetUp builds the schema, loads kSeed and only then opens the dao database
// on the same path, so every query sees the seeded rows.
class GoldenQueries : public ::testing::TestWithParam<EngineKind> {
 protected:
  void SetUp() override {
    site_ = TestDatabase::Make(GetParam(), dir_.path(), std::string(SchemaSql()), "drovana");
    // Stops here when the engine's database could not be made, before site_ is used.
    DAO_TEST_DATABASE_OR_SKIP(site_);
    site_->Sql(kSeed);
    db_ = std::make_unique<dao::Database>(dao::Database::Open(site_->Path()));
  }
  TempDir dir_;
  std::unique_ptr<TestDatabase> site_;
  std::unique_ptr<dao::Database> db_;
};

// The lists alone, on no database.
TEST(GoldenList, TheGoldenListCoversEveryStoredQueryInOrder) {
  auto queries = StoredQueries();
  // The counts must match before the loop below indexes both lists.
  ASSERT_EQ(queries.size(), kGolden.size());
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_STREQ(queries[i].name, kGolden[i].name) << i;
}

TEST_P(GoldenQueries, EveryQueryTranslatesPreparesAndGivesTheBoundColumns) {
  // Every stored query is registered before any is looked up, so QueryDefs finds each name.
  for (const StoredQuery& sq : StoredQueries()) db_->CreateQueryDef(sq.name, sq.sql);
  for (const Golden& g : kGolden) {
    SCOPED_TRACE(g.name);
    dao::QueryDef q = db_->QueryDefs(g.name);
    std::vector<std::string> params;
    // Formats each parameter as name:type, so an untyped one reads "ValueZoneID:" and compares
    // equal to the Golden text.
    for (const auto& p : q.Parameters()) params.push_back(p.name + ":" + p.type);
    EXPECT_EQ(params, g.params);
    for (const auto& p : q.Parameters()) q.SetParameter(p.name, ValueFor(p.name));
    if (g.columns.empty()) {
      EXPECT_EQ(q.Execute(), 1);  // each action query meets the one seeded row
      continue;
    }
    dao::Recordset rs = q.OpenRecordset();
    std::vector<std::string> names = rs.ColumnNames();
    for (const std::string& col : g.columns) {
      bool found = false;
      // A column counts as present when any reported name matches it ignoring case, so
      // "relaycycles" matches whatever casing the engine reports.
      for (const std::string& n : names) found |= strcasecmp(n.c_str(), col.c_str()) == 0;
      EXPECT_TRUE(found) << "column " << col;
    }
    // Without a row the GetField and write checks would prove nothing. The translated SQL is
    // printed to show why the query missed the seed.
    ASSERT_FALSE(rs.IsEOF()) << q.TranslatedSql();
    for (const std::string& col : g.columns) EXPECT_NO_THROW(rs.GetField(col)) << col;
    if (g.writes.empty()) continue;
    rs.Edit();
    for (const std::string& col : g.writes) {
      // Writes use integer 1 by default, text for the three text columns and an OleDate for the
      // two date columns.
      dao::Variant v = int32_t{1};
      if (col == "RequestDiagnostic" || col == "SoftwareVersion" || col == "DldUser") v = "text";
      if (col == "DldDate" || col == "ActionedTimestamp") v = dao::OleDate{38022.5};
      rs.SetField(col, v);
    }
    // A successful Update through the query shows that the query's result lets each listed column
    // be written.
    EXPECT_NO_THROW(rs.Update());
  }
}

TEST_P(GoldenQueries, RowsAreAddedAndDeletedThroughTheQueriesThatDoSo) {
  // The key 1000/7/0 is not in the seed (which holds 1/1/1), so the recordset opens empty and the
  // first AddNew inserts a fresh row.
  dao::QueryDef fault = db_->CreateQueryDef("TKZqryFaultEvent", StoredQueries()[11].sql);
  fault.SetParameter("ValueFaultType", int32_t{1000});
  fault.SetParameter("ValueRackNumber", int32_t{7});
  fault.SetParameter("ValueDimmerNum", int32_t{0});
  dao::Recordset rs = fault.OpenRecordset();
  ASSERT_TRUE(rs.IsEOF());
  rs.AddNew();
  rs.SetField("FaultType", int16_t{1000});
  rs.SetField("RackNumber", int16_t{7});
  rs.SetField("DimmerNumber", int16_t{0});
  rs.SetField("AriseTimestamp", dao::OleDate{38022.5});
  // SubsideTimestamp is set to null on purpose, leaving the fault open.
  rs.SetField("SubsideTimestamp", dao::Null{});
  rs.Update();
  rs.AddNew();
  rs.SetField("FaultType", int16_t{1000});
  rs.SetField("RackNumber", int16_t{7});
  rs.SetField("DimmerNumber", int16_t{0});
  // The second row repeats the key of the first. The update must throw dao::Error with the
  // duplicate-key number, and reaching ADD_FAILURE means nothing was thrown.
  try {
    rs.Update();
    ADD_FAILURE() << "one row per fault type, rack and dimmer";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::kErrDuplicateKey);
  }
  dao::QueryDef del = db_->CreateQueryDef("TKZqryDeleteRackFaults", StoredQueries()[36].sql);
  del.SetParameter("ValueRackNumber", int32_t{7});
  EXPECT_EQ(del.Execute(), 0);  // type 1000 rows stay

  dao::QueryDef curve = db_->CreateQueryDef("TKZqryUserCurve", StoredQueries()[19].sql);
  curve.SetParameter("ValueZoneID", int32_t{1});
  curve.SetParameter("ValueCurve", int16_t{1});
  dao::Recordset points = curve.OpenRecordset();
  // Deletes each current row, then steps past it, clearing the one seeded curve point for zone 1,
  // curve 1.
  while (!points.IsEOF()) {
    points.Delete();
    points.MoveNext();
  }
  for (int i = 0; i < 3; ++i) {
    points.AddNew();
    points.SetField("ZoneID", int32_t{1});
    points.SetField("UserCurve", int16_t{1});
    points.SetField("InputLevel", int16_t(i * 10));
    points.SetField("OutputLevel", int16_t(i * 20));
    points.Update();
  }
  // Requery reruns the query, so RecordCount counts the rows now stored rather than the ones just
  // added through the recordset.
  points.Requery();
  EXPECT_EQ(points.RecordCount(), 3);
  // The seeded point also had InputLevel 0, so seeing exactly "0,10,20" shows that it was deleted
  // and the three new points were stored.
  EXPECT_EQ(site_->Text("SELECT group_concat(CAST(InputLevel AS TEXT), ',') FROM tblRackUserCurvePoint"), "0,10,20");

  // Opens the table directly and sets no ScheduleID. The check below only needs the row to land
  // with RequestState 2.
  dao::Recordset sched = db_->OpenTable("tblSchedule");
  sched.AddNew();
  sched.SetField("RequestState", int16_t{2});
  sched.SetField("MacroID", int32_t{4});
  sched.SetField("EventID", int32_t{-1});
  sched.Update();
  EXPECT_EQ(site_->Text("SELECT count(*) FROM tblSchedule WHERE RequestState = 2"), "1");
}

TEST_P(GoldenQueries, NodeStatusJoinWritesTheStatusTableOnly) {
  // Editing through this joined query must change ConnectStatus in tblNodeStatus while the joined
  // tblNode row keeps its seeded name.
  dao::QueryDef q = db_->CreateQueryDef("TKZqryNodeStatus", StoredQueries()[42].sql);
  q.SetParameter("ValueNodeID", int32_t{1});
  dao::Recordset rs = q.OpenRecordset();
  rs.Edit();
  rs.SetField("ConnectStatus", int32_t{0});
  rs.Update();
  EXPECT_EQ(site_->Text("SELECT ConnectStatus FROM tblNodeStatus WHERE NodeID = 1"), "0");
  EXPECT_EQ(site_->Text("SELECT NodeName FROM tblNode WHERE NodeID = 1"), "node1");
}

// Every row of every stored SELECT, one line per row, for parameter values
// that meet the demo site's zones, racks, dimmers and nodes.
std::vector<std::string> DumpAll(dao::Database& db, size_t* rows) {
  std::vector<std::string> out;
  for (const StoredQuery& sq : StoredQueries()) {
    dao::QueryDef q = db.QueryDefs(sq.name);
    // rfind at position 0 is a starts-with test. Action queries are skipped so that running the
    // dump changes no rows.
    if (q.TranslatedSql().rfind("SELECT", 0) != 0) continue;
    // Every parameter of a query gets the same v. BYTE parameters take v % 100, so 10003 becomes
    // 3. MinDimID and MaxDimID become a 1000-wide window: v = 10002 gives 2000 to 3000.
    for (int v : {0, 1, 2, 3, 4, 5, 7, 9, 10, 10001, 10002, 10003, 10005, 1001}) {
      for (const auto& p : q.Parameters()) {
        int32_t value = p.type == "BYTE" ? v % 100 : v;
        if (strcasecmp(p.name.c_str(), "MinDimID") == 0) value = (v % 100) * 1000;
        if (strcasecmp(p.name.c_str(), "MaxDimID") == 0) value = (v % 100) * 1000 + 1000;
        q.SetParameter(p.name, value);
      }
      dao::Recordset rs = q.OpenRecordset();
      const std::vector<std::string> cols = rs.ColumnNames();
      for (; !rs.IsEOF(); rs.MoveNext()) {
        // Each line is tagged with the query name and the v that produced it, so a mismatch points
        // straight at its source.
        std::string line = std::string(sq.name) + "(" + std::to_string(v) + "):";
        for (const std::string& c : cols) {
          const dao::Variant f = rs.GetField(c);
          // Each field's type number is printed next to its text, so two engines that agree on
          // text but differ in type still differ.
          line += " " + std::to_string(static_cast<int>(f.type())) + "=" + f.AsText();
        }
        out.push_back(line);
        // rows counts every row across all queries, so the caller can check that the dump was not
        // trivially small.
        ++*rows;
      }
    }
  }
  return out;
}

TEST(GoldenQueriesOnBothEngines, EveryStoredQueryGivesTheSameRowsInTheSameOrder) {
  TempDir lite_dir, pg_dir;
  // PostgreSQL is made first, so the test is skipped before any SQLite work when PostgreSQL is
  // unavailable.
  std::unique_ptr<TestDatabase> pg = TestDatabase::Make(EngineKind::kPostgres, pg_dir.path(), std::string(SchemaSql()));
  DAO_TEST_DATABASE_OR_SKIP(pg);
  std::unique_ptr<TestDatabase> lite =
      TestDatabase::Make(EngineKind::kSqlite, lite_dir.path(), std::string(SchemaSql()));
  std::ifstream in(DROVANA_DEMO_SEED);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(text.empty());
  // The demo as both engines get it from the site tool, its dates filled
  // in for one moment.
  const std::string seed = FillSeedDates(text, 1700000000);
  std::vector<std::string> dumps[2];
  size_t rows[2] = {0, 0};
  int i = 0;
  // SQLite fills dumps[0] and PostgreSQL fills dumps[1]. Each engine gets the same seed and the
  // same stored queries before its dump.
  for (TestDatabase* site : {lite.get(), pg.get()}) {
    site->Sql(seed);
    dao::Database db = dao::Database::Open(site->Path());
    for (const StoredQuery& sq : StoredQueries()) db.CreateQueryDef(sq.name, sq.sql);
    dumps[i] = DumpAll(db, &rows[i]);
    ++i;
  }
  EXPECT_GT(rows[0], 300u);  // the comparison covers real rows
  // Equal sizes are required first, so the line-by-line loop never reads past the shorter dump.
  ASSERT_EQ(dumps[0].size(), dumps[1].size());
  // ASSERT stops at the first differing row, reporting its index instead of a flood of follow-on
  // mismatches.
  for (size_t k = 0; k < dumps[0].size(); ++k) ASSERT_EQ(dumps[0][k], dumps[1][k]) << "row " << k;
}

// Each instance is named after its engine through EngineName.
INSTANTIATE_TEST_SUITE_P(Engines, GoldenQueries, ::testing::Values(EngineKind::kSqlite, EngineKind::kPostgres),
                         [](const ::testing::TestParamInfo<EngineKind>& i) { return dao::testing::EngineName(i.param); });

}  // namespace
}  // namespace drovana::db::test
