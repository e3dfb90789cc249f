// Preset, relay-cycle and analog patch requests: what they send to the
// racks, byte for byte, and what they write back to the database.
#include "DocPresets.h"
#include "DocRequestTestSupport.h"
#include "RefusedWrites.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Fixture whose zone 10003 holds one simulated rack, 3. Presets are checked against the rack
// model's state as well as against the request row.
class DocPresetTest : public DocRequestTest {
 protected:
  void SetUp() override {
    DocRequestTest::SetUp();
    if (IsSkipped()) return;
    KnownRack(3, 2, 1, 4, 2);  // node 2, slot 1: four dimmers and two analog outputs
    // Registers the model under rack 3, so that Serve hands it the messages the document sends to
    // that rack.
    racks[3] = &rack3_;
  }
  sim::RackModel rack3_{{3, 0, 4, 0, 2}};
};

// ---- refusals -------------------------------------------------------------------

TEST_F(DocPresetTest, RequestsThatCannotBeServedAreRefusedAtOnceWithTheirReason) {
  // row is the expected "state|diagnostic" text; a %d in it is replaced by the case's request id.
  struct Case {
    int type, subType, zone;
    std::vector<std::pair<int, const char*>> params;
    const char* row;
  } cases[] = {
      {1, 7, 10003, {{1, "2"}}, "5|Invalid Request subtype 7"},
      {1, 2, 10003, {}, "5|Error: Request %d has no parameter."},
      {1, 2, 10003, {{1, "two"}}, "5|Error: Request %d: parameter \"two\" is not a number."},
      {1, 2, 10003, {{1, "100"}}, "5|Error: Invalid QXV preset 100."},
      {2, 4, 10003, {{1, "1"}, {2, "1"}}, "5|Invalid Request subtype 4"},
      {2, 2, 10003, {{1, "1"}}, "5|Error: Request %d needs a room (parameter 1) and a preset (parameter 2)."},
      {2, 2, 10003, {{1, "17"}, {2, "1"}}, "5|Error: Invalid Brevant room 17."},
      {2, 3, 10003, {{1, "-1"}, {2, "10"}}, "5|Error: Invalid Brevant preset 10."},
      {9, 2, 10003, {{1, "1"}}, "5|Invalid Request subtype 2"},
      {9, 1, 500, {{1, "1"}}, "5|Error: Zone 500 is not a rack."},
      {9, 1, 10003, {{1, "257"}}, "5|Error: Invalid dimmer 257."},
      {9, 1, 10009, {{1, "-1"}}, "5|Error: Rack 9 has no digital dimmers configured."},
      // A rack the document has no outputs for: nothing is sent.
      {10, 21, 10009, {}, "5|Error: Rack 9 has no outputs configured."},
  };
  // All requests are queued before a single PollRequests, so one poll dispatches and refuses every
  // one of them.
  int rid = 0;
  for (const Case& c : cases) {
    Request(++rid, c.type, c.subType, c.zone);
    for (const auto& [number, value] : c.params) Param(rid, number, value);
  }
  Doc().PollRequests();
  rid = 0;
  for (const Case& c : cases) {
    ++rid;
    char want[300];
    // snprintf puts the request id into %d; rows without %d ignore the extra argument.
    std::snprintf(want, sizeof want, c.row, rid);
    EXPECT_EQ(Row(rid), want) << "type " << c.type << "/" << c.subType;
  }
  // An empty posted list means no refused request reached the comm thread, and a RequestCount of 0
  // means none is left in process.
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

TEST_F(DocPresetTest, ADatabaseFailureEndsTheRequestWithItsHandlersLine) {
  // With the parameter table gone, each handler throws a dao error while reading its parameters.
  Sql("DROP TABLE tblTKZRequestParam;");
  const std::pair<int, int> cases[] = {{1, 1719}, {2, 1872}, {9, 1943}};  // type, line
  int rid = 0;
  // Each request uses a subtype its handler accepts, so the failure can only come from the
  // parameter read.
  for (const auto& [type, line] : cases) Request(++rid, type, type == 9 ? 1 : 2, 10003);
  Doc().PollRequests();
  rid = 0;
  for (const auto& [type, line] : cases) {
    const std::string row = Row(++rid);
    // rfind(prefix, 0) == 0 checks that the row starts with "5|Doc#" and the handler's number.
    EXPECT_EQ(row.rfind("5|Doc#" + std::to_string(line) + ": ", 0), 0u) << row;
    EXPECT_EQ(CountLines("DBExceptionDiag Error: Doc#" + std::to_string(line) + ": "), 1);
  }
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

// ---- QXV and Brevant presets ------------------------------------------------------

TEST_F(DocPresetTest, PresetCommandsGoToTheZonesPortOrRackAndEndWithTheRacksText) {
  struct Case {
    int type, subType;
    std::vector<std::pair<int, const char*>> params;
    const char* started;
    uint32_t rack;  // as sent
    Bytes bytes;
    const char* done;
  } cases[] = {
      {1, 2, {{1, "7"}}, "QXV preset select message sent", kRackBroadcast, {1, 0, 7}, "QXV preset 7 selected"},
      // A value is the number its text begins with.
      {1, 3, {{1, " 7 (stage)"}}, "QXV record preset message sent", 3, {3, 0, 7}, "QXV preset 7 recorded"},
      {2, 2, {{1, "-1"}, {2, "4"}}, "Brevant preset play request started", kRackBroadcast, {34, 0, 0, 15, 4},
       "Brevant preset 4 selected in all rooms"},
      {2, 3, {{2, "3"}, {1, "2nd room"}}, "Brevant preset record request started", 3, {35, 0, 1, 1, 3},
       "Brevant preset 3 recorded in room 2"},
  };
  int rid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.started);
    ++rid;
    // Cleared for each case, so a case sees only the messages it caused itself.
    sent.clear();
    Request(rid, c.type, c.subType, 10003);
    for (const auto& [number, value] : c.params) Param(rid, number, value);
    Doc().PollRequests();
    // State 3 with the started text is written at dispatch, before any rack answers.
    EXPECT_EQ(Row(rid), std::string("3|") + c.started);
    Serve();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].rack, c.rack);
    EXPECT_EQ(sent[0].bytes, c.bytes);
    // A broadcast has no rack number, so its node and port slot are checked against those
    // KnownRack gave rack 3.
    if (c.rack == kRackBroadcast) {
      EXPECT_EQ(sent[0].nodeId, 2u);
      EXPECT_EQ(sent[0].portSlot, 1);
    }
    EXPECT_EQ(rack3_.rejects(), 0u) << rack3_.last_reject();
    // State 4 carries the text built from the rack's answer.
    EXPECT_EQ(Row(rid), std::string("4|") + c.done);
  }
  // The rack keeps what the cases left: QXV preset 7 from the select, and preset 4 in room 16's
  // slot from playing in every room.
  EXPECT_EQ(rack3_.state().qxvPreset, 7);
  EXPECT_EQ(rack3_.state().roomPresets[15], 4);
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

TEST_F(DocPresetTest, TransfersRunTheLevelStepOnlyForPresetsWithLevelsThenTheFadeTimes) {
  std::vector<std::string> calls;
  // Each recorded step checks it was handed exactly rack 3 and sends one message. The request
  // therefore stays in process until that message's continuation runs.
  auto record = [this, &calls](const std::string& what, CTKZDoc& doc, const std::vector<uint32_t>& zoneRacks,
                               InProcRequest* r) {
    EXPECT_EQ(zoneRacks, (std::vector<uint32_t>{3}));
    calls.push_back(what + " sub " + std::to_string(r->RequestSubType));
    ASSERT_TRUE(SendRackMsg(doc.NewRackMsg(r)));  // one message of the step
  };
  PresetSteps steps;
  steps.qxvLevels = [&](CTKZDoc& d, const std::vector<uint32_t>& z, InProcRequest* r, int32_t p) {
    record("qxv levels " + std::to_string(p), d, z, r);
  };
  steps.qxvFadeTimes = [&](CTKZDoc& d, const std::vector<uint32_t>& z, InProcRequest* r, int32_t p) {
    record("qxv times " + std::to_string(p), d, z, r);
  };
  steps.brevantLevels = [&](CTKZDoc& d, const std::vector<uint32_t>& z, InProcRequest* r, int32_t p, int32_t room) {
    record("bvt levels " + std::to_string(p) + "/" + std::to_string(room), d, z, r);
  };
  steps.brevantFadeTimes = [&](CTKZDoc& d, const std::vector<uint32_t>& z, InProcRequest* r, int32_t p,
                               int32_t room) {
    record("bvt times " + std::to_string(p) + "/" + std::to_string(room), d, z, r);
  };
  // The recorders replace the document's send methods for this test only.
  SetPresetSteps(steps);
  // The destructor restores the default steps when the test leaves its scope, even after a failed
  // ASSERT inside a case.
  struct Uninstall {
    ~Uninstall() { ResetPresetSteps(); }
  } uninstall;

  struct Case {
    int type, subType;
    std::vector<std::pair<int, const char*>> params;
    std::vector<std::string> calls;
    const char* started;
    const char* done;
  } cases[] = {
      {1, 0, {{1, "0"}}, {"qxv times 0 sub 0"}, "QXV preset download request sent", "4|Complete."},
      {1, 1, {{1, "5"}}, {"qxv levels 5 sub 1", "qxv times 5 sub 1"}, "QXV preset upload request sent",
       "4|Complete."},
      {1, 0, {{1, "-1"}}, {"qxv levels -1 sub 0", "qxv times -1 sub 0"}, "QXV preset download request sent",
       "4|Complete."},
      {2, 0, {{1, "-1"}, {2, "-1"}}, {"bvt levels -1/-1 sub 0", "bvt times -1/-1 sub 0"},
       "Brevant preset load request started", "4|All Brevant presets set in all rooms."},
      {2, 0, {{1, "3"}, {2, "9"}}, {"bvt times 9/3 sub 0"}, "Brevant preset load request started",
       "4|Brevant preset 9 set in room 3."},
      {2, 1, {{1, "-1"}, {2, "4"}}, {"bvt levels 4/-1 sub 1", "bvt times 4/-1 sub 1"},
       "Brevant preset load request started", "4|Brevant preset 4 retrieved from all rooms."},
      {2, 1, {{1, "2"}, {2, "-1"}}, {"bvt levels -1/2 sub 1", "bvt times -1/2 sub 1"},
       "Brevant preset load request started", "4|All Brevant presets retrieved from room 2."},
  };
  int rid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    ++rid;
    calls.clear();
    Request(rid, c.type, c.subType, 10003);
    for (const auto& [number, value] : c.params) Param(rid, number, value);
    Doc().PollRequests();
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Row(rid), std::string("3|") + c.started);
    // Running each posted message's continuation without a rack text lets the request finish. The
    // row then holds either "Complete." or the request's own message.
    while (!posted.empty()) {  // every step's message comes back without a text
      RackMsg* m = posted.front();
      posted.pop_front();
      RunRackMsgContinuation(m);
    }
    EXPECT_EQ(Row(rid), c.done);
  }
}

TEST_F(DocPresetTest, OneBrevantPresetOfEveryRoomMovesThatPresetsFadeTimeInEachRoom) {
  // Rack 3 below control zone 7, whose fade times read room x 10 + preset.
  DocTestPeer::AddRack(Doc(), 3).ZoneParentID = 7;
  // Fills 16 rooms by 10 presets under zone 7, each with time room × 10 + preset. For example,
  // room 6 preset 4 is stored as 64.
  Sql("WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r WHERE x < 16),"
      " p(y) AS (SELECT 0 UNION ALL SELECT y + 1 FROM p WHERE y < 9)"
      " INSERT INTO tblBvtPreset (ZoneID, RoomNumber, PresetNumber, PresetTime) SELECT 7, x, y, x * 10 + y FROM r, p;");
  const struct Case {
    int subType;
    const char* done;
  } cases[] = {{0, "4|Brevant preset 4 set in all rooms."}, {1, "4|Brevant preset 4 retrieved from all rooms."}};
  int rid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.done);
    ++rid;
    // Before the upload, room 6's preset 4 is changed at the rack to 999, so the upload has
    // something to bring back.
    if (c.subType == 1) rack3_.state().bvtTimes[5][4] = 999;  // room 6, changed at the rack
    Request(rid, 2, c.subType, 10003);
    Param(rid, 1, "-1");
    Param(rid, 2, "4");
    Doc().PollRequests();
    Serve();
    EXPECT_EQ(Row(rid), c.done);
    EXPECT_EQ(rack3_.rejects(), 0u) << rack3_.last_reject();
  }
  // Every room got its stored preset 4 time from the download, except room 6, which keeps the 999
  // set at the rack. Preset 3 stays 0, showing that only preset 4 moved.
  for (int room = 0; room < 16; ++room) {
    EXPECT_EQ(rack3_.state().bvtTimes[room][4], room == 5 ? 999 : (room + 1) * 10 + 4) << room;
    EXPECT_EQ(rack3_.state().bvtTimes[room][3], 0) << room;
  }
  // Only room 6's row changed in the database, to the value the upload brought back.
  EXPECT_EQ(Rows("SELECT RoomNumber || '=' || PresetTime FROM tblBvtPreset WHERE ZoneID = 7 AND PresetNumber = 4"
                 " AND PresetTime <> RoomNumber * 10 + 4"),
            (std::vector<std::string>{"6=999"}));
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

TEST_F(DocPresetTest, AMessageTheCommThreadDoesNotTakeFailsTheRequest) {
  // The comm thread refuses every post, so the record message never leaves.
  refusePosts = true;
  Request(1, 1, 3, 10003);
  Param(1, 1, "7");
  Doc().PollRequests();
  EXPECT_EQ(Row(1), "5|Communications failure with node");
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

// ---- relay cycle counts -------------------------------------------------------------

class RelayCycleTest : public DocRequestTest {
 protected:
  // Rack 3 with 96 dimmers that report 1000 + number. In the database only odd dimmers already
  // match; even ones hold 7, so 48 rows differ.
  void SetUp() override {
    DocRequestTest::SetUp();
    if (IsSkipped()) return;
    KnownRack(3, 2, 1, 96);
    racks[3] = &rack_;
    std::string sql;
    for (int d = 1; d <= 96; ++d) {
      rack_.state().dimmers[d - 1].relayCycles = 1000u + static_cast<uint32_t>(d);
      sql += "INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, relaycycles) VALUES (" +
             std::to_string(3000 + d) + ", 10003, " + std::to_string(d) + ", " + std::to_string(d % 2 ? 1000 + d : 7) +
             ");";
    }
    Sql(sql);
  }
  sim::RackModel rack_{{3, 0, 96, 0, 0}};
};

TEST_F(RelayCycleTest, AllRelaysAreFetchedInOneMessageAndStoredWhereTheyDiffer) {
  Request(1, 9, 1, 10003);
  Param(1, 1, "-1");
  Doc().PollRequests();
  EXPECT_EQ(Row(1), "3|Relay cycle count request started");
  Serve();
  ASSERT_EQ(sent.size(), 1u);
  // The test pins the exact bytes of the single fetch for relays 1 to 96.
  EXPECT_EQ(sent[0].bytes, (Bytes{51, 0, 0, 95, 1, 0, 2, 0}));
  EXPECT_EQ(Row(1), "4|Get relay cycle count request complete.");
  // After the answer, all 96 rows hold the rack's counts.
  EXPECT_EQ(One("SELECT count(*) FROM tblDimConfig WHERE relaycycles = 1000 + DimNumber"), "96");
}

// The counts a rack reports while the database does not take writes wait
// for it like the request's result, and land before it, whether a later
// tick or the next start writes them.
class KeptRelayCycleTest : public RelayCycleTest {
 protected:
  // The new document does not know rack 3, so it is added again with the node and slot the rack
  // model is reached by.
  void Restart() {
    doc_.reset();
    OpenDoc();
    RackInfo& info = DocTestPeer::AddRack(Doc(), 3);
    info.NodeID = 2;
    info.portSlot = 1;
  }
  RefusedWrites refused_;  // made before SetUp opens the database
};

TEST_F(KeptRelayCycleTest, CountsReportedWhileTheDatabaseRefusesWritesAreStoredOnceItTakesThemAgain) {
  int rid = 0;
  for (const WriteRefusal& how : kWriteRefusals) {
    for (bool restart : {false, true}) {
      SCOPED_TRACE(std::string(how.what) + (restart ? ", written by the next start" : ", written by a tick"));
      ++rid;
      // Every stored count is made to differ again before each round.
      Sql("UPDATE tblDimConfig SET relaycycles = 7;");
      Request(rid, 9, 1, 10003);
      Param(rid, 1, "-1");
      Doc().PollRequests();
      // Writes are refused only after dispatch, so only the write-back of the rack's answer meets
      // the refusal.
      ASSERT_TRUE(refused_.Begin(how));
      Serve();
      EXPECT_EQ(CountLines("Request " + std::to_string(rid) + ": the relay cycle counts of rack 3 wait for the database"),
                1);
      // When restarting, the document is closed while the counts are still waiting.
      if (restart) Doc().OnCloseDocument();
      refused_.End();
      // The request row must not reach its result before the counts are stored.
      EXPECT_EQ(Row(rid), "3|Relay cycle count request started") << "no result before the counts";
      // Either a new document's start or one retry of the kept writes has to store the counts and
      // complete the request.
      if (restart)
        Restart();
      else
        EXPECT_TRUE(Doc().RetryKeptWrites());
      EXPECT_EQ(One("SELECT count(*) FROM tblDimConfig WHERE relaycycles = 1000 + DimNumber"), "96");
      EXPECT_EQ(Row(rid), "4|Get relay cycle count request complete.");
      // Nothing may be left waiting once the counts have landed.
      EXPECT_EQ(Doc().KeptWriteCount(), 0u);
    }
  }
}

// The database server drops the server's connection (a restart, a network
// cut) while the rack is asked: the counts it answers with wait for the
// connection made again, and the loss is said with its text.
TEST_F(KeptRelayCycleTest, CountsReportedWhileTheConnectionIsLostLandOnceItIsMadeAgain) {
  if (!OnPostgres()) GTEST_SKIP() << "a database server's connection only";
  Sql("UPDATE tblDimConfig SET relaycycles = 7;");
  Request(1, 9, 1, 10003);
  Param(1, 1, "-1");
  Doc().PollRequests();
  // Ends the server's database connection from inside the database; exactly one connection is
  // expected.
  EXPECT_EQ(One("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE datname = "
                "current_database() AND application_name = 'TKZ_App'"),
            "1");
  Serve();
  // The wait is logged once with error 3151 and a non-empty text after the colon.
  EXPECT_EQ(CountLines("Request 1: the relay cycle counts of rack 3 wait for the database (error 3151 : "), 1)
      << observer_.text();
  EXPECT_EQ(observer_.text().find("(error 3151 : )"), std::string::npos) << "the loss comes with its text";
  // A few polls let the document connect again and write the kept counts.
  for (int i = 0; i < 3; ++i) Doc().PollRequests();
  EXPECT_EQ(One("SELECT count(*) FROM tblDimConfig WHERE relaycycles = 1000 + DimNumber"), "96");
  EXPECT_EQ(Row(1), "4|Get relay cycle count request complete.");
  EXPECT_EQ(Doc().KeptWriteCount(), 0u);
}

// Counts kept for a request whose row has ended meanwhile (its requester
// cancelled it) belong to no request in process: they are not written.
TEST_F(KeptRelayCycleTest, KeptCountsOfARequestNoLongerInProcessAreNotWritten) {
  Sql("UPDATE tblDimConfig SET relaycycles = 7;");
  Request(1, 9, 1, 10003);
  Param(1, 1, "-1");
  Doc().PollRequests();
  ASSERT_TRUE(refused_.Begin(kWriteRefusals[1]));
  Serve();
  refused_.End();
  // Marks the request as ended by its requester while its counts wait.
  Sql("UPDATE tblTKZRequest SET RequestState = 6, RequestDiagnostic = 'Cancelled by user' WHERE RID = 1;");
  EXPECT_TRUE(Doc().RetryKeptWrites());
  // All 96 rows keep 7: the kept counts were dropped.
  EXPECT_EQ(One("SELECT count(*) FROM tblDimConfig WHERE relaycycles = 7"), "96");
  EXPECT_EQ(CountLines("Error: The kept relay cycle counts of rack 3 are not written: request 1 is no longer in process."),
            1);
  // The row keeps the requester's state and text.
  EXPECT_EQ(Row(1), "6|Cancelled by user");
}

TEST_F(RelayCycleTest, OneRelayIsResetAndItsCountStoredAsZero) {
  Request(1, 9, 10, 10003);
  Param(1, 1, "5");
  Doc().PollRequests();
  Serve();
  ASSERT_EQ(sent.size(), 1u);
  // The test pins the exact bytes of the reset of relay 5.
  EXPECT_EQ(sent[0].bytes, (Bytes{52, 0, 4, 4, 1, 0, 2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(rack_.state().dimmers[4].relayCycles, 0u);
  EXPECT_EQ(One("SELECT relaycycles FROM tblDimConfig WHERE DimID = 3005"), "0");
  // Only relay 5's row is written; its neighbour keeps 7.
  EXPECT_EQ(One("SELECT relaycycles FROM tblDimConfig WHERE DimID = 3004"), "7");
  EXPECT_EQ(Row(1), "4|Relay cycle count reset for relay 5 on rack 3.");
}

TEST_F(RelayCycleTest, ResetOfRelay256GoesOutAndRelay257IsRefused) {
  Request(1, 9, 10, 10003);
  Param(1, 1, "256");
  Request(2, 9, 10, 10003);
  Param(2, 1, "257");
  Doc().PollRequests();
  // Relay 257 is refused at dispatch, before anything is sent.
  EXPECT_EQ(Row(2), "5|Error: Invalid dimmer 257.");
  Serve();
  // Only the reset of relay 256 goes out.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, (Bytes{52, 0, 255, 255, 1, 0, 2, 0, 0, 0, 0, 0}));
}

TEST_F(RelayCycleTest, AFailedFetchWritesNothing) {
  // The rack's next answer is a no-response error.
  rack_.FailNext(IO_KRN_NO_RESPONSE);
  Request(1, 9, 1, 10003);
  Param(1, 1, "-1");
  Doc().PollRequests();
  Serve();
  EXPECT_EQ(Row(1), "5|IO_KRN: No response from rack");
  // The 48 even rows still hold 7: the failed fetch wrote nothing.
  EXPECT_EQ(One("SELECT count(*) FROM tblDimConfig WHERE relaycycles = 7"), "48");
}

// ---- analog patch --------------------------------------------------------------------

class AnalogPatchTest : public DocPresetTest {
 protected:
  void SetUp() override {
    DocPresetTest::SetUp();
    if (IsSkipped()) return;
    // Six outputs of rack 3 (DimIDs out of DimNumber order: the patch
    // follows DimID), and an audit of every row written.
    std::string sql;
    // DimIDs 3001 to 3006 with DimNumbers 6 to 1, AnalogIn 10 to 15, and AnalogInEnable -1 for odd
    // i.
    for (int i = 0; i < 6; ++i)
      sql += "INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, AnalogIn, AnalogInEnable) VALUES (" +
             std::to_string(3001 + i) + ", 10003, " + std::to_string(6 - i) + ", " + std::to_string(10 + i) + ", " +
             (i % 2 ? "-1" : "0") + ");";
    sql += "CREATE TABLE written (DimID INTEGER);";
    // The audit trigger is written per database backend, because the trigger syntax differs
    // between them.
    sql += OnPostgres()
               ? "CREATE FUNCTION audit() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN INSERT INTO written VALUES "
                 "(NEW.DimID); RETURN NEW; END $$;"
                 "CREATE TRIGGER audit AFTER UPDATE ON tblDimConfig FOR EACH ROW EXECUTE FUNCTION audit();"
               : "CREATE TRIGGER audit AFTER UPDATE ON tblDimConfig BEGIN INSERT INTO written VALUES (NEW.DimID); END;";
    Sql(sql);
    // The rack's dimmer i starts with the same pair as DimID 3001 + i, so an upload that changes
    // nothing writes nothing.
    for (int i = 0; i < 6; ++i) {
      rack3_.state().dimmers[i].setup[9] = i % 2 ? 1 : 0;
      rack3_.state().dimmers[i].setup[10] = static_cast<uint8_t>(10 + i);
    }
  }
};

TEST_F(AnalogPatchTest, ADownloadSendsTheStoredPairsOfEveryOutput) {
  // The rack's pairs are cleared, so what it holds afterwards can only come from the download.
  for (auto& d : rack3_.state().dimmers) d.setup[9] = d.setup[10] = 0;
  Request(1, 10, 20, 10003);
  Doc().PollRequests();
  EXPECT_EQ(Row(1), "3|Analog patch download request started");
  Serve();
  ASSERT_EQ(sent.size(), 1u);
  // The test pins the exact bytes of the single download message.
  EXPECT_EQ(sent[0].bytes, (Bytes{23, 0, 0, 5, 2, 0, 9, 10, 0, 1, 0, 1, 0, 1, 10, 11, 12, 13, 14, 15}));
  EXPECT_EQ(rack3_.rejects(), 0u) << rack3_.last_reject();
  EXPECT_EQ(rack3_.state().dimmers[5].setup[10], 15);
  // Dimmer 5 gets the pair of DimID 3006: input 15 and enable 1 for the stored -1.
  EXPECT_EQ(rack3_.state().dimmers[5].setup[9], 1);
  EXPECT_EQ(Row(1), "4|Complete.");
}

TEST_F(AnalogPatchTest, AnUploadWritesOnlyThePairsThatDiffer) {
  struct Case {
    const char* what;
    std::function<void(sim::RackState&)> change;
    std::vector<std::string> written;
    const char* row;
  } cases[] = {
      {"same patch", [](sim::RackState&) {}, {}, "4|Analog patch retrieved from rack 3"},
      {"pair 5 differs",
       [](sim::RackState& s) { s.dimmers[5].setup[9] = 0; },
       {"3006"},
       "4|Analog patch retrieved from rack 3"},
  };
  int rid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sql("DELETE FROM written;");
    // Changes persist across cases; the second case turns dimmer 5's enable to 0.
    c.change(rack3_.state());
    Request(++rid, 10, 21, 10003);
    Doc().PollRequests();
    EXPECT_EQ(Row(rid), "3|Analog patch upload request started");
    Serve();
    // The audit shows which rows the upload updated: none when the patch matches, only 3006 when
    // pair 5 differs.
    EXPECT_EQ(Rows("SELECT DimID FROM written"), c.written);
    EXPECT_EQ(Row(rid), c.row);
  }
  EXPECT_EQ(One("SELECT AnalogIn, AnalogInEnable FROM tblDimConfig WHERE DimID = 3006"), "15|0");
  // DimID 3004 keeps its stored -1.
  EXPECT_EQ(One("SELECT AnalogInEnable FROM tblDimConfig WHERE DimID = 3004"), "-1");
}

TEST_F(AnalogPatchTest, AFailedUploadWritesNothingAndFailsTheRequest) {
  // The rack now differs from the database, so a completed upload would have written a row.
  rack3_.state().dimmers[0].setup[10] = 99;
  rack3_.FailNext(IO_KRN_CRC_ERROR);
  Request(1, 10, 21, 10003);
  Doc().PollRequests();
  Serve();
  EXPECT_EQ(Row(1), "5|IO_KRN: CRC error");
  EXPECT_EQ(One("SELECT count(*) FROM written"), "0");
}

TEST_F(AnalogPatchTest, AZoneWithoutRacksCompletesAtOnce) {
  for (int subType : {20, 21}) {
    // The request id equals the subtype; zone 700 has no racks.
    Request(subType, 10, subType, 700);
    Doc().PollRequests();
    EXPECT_EQ(Row(subType), "4|Complete.") << subType;
  }
  EXPECT_TRUE(posted.empty());
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

TEST_F(AnalogPatchTest, ADownloadWhoseRowsCannotBeReadSendsNothingAndFails) {
  Sql("DROP TABLE tblDimConfig;");
  Request(1, 10, 20, 10003);
  Doc().PollRequests();
  EXPECT_TRUE(posted.empty());
  const std::string row = Row(1);
  // The download fails before sending anything, and its diagnostic begins with the download
  // handler's Doc# number.
  EXPECT_EQ(row.rfind("5|Doc#6093: ", 0), 0u) << row;
  EXPECT_EQ(CountLines("DBExceptionDiag Error: Doc#6093: "), 1);
  EXPECT_EQ(Doc().RequestCount(), 0u);
}

}  // namespace

// ---- what racks report, while the database does not take it ----------------------

// Rack 3 reporting, for each family of handler that writes back what a rack
// reported, something other than every stored row.
class RackReportTest : public DocPresetTest {
 protected:
  void SetUp() override {
    DocPresetTest::SetUp();
    if (IsSkipped()) return;
    // Puts rack 10003 under zone 7, with four digital dimmers and one row of six modules.
    std::string sql =
        "INSERT INTO tblZoneTree (ZoneID, ZoneParentID, ZoneType) VALUES (7, 0, 'Racks'), (10003, 7, 'Rack');"
        "UPDATE tblRackConfig SET DigitalDims = 4, NumberRows = 1, NumberSlots = 6 WHERE ZoneID = 10003;"
        "INSERT INTO tblRackModuleMap (ZoneID, Row, ModuleType0, ModuleType1, ModuleType2, ModuleType3, ModuleType4,"
        " ModuleType5) VALUES (10003, 1, 1, 1, 1, 1, 1, 1);";
    // Six dimmer rows whose stored values are all zero, with circuits 301 to 306.
    for (int i = 1; i <= 6; ++i)
      sql += "INSERT INTO tblDimConfig (DimID, ZoneID, DimNumber, AnalogIn, AnalogInEnable, LearntWattage, relaycycles,"
             " CircuitID) VALUES (" + std::to_string(3000 + i) + ", 10003, " + std::to_string(i) + ", 0, 0, 0, 0, " +
             std::to_string(300 + i) + ");";
    // QXV presets 0 to 99 under zone 7, each with time 1; the rack reports 9 for every one.
    for (int p = 0; p < 100; ++p)
      sql += "INSERT INTO tblQXVPreset (ZoneID, PresetNumber, PresetTime) VALUES (7, " + std::to_string(p) + ", 1);";
    // User curve 1 with points at 0, 50 and 100, each mapping a level to itself.
    for (int level = 0; level <= 100; level += 50)
      sql += "INSERT INTO tblRackUserCurvePoint (ZoneID, UserCurve, InputLevel, OutputLevel) VALUES (10003, 1, " +
             std::to_string(level) + ", " + std::to_string(level) + ");";
    Sql(sql);
    // What the rack reports differs from every stored row.
    for (int i = 0; i < 6; ++i) {
      auto& d = rack3_.state().dimmers[static_cast<size_t>(i)];
      d.relayCycles = 500u + static_cast<uint32_t>(i);
      d.learntLoad = static_cast<uint16_t>(700 + i);
      d.setup[9] = 1;
      d.setup[10] = static_cast<uint8_t>(20 + i);
    }
    for (auto& t : rack3_.state().qxvTimes) t = 9;
    for (auto& m : rack3_.state().moduleMap) m = 5;
    const uint8_t curve[] = {10, 0, 60, 0, 20, 0, 90, 0};
    // The rack's first curve is given data of its own, different from the stored points.
    std::copy(std::begin(curve), std::end(curve), rack3_.state().curves[0].data);
  }

  // Every row of the tables a rack's data is written into.
  std::vector<std::string> RackData() {
    // Rows of every table a rack's data is written into, in a stable order, so two snapshots
    // compare line by line.
    std::vector<std::string> all;
    for (const char* sql : {"SELECT * FROM tblDimConfig ORDER BY DimID", "SELECT * FROM tblRackConfig",
                            "SELECT * FROM tblRackModuleMap", "SELECT * FROM tblQXVPreset ORDER BY PresetNumber",
                            "SELECT * FROM tblRackUserCurvePoint"})
      for (std::string& row : Rows(sql)) all.push_back(std::move(row));
    return all;
  }

  void Restart() {
    doc_.reset();
    OpenDoc();
  }

  // The database file replaced by a copy of itself, as an administrator
  // puts a restored copy in its place.
  void ReplaceDatabase() {
    // The copy comes from the open database, and the file and its WAL and SHM companions are
    // removed before the copy takes the path.
    const std::string db = g_strDatabaseFile;
    Sql("VACUUM INTO '" + db + ".copy';");
    for (const char* side : {"", "-wal", "-shm"}) std::remove((db + side).c_str());
    ASSERT_EQ(std::rename((db + ".copy").c_str(), db.c_str()), 0);
  }

  struct Family {
    const char* what;
    int type, subType;
    const char* step;  // parameter 0 of a rack configuration upload
  };
  // One request per write-back family. A configuration upload picks its part through parameter 0.
  static constexpr Family kFamilies[] = {
      {"analog patch", 10, 21, nullptr},
      {"rack module map", 0, 1, "1"},
      {"circuit patch", 0, 1, "4"},
      {"user curves", 0, 1, "10"},
      {"QXV presets", 0, 1, "21"},
      {"complete rack configuration", 0, 1, "20"},
      {"relay cycle counts", 9, 1, nullptr},
      {"learnt loads", 11, 0, nullptr},
  };
  // A request of each family, dispatched: its messages wait for the rack.
  void RequestEachFamily() {
    // Request ids 1 to 8 follow the order of kFamilies; the relay request also asks for every
    // relay.
    int rid = 0;
    for (const Family& f : kFamilies) {
      Request(++rid, f.type, f.subType, 10003);
      if (f.step != nullptr) Param(rid, 0, f.step);
      if (f.type == 9) Param(rid, 1, "-1");
    }
    Doc().PollRequests();
  }

  RefusedWrites refused_;  // made before SetUp opens the database
};

// Each family started before the database was replaced and answered after:
// the database refuses the write-back, the request says that its data was
// not stored, and the file now at the path gets none of it, neither then
// nor at the next start.
TEST_F(RackReportTest, NoHandlerWritesWhatARackReportedIntoTheFileThatTookTheDatabasesPlace) {
  // Only a database file can be replaced under the server.
  DOC_SQLITE_ONLY();  // a file replaced under the server
  RequestEachFamily();
  ReplaceDatabase();
  const std::vector<std::string> restored = RackData();
  // A timer tick lets the document notice that the file at its path was replaced.
  CTKZDoc::OnTimerCallback(&Doc(), 1);
  ASSERT_TRUE(Doc().DatabaseReplaced());

  // The racks answer during the shutdown.
  Serve();
  // The racks' answers wrote nothing into the replacement.
  EXPECT_EQ(RackData(), restored);
  Doc().OnCloseDocument();
  Restart();
  // The next start writes nothing either.
  EXPECT_EQ(RackData(), restored);
  int rid = 0;
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.what);
    ++rid;
    // Each family logs once that its data is dropped, and its row carries kDocReplacedRequestText.
    EXPECT_EQ(CountLines("Error: Request " + std::to_string(rid) + ": what it would store is dropped"), 1);
    EXPECT_EQ(Row(rid), std::string("5|") + kDocReplacedRequestText);
  }
}

// Each family but the relay cycle counts (which wait for the database)
// answered while the database refuses writes: nothing of it is written, and
// the request says that the rack's data was not stored and can be asked for
// again.
TEST_F(RackReportTest, AWriteBackTheDatabaseRefusesForNowEndsTheRequestSayingItsDataWasNotStored) {
  RequestEachFamily();
  const std::vector<std::string> before = RackData();
  // Writes are refused only while the racks answer.
  ASSERT_TRUE(refused_.Begin(kWriteRefusals[1]));
  Serve();
  refused_.End();
  // The retry stores the relay counts, the only data kept for later.
  EXPECT_TRUE(Doc().RetryKeptWrites());
  int rid = 0;
  for (const Family& f : kFamilies) {
    SCOPED_TRACE(f.what);
    const std::string row = Row(++rid);
    if (f.type == 9) {
      EXPECT_EQ(row, "4|Get relay cycle count request complete.");
      continue;
    }
    // Every other family failed with a Doc# diagnostic ending in kDocRackDataNotStoredText.
    EXPECT_EQ(row.substr(0, 6), "5|Doc#") << row;
    EXPECT_TRUE(row.ends_with(std::string(" ") + kDocRackDataNotStoredText)) << row;
  }
  // Only the relay cycle counts landed.
  Sql("UPDATE tblDimConfig SET relaycycles = 0;");
  EXPECT_EQ(RackData(), before);
}
