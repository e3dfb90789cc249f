// The document's open sequence, stored-query maintenance, failures, close
// and rack readers, on sites made by the site tool.
#include <libpq-fe.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "DocTestSupport.h"
#include "RcCodes.h"
#include "damage.h"
#include "dao/workgroup.h"
#include "drovana_db/schema.h"

namespace {

// A shorter name for OleAt, so the case table below stays readable.
dao::OleDate At(int y, int mo, int d, int h, int mi, int s) { return OleAt(y, mo, d, h, mi, s); }

// Counts calls to CountingCallback. The timer test resets it before use.
int Callbacks = 0;
int CountingCallback(void*, uint32_t) {
  ++Callbacks;
  return 0;
}

// ---- open ----------------------------------------------------------------------

TEST_F(DocSiteTest, OpenOnANewSiteCreatesEveryQueryMarksAllOfflineAndStartsComms) {
  // A rack status of 1, one of -1 and a node status of 1 are set up; the open must bring all three
  // to 0.
  Sql("INSERT INTO tblRackStatus (ZoneID, ZoneParentID, ConnectStatus) VALUES (10001, 5, 1), (10002, 5, -1);"
      "INSERT INTO tblNode (NodeID, NodeName) VALUES (3, 'n3');"
      "INSERT INTO tblNodeStatus (NodeID, ConnectStatus) VALUES (3, 1);");
  OpenDoc();
  // A successful open shows no message box.
  EXPECT_TRUE(box_.texts().empty());

  // Every query, with its text exactly as the table has it.
  const auto queries = drovana::db::StoredQueries();
  // Every query StoredQueries lists must be present, with its SQL text matching character for
  // character.
  ASSERT_EQ(queries.size(), 53u);
  for (const auto& q : queries)
    EXPECT_EQ(One(std::string("SELECT SqlText FROM sysStoredQuery WHERE Name = '") + q.name + "'"), q.sql)
        << q.name;
  EXPECT_EQ(One("SELECT count(*) FROM sysStoredQuery"), "53");
  // On a new site the check line is written once and every query is created; none is deleted.
  EXPECT_EQ(CountLines("Checking TKZ stored queries, TKZ queries were last compiled on "), 1);
  EXPECT_EQ(CountLines("Creating new query \""), 53);
  EXPECT_EQ(CountLines("Deleting obsolete query"), 0);

  EXPECT_EQ(Rows("SELECT ConnectStatus FROM tblRackStatus"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(One("SELECT ConnectStatus FROM tblNodeStatus"), "0");

  // The comm thread starts after the offline marking and "Initializing IPC",
  // and the configuration load is bracketed by 7 and 14.
  EXPECT_EQ(comm_.calls, (std::vector<std::string>{"start", "phase 7", "phase 14"}));
  // logAtStart is the log text as it stood when the comm thread started. Both lines must already
  // be in it, with the offline line first.
  const size_t offline = comm_.logAtStart.find("Setting status for all racks and nodes to offline.\n");
  const size_t ipc = comm_.logAtStart.find("Initializing IPC\n");
  ASSERT_NE(offline, std::string::npos);
  ASSERT_NE(ipc, std::string::npos);
  EXPECT_LT(offline, ipc);
  EXPECT_EQ(g_pDoc, doc_.get());
}

// While a document lives it holds the app's single timer callback slot.
TEST_F(DocSiteTest, TheTimerSlotIsTheDocumentsForItsWholeLife) {
  Callbacks = 0;
  NewDoc();
  // Another registration is ignored while the slot is taken, so the tick below does not reach
  // CountingCallback.
  app_.AddTimerCallback(&CountingCallback, nullptr);  // slot taken: ignored
  app_.OnTimerTick(1);
  EXPECT_EQ(Callbacks, 0);
  // Destroying the document frees the slot and clears g_pDoc.
  doc_.reset();
  EXPECT_EQ(g_pDoc, nullptr);
  app_.AddTimerCallback(&CountingCallback, nullptr);
  app_.OnTimerTick(1);
  EXPECT_EQ(Callbacks, 1);
  // Removed again, so later tests find the slot free.
  app_.RemoveTimerCallback(&CountingCallback, nullptr);
}

// Each case's catalog date sits at, just before or after the build stamp. Only a date strictly
// earlier than the stamp gets its query replaced.
TEST_F(DocSiteTest, QueriesAreReplacedOnlyWhenLastUpdatedBeforeTheBuildStamp) {
  // Catalog entries written earlier by someone else, at chosen dates: the
  // build stamp is "Feb  5 2004 10:22:53".
  struct Case {
    const char* name;
    dao::OleDate updated;
    bool replaced;
  } cases[] = {
      {"TKZqryRackModule", At(2003, 12, 1, 8, 0, 0), true},
      {"TKZqryBvtPatch", At(2004, 2, 5, 10, 22, 52), true},
      {"TKZqryMuxPatch", At(2004, 2, 5, 10, 22, 53), false},  // not earlier: kept
      {"TKZqryRackConfig", At(2004, 2, 5, 10, 22, 54), false},
      {"TKZqryNodeIP", At(2010, 6, 1, 0, 0, 0), false},
  };
  const std::string oldText = "SELECT * FROM tblNode";
  for (const Case& c : cases) {
    dao::DatabaseOptions options;
    // Each case opens the database with a clock fixed at the case's date, so CreateQueryDef stamps
    // the entry with that date.
    options.clock = [&c] { return c.updated; };
    dao::Database db = dao::Database::Open(g_strDatabaseFile, options);
    db.CreateQueryDef(c.name, oldText);
  }

  OpenDoc();
  for (const Case& c : cases) {
    const std::string sql = One(std::string("SELECT SqlText FROM sysStoredQuery WHERE Name = '") + c.name + "'");
    const std::string deleted = std::string("Deleting obsolete query \"") + c.name + "\".";
    const std::string created = std::string("Creating new query \"") + c.name + "\".";
    if (c.replaced) {
      EXPECT_NE(sql, oldText) << c.name;
      EXPECT_EQ(CountLines(deleted), 1) << c.name;
      EXPECT_EQ(CountLines(created), 1) << c.name;
    } else {
      EXPECT_EQ(sql, oldText) << c.name;
      EXPECT_EQ(CountLines(deleted) + CountLines(created), 0) << c.name;
    }
  }
  // The three kept queries are the only ones not created. The two replaced ones are counted both
  // as deleted and as created.
  EXPECT_EQ(CountLines("Creating new query \""), 53 - 3);
  EXPECT_EQ(CountLines("Deleting obsolete query \""), 2);
  // A replaced query's dates are the time it was made again.
  EXPECT_EQ(One("SELECT LastUpdated > 40000 FROM sysStoredQuery WHERE Name = 'TKZqryRackModule'"), "1");

  // The next start finds every query up to date.
  doc_.reset();
  // The log builds up across opens, so the second open is checked against the count taken before
  // it. The deleted count stays at 2 because that open deletes nothing.
  const int before = CountLines("Creating new query \"");
  OpenDoc();
  EXPECT_EQ(CountLines("Creating new query \""), before);
  EXPECT_EQ(CountLines("Deleting obsolete query \""), 2);
}

// With the doc debug layer off, the per-query and offline lines are not written. The check line
// and the IPC line still are.
TEST_F(DocSiteTest, WithTheDocLayerOffOnlyTheCheckLineIsLogged) {
  g_bDocDebug = false;
  OpenDoc();
  EXPECT_EQ(One("SELECT count(*) FROM sysStoredQuery"), "53");
  EXPECT_EQ(CountLines("Checking TKZ stored queries"), 1);
  EXPECT_EQ(CountLines("Creating new query"), 0);
  EXPECT_EQ(CountLines("Setting status for all racks"), 0);
  EXPECT_EQ(CountLines("Initializing IPC"), 1);
}

TEST_F(DocSiteTest, AFailedOpenShowsTheFatalErrorWithTheLow16BitsAndStartsNothing) {
  const std::string site = site_;
  // Each case spoils one thing before the open, and carries the error code the box must show.
  struct Case {
    const char* what;
    std::function<void()> spoil;
    int code;
  } cases[] = {
      {"database missing", [&site] { g_strDatabaseFile = site + "/nosuch.mdb"; }, 3024},
      {"database not a database",
       [&site] { std::ofstream(site + "/text.mdb") << "not a database\n";
                            g_strDatabaseFile = site + "/text.mdb"; }, 3343},
      {"wrong password of the server's account",
       [] { dao::WorkgroupWriter::Open(g_strWorkgroupFile).SetPassword(kDocUserName, "other"); },
       3029},
      {"workgroup without the server's account",
       [&site] {
         auto w = dao::WorkgroupWriter::Create(site + "/other.mdw");
         w.AddGroup("Administrators");
         w.AddUser("Operator", "secret");
         g_strWorkgroupFile = site + "/other.mdw";
       },
       3029},
      // The engine is started inside the open: a bad workgroup file is a
      // failed open, not a failed construction.
      {"workgroup not a workgroup",
       [&site] { std::ofstream(site + "/text.mdw") << "not a workgroup\n";
                            g_strWorkgroupFile = site + "/text.mdw"; }, 3028},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The paths are reset before each case, so one case's spoil does not carry into the next.
    g_strDatabaseFile = site_ + "/drovana.mdb";
    g_strWorkgroupFile = site_ + "/drovana.mdw";
    box_.Clear();
    comm_.calls.clear();
    c.spoil();
    CTKZDoc& doc = NewDoc();
    // A failed open returns false and shows exactly one box. The box text starts with the two
    // fixed lines and then gives the reason.
    EXPECT_FALSE(doc.OnNewDocument());
    ASSERT_EQ(box_.texts().size(), 1u);
    // The system's two lines, then why.
    const std::string head = "Fatal Error: Unable to open database.\nError code = " + std::to_string(c.code) + ".\n";
    EXPECT_EQ(box_.texts()[0].substr(0, head.size()), head);
    EXPECT_GT(box_.texts()[0].size(), head.size() + 10) << box_.texts()[0];
    EXPECT_TRUE(comm_.calls.empty());
    // The failure is logged once, carrying the same code as the box.
    EXPECT_EQ(CountLines("doc.cpp#1150: Error " + std::to_string(c.code) + " : "), 1);
    // The password is never in the log.
    EXPECT_EQ(observer_.text().find(kDocPassword), std::string::npos);
    // The wrong-password case changed the account's password, so it is set back here and the log
    // observer is cleared before the next case.
    dao::WorkgroupWriter::Open(site_ + "/drovana.mdw").SetPassword(kDocUserName, kDocPassword);
    observer_ = RecordingObserver();
  }
}

// ---- other programs' locks and damage at the open --------------------------------

// Another program holds the database's write lock from its construction;
// with a release time it lets go then, on a thread of its own.  On a
// PostgreSQL site it holds an exclusive lock on every table.
class OutsideLock {
 public:
  // Without a release time, the lock is held until the object is destroyed.
  explicit OutsideLock(int releaseAfterMs = -1) {
    if (IsPgSite()) {
      // On a PostgreSQL site the database file holds connection text. The last line that is
      // neither empty nor a comment is used.
      std::ifstream in(g_strDatabaseFile);
      std::string line, conninfo;
      while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') conninfo = line;
      pg_ = PQconnectdb(conninfo.c_str());
      // The transaction is left open, so the exclusive table locks stay held until COMMIT or
      // disconnect.
      PGresult* r = PQexec(pg_, "BEGIN; DO $$ DECLARE t record; BEGIN FOR t IN SELECT tablename FROM pg_tables "
                                "WHERE schemaname = 'public' LOOP EXECUTE format('LOCK TABLE %I IN EXCLUSIVE MODE', "
                                "t.tablename); END LOOP; END $$;");
      // locked() lets the test assert that the lock really was taken before it opens the document.
      locked_ = PQresultStatus(r) == PGRES_COMMAND_OK;
      PQclear(r);
      if (releaseAfterMs >= 0)
        releaser_ = std::thread([this, releaseAfterMs] {
          std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
          PQclear(PQexec(pg_, "COMMIT"));
        });
      return;
    }
    // BEGIN IMMEDIATE takes SQLite's write lock at once, before any statement runs.
    sqlite3_open(g_strDatabaseFile.c_str(), &db_);
    locked_ = sqlite3_exec(db_, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (releaseAfterMs >= 0)
      releaser_ = std::thread([this, releaseAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(releaseAfterMs));
        sqlite3_exec(db_, "COMMIT;", nullptr, nullptr, nullptr);
      });
  }
  // The releaser is joined first, so its COMMIT never runs on a connection that is being closed.
  ~OutsideLock() {
    if (releaser_.joinable()) releaser_.join();
    if (pg_ != nullptr) PQfinish(pg_);  // an open transaction is rolled back
    if (db_ != nullptr) sqlite3_close(db_);
  }
  bool locked() const { return locked_; }

 private:
  // A site is taken as PostgreSQL when the database path ends in ".pg".
  static bool IsPgSite() {
    const std::string& p = g_strDatabaseFile;
    return p.size() > 3 && p.compare(p.size() - 3, 3, ".pg") == 0;
  }
  PGconn* pg_ = nullptr;
  sqlite3* db_ = nullptr;
  bool locked_ = false;
  std::thread releaser_;
};

// The second pass runs on the site the first pass opened, so both a new site and a used one are
// covered.
TEST_F(DocSiteTest, AnOpenWaitsForAnotherProgramsLockWithinItsBoundSayingSo) {
  for (bool setUp : {false, true}) {
    SCOPED_TRACE(setUp ? "a site the server has run on" : "a new site");
    observer_ = RecordingObserver();
    {
      // Held long enough that a slow start-up (a sanitizer's, a loaded
      // machine's) still meets it at the stored queries.
      OutsideLock lock(1500);
      ASSERT_TRUE(lock.locked());
      OpenDoc();
    }
    // The wait is announced once, and the open then finishes normally once the lock is released.
    EXPECT_EQ(CountLines("The database is locked by another program: start-up waits for it, 30 s at most."), 1);
    EXPECT_EQ(One("SELECT count(*) FROM sysStoredQuery"), "53");
    // No database error line is written while waiting.
    EXPECT_EQ(CountLines("doc.cpp#"), 0) << observer_.text();
    EXPECT_TRUE(box_.texts().empty());
    doc_.reset();
  }
}

// The lock is never released here, so the open must give up at its bound.
TEST_F(DocSiteTest, AnOpenThatALockOutlastsEndsSayingWhy) {
  for (bool setUp : {false, true}) {
    SCOPED_TRACE(setUp ? "a site the server has run on" : "a new site");
    if (setUp) {
      OpenDoc();
      doc_.reset();
    }
    box_.Clear();
    comm_.calls.clear();
    // Held until the end of each pass, when destroying it rolls the transaction back.
    OutsideLock lock;
    ASSERT_TRUE(lock.locked());
    DocPorts ports = Ports();
    // The wait bound is shortened to 300 ms so the test does not sit out the full 30 s.
    ports.openLockWaitMs = 300;
    doc_ = std::make_unique<CTKZDoc>(ports);
    EXPECT_FALSE(doc_->OnNewDocument());
    ASSERT_EQ(box_.texts().size(), 1u);
    const std::string text = box_.texts()[0];
    const std::string head = "Fatal Error: Unable to open database.\nError code = 3260.\n"
                             "Could not update; the database is currently locked by another program.";
    const std::string tail = " Start-up waited 1 s for the other program to let go of it, and gives up.";
    EXPECT_EQ(text.substr(0, head.size()), head) << text;
    ASSERT_GE(text.size(), tail.size());
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
    // A failed open starts no comm thread.
    EXPECT_TRUE(comm_.calls.empty()) << "nothing started";
    doc_.reset();
  }
}

// Covered on SQLite sites only.
TEST_F(DocSiteTest, ADamagedTableReadAtTheOpenIsReportedAsDamage) {
  DOC_SQLITE_ONLY();
  // Three nodes of one type, each with a port of category 2, so LoadNodes reads every tblNode row.
  Sql("INSERT INTO tblNode (NodeID, NodeName, NodeType, IPAddress) VALUES"
      " (1, 'N1', 5, '10.0.0.1'), (2, 'N2', 5, '10.0.0.2'), (3, 'N3', 5, '10.0.0.3');"
      "INSERT INTO tblNodeType (NodeType, Name) VALUES (5, 'Node');"
      "INSERT INTO tblNodePort (PortID, NodeID, PortNumber, PortCategory) VALUES (1, 1, 0, 2), (2, 2, 0, 2),"
      " (3, 3, 0, 2);");
  ASSERT_EQ(dao::testing::DamageSecondRowKey(g_strDatabaseFile, "tblNode"), "");
  OpenDoc();
  // The damage surfaces as the LogLoadError line of LoadNodes. The open itself goes on and
  // succeeds.
  EXPECT_EQ(CountLines("doc:LoadNodes: Error 3049 : The database '" + g_strDatabaseFile +
                       "' is damaged (table tblNode"),
            1)
      << observer_.text();
  EXPECT_EQ(observer_.text().find("3167"), std::string::npos) << observer_.text();
  doc_.reset();

  // A damaged schedule, which the open cannot do without, ends it saying so.
  Sql("INSERT INTO tblSchedule (ScheduleID, RequestState, EventTime, MacroID, ScheduleDate) VALUES"
      " (1, 4, 0.5, 1, 40000), (2, 4, 0.25, 1, 40000), (3, 4, 0.75, 1, 40000);");
  // With tblSchedule damaged in the same way, the open fails instead, and the box names the
  // schedule.
  ASSERT_EQ(dao::testing::DamageSecondRowKey(g_strDatabaseFile, "tblSchedule"), "");
  CTKZDoc& doc = NewDoc();
  EXPECT_FALSE(doc.OnNewDocument());
  ASSERT_EQ(box_.texts().size(), 1u);
  const std::string head = "Fatal Error: Unable to load the schedule (tblSchedule).\nError code = 3049.\n"
                           "The database '" + g_strDatabaseFile + "' is damaged (table tblSchedule";
  EXPECT_EQ(box_.texts()[0].substr(0, head.size()), head) << box_.texts()[0];
}

// ---- offline, close ------------------------------------------------------------

TEST_F(DocSiteTest, RacksOfflineFailingSkipsTheNodesAndIsLoggedOnce) {
  OpenDoc();
  Sql("INSERT INTO tblNodeStatus (NodeID, ConnectStatus) VALUES (1, 1);"
      "DROP TABLE tblRackStatus;");
  // With tblRackStatus dropped, the rack step fails. It is logged once, the node step is skipped,
  // and the node keeps status 1.
  doc_->SetAllOffline();
  EXPECT_EQ(CountLines("doc.cpp#6845: Error "), 1);
  EXPECT_EQ(One("SELECT ConnectStatus FROM tblNodeStatus"), "1");
}

TEST_F(DocSiteTest, CloseWritesAWaitingTerminationBackAndLeavesAllOffline) {
  CTKZDoc& doc = OpenDoc();
  Sql("INSERT INTO tblTKZRequest (RID, RequestState, RequestType, RequestDiagnostic) "
      "VALUES (7, 3, 7, 'TKZ terminating, please wait');"
      "INSERT INTO tblRackStatus (ZoneID, ConnectStatus) VALUES (10004, 1);"
      "INSERT INTO tblNodeStatus (NodeID, ConnectStatus) VALUES (2, 1);");
  // A waiting termination request, expecting one completion, is registered as the document's
  // terminate request.
  InProcRequest* terminate = doc.AddRequest();
  terminate->RID = 7;
  terminate->RequestType = 7;
  terminate->expected = 1;
  doc.SetTerminateRequest(terminate);

  // Closing completes the request with state 4 and "TKZ Terminated". It also sets every status
  // offline and empties the request list.
  doc.OnCloseDocument();
  EXPECT_EQ(One("SELECT RequestState, RequestDiagnostic FROM tblTKZRequest WHERE RID = 7"), "4|TKZ Terminated");
  EXPECT_EQ(One("SELECT ConnectStatus FROM tblRackStatus"), "0");
  EXPECT_EQ(One("SELECT ConnectStatus FROM tblNodeStatus"), "0");
  EXPECT_EQ(doc.TerminateRequest(), nullptr);
  EXPECT_EQ(doc.RequestCount(), 0u);
  EXPECT_EQ(CountLines("Request 7 succeeded, \"TKZ Terminated\""), 1);
}

// ---- rack readers --------------------------------------------------------------

TEST_F(DocSiteTest, RackReadersReadTheirRowAndReportAMissingOne) {
  // Rack 5 has zone ID 10005. NumberSlots -2 checks that a negative value survives the read.
  Sql("INSERT INTO tblRackConfig (ZoneID, ZoneParentID, RackType, RackNumber, NumberRows, NumberSlots) "
      "VALUES (10005, 20, 2, 5, 3, -2);"
      "INSERT INTO tblRackStatus (ZoneID, ZoneParentID, ConnectStatus) VALUES (10005, 20, 0);");
  CTKZDoc& doc = OpenDoc();

  int32_t rows = 0, slots = 0;
  // GetRackRowsColumns takes a rack number, while GetRackType below takes a zone ID.
  doc.GetRackRowsColumns(5, rows, slots);
  EXPECT_EQ(rows, 3);
  EXPECT_EQ(slots, -2);  // sign-extended
  try {
    // A rack with no row throws a no-current-record error instead of leaving the outputs
    // unchanged.
    doc.GetRackRowsColumns(6, rows, slots);
    ADD_FAILURE() << "no row, no exception";
  } catch (const dao::Error& e) {
    EXPECT_EQ(e.number(), dao::kErrNoCurrentRecord);
  }

  EXPECT_EQ(doc.GetRackType(10005), 2);
  // A zone ID with no row gives -1 rather than throwing.
  EXPECT_EQ(doc.GetRackType(10006), -1);

  // A version from the network is cut to the column's 50 characters,
  // never inside a UTF-8 sequence.
  doc.SetRackSoftwareVersion(5, "2a0");
  EXPECT_EQ(One("SELECT SoftwareVersion FROM tblRackStatus WHERE ZoneID = 10005"), "2a0");
  // 49 'v's and a two-byte é make 51 bytes, and a cut at 50 would split the é. So only the 49 'v's
  // are stored.
  const std::string longVersion = std::string(49, 'v') + "\xC3\xA9" + "tail";
  doc.SetRackSoftwareVersion(5, longVersion);
  EXPECT_EQ(One("SELECT SoftwareVersion FROM tblRackStatus WHERE ZoneID = 10005"), std::string(49, 'v'));
  // Rack 9 has no status row, so the write throws.
  EXPECT_THROW(doc.SetRackSoftwareVersion(9, "1.0"), dao::Error);
}

// ---- completion ----------------------------------------------------------------

TEST_F(DocSiteTest, CompletionGivesStateAndTextFromTheRcode) {
  // Each Rcode is paired with the state and diagnostic the request row must end up holding, as
  // "state|text".
  struct Case {
    uint16_t rcode;
    const char* row;
  } cases[] = {
      {0, "4|Complete."},
      {0x411, "6|Cancelled by user"},
      {0x412, "6|Cancelled by TKZ shutdown"},
      {0x400, "5|???"},
      {0x18, "5|IO_KRN: Buffer overflow"},
      {0x19, "5|Request failed, Rcode = 0x0019"},
  };
  CTKZDoc& doc = OpenDoc();
  int rid = 100;
  for (const Case& c : cases) {
    ++rid;
    Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (" + std::to_string(rid) + ", 3);");
    InProcRequest* r = doc.AddRequest();
    r->RID = rid;
    r->Rcode = c.rcode;
    // RequestSent completes each request on its own and removes it, so none is left afterwards.
    doc.RequestSent(r);
    EXPECT_EQ(One("SELECT RequestState, RequestDiagnostic FROM tblTKZRequest WHERE RID = " + std::to_string(rid)),
              c.row);
  }
  EXPECT_EQ(doc.RequestCount(), 0u);
}

TEST_F(DocSiteTest, ATextLongerThanTheColumnIsCutNotRefused) {
  CTKZDoc& doc = OpenDoc();
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (9, 3);");
  InProcRequest* r = doc.AddRequest();
  r->RID = 9;
  r->message.Set("%s", CompletionArg::Text(std::string(300, 'x')));
  doc.RequestSent(r);
  // A 300-character message is stored cut to 254 characters, and the request still succeeds.
  EXPECT_EQ(One("SELECT RequestState, length(RequestDiagnostic) FROM tblTKZRequest WHERE RID = 9"), "4|254");
}

TEST_F(DocSiteTest, AChildFoldsIntoItsParentWhichCompletesWhenAllAreIn) {
  CTKZDoc& doc = OpenDoc();
  Sql("INSERT INTO tblTKZRequest (RID, RequestState) VALUES (11, 3);");
  InProcRequest* parent = doc.AddRequest();
  parent->RID = 11;
  parent->expected = 2;
  InProcRequest* first = doc.AddRequest();
  first->flags = REQ_FLAG_CHILD;
  first->parent = parent;
  // Each child carries its own failure code.
  first->Rcode = RC_TIMEOUT;
  InProcRequest* second = doc.AddRequest();
  second->flags = REQ_FLAG_CHILD;
  second->parent = parent;
  second->Rcode = RC_NO_RACK;
  // The parent waits for both children, so nothing completes yet and all three stay listed.
  doc.RequestSent(parent);  // nothing in yet
  EXPECT_EQ(doc.RequestCount(), 3u);
  doc.RequestSent(first);
  // After one child of two, the parent's row still holds state 3.
  EXPECT_EQ(One("SELECT RequestState FROM tblTKZRequest WHERE RID = 11"), "3");
  doc.RequestSent(second);
  // The second child completes the parent as failed, with the timeout text of the first child. All
  // three requests are then removed.
  EXPECT_EQ(One("SELECT RequestState, RequestDiagnostic FROM tblTKZRequest WHERE RID = 11"),
            "5|Timeout waiting for response from node");
  EXPECT_EQ(doc.RequestCount(), 0u);
}

}  // namespace
