// The site's lock on a PostgreSQL site when the server's session with the
// database is lost.  Its own earlier session, stopped (SIGSTOP) and still
// holding the lock, is ended and the lock taken back: the server goes on
// serving and never stops itself.  Its session ended while a second server
// (another site directory naming the same database, as on another PC)
// starts: whichever takes the lock first serves the site, the other writes
// nothing more and stops with the site-held status, and every request row
// ends exactly once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DemoPlant.h"
#include "PgPrivateCluster.h"
#include "PgTestDatabase.h"
#include "RunProgram.h"
#include "ScratchRoot.h"
#include "ServiceManager.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using drovana::test::Child;
using drovana::test::DemoAddresses;
using drovana::test::PgTestDatabase;
using drovana::test::RunProgram;
using drovana::test::ServiceManager;

const DemoAddresses kPlant(138);
// The second PC's server.
const std::string kSecondAddress = drovana::test::RunAddress(138, 5);

constexpr int kSiteHeldExit = 4;
constexpr char kLeftInProcess[] = "Error: TKZ stopped while this request was in process; it is not run again.";

class PgSiteLock : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("pg_site_lock");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
  }
  void TearDown() override {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    server_.Stop();
    second_.Stop();
    node1_.Stop();
    node2_.Stop();
    drovana::test::RemoveScratchRoot(root_);
  }

  // The site made by the site tool on the database, every end of a request
  // counted (so that one ended twice shows), and every write of the
  // server's role recorded with the database server process that made it.
  void MakeSite(const PgTestDatabase& db) {
    std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAtWithoutSchedule(DROVANA_DEMO_SEED, kPlant);
    std::string out;
    ASSERT_EQ(RunProgram(DROVANA_SITE_EXE,
                         {site_, "--operator", "admin", "--seed", root_ + "/seed.sql", "--pg", db.Conninfo()},
                         "demo\n", &out),
              0)
        << out;
    db.Query(
        "CREATE TABLE request_ends (rid integer, state smallint, diagnostic text);"
        "CREATE FUNCTION count_end() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
        "INSERT INTO request_ends VALUES (NEW.rid, NEW.requeststate, NEW.requestdiagnostic); RETURN NEW; END $$;"
        "CREATE TRIGGER count_end AFTER UPDATE ON tblTKZRequest FOR EACH ROW "
        "WHEN (NEW.RequestState >= 4 AND OLD.RequestState < 4) EXECUTE FUNCTION count_end();"
        "CREATE TABLE server_writes (n serial, pid integer, tbl text);"
        "CREATE FUNCTION note_write() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
        "IF session_user = 'drovana_server' THEN "
        "INSERT INTO server_writes (pid, tbl) VALUES (pg_backend_pid(), TG_TABLE_NAME); END IF; "
        "RETURN NULL; END $$;");
    for (const char* table : {"tblTKZRequest", "tblTKZRequestParam", "tblRackStatus", "tblNodeStatus",
                              "sysServerHolder"})
      db.Query(std::string("CREATE TRIGGER note_write AFTER INSERT OR UPDATE OR DELETE ON ") + table +
               " FOR EACH STATEMENT EXECUTE FUNCTION note_write()");
  }

  // The first server on the site, under a watchdog of `watchdog_s` (its
  // database budget a third of that); returns once it is ready.
  void StartFirst(int watchdog_s) {
    ASSERT_NO_FATAL_FAILURE(
        drovana::test::StartDemoNodes(DROVANA_NODESIM_EXE, kPlant, root_, {"--latency", "3000"}, node1_, node2_));
    manager_ = std::make_unique<ServiceManager>(root_ + "/notify");
    ASSERT_TRUE(manager_->bound());
    drovana::test::StartDemoServer(
        DROVANA_SERVER_EXE, site_, kPlant, root_,
        {{"DROVANA_HEADLESS", "1"}, {"NOTIFY_SOCKET", root_ + "/notify"},
         {"WATCHDOG_USEC", std::to_string(watchdog_s * 1000000LL)}},
        server_);
    const auto ready_by = Clock::now() + std::chrono::seconds(30);
    while (!manager_->Saw("READY=1") && Clock::now() < ready_by && !server_.Ended())
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(manager_->Saw("READY=1")) << server_.Output();
  }

  // A request on the racks (answered after the nodes' latency); its RID
  // once the server has claimed it.
  std::string ClaimedRackRequest(const PgTestDatabase& db) {
    const std::string rid = db.Query(
        "WITH r AS (INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
        "VALUES ('TEST', 0, 1, 2, 1) RETURNING RID) "
        "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) SELECT RID, 1, '2' FROM r RETURNING RID");
    const auto claimed_by = Clock::now() + std::chrono::seconds(10);
    while (db.Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + rid) == "0" && Clock::now() < claimed_by)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(db.Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + rid), "3") << server_.Output();
    return rid;
  }

  std::string Complete(const PgTestDatabase& db) {
    return db.Query("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('TEST', 0, 20) "
                    "RETURNING RID");
  }

  // Waits until every request row has ended.
  static bool AllEnded(const PgTestDatabase& db, Child& serving, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end && !serving.Ended()) {
      if (db.Query("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4") == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  static std::string ServerBackends(const PgTestDatabase& db) {
    return db.Query("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND datname = '" +
                    db.Name() + "'");
  }

  std::string root_, site_;
  Child node1_, node2_, server_, second_;
  std::unique_ptr<ServiceManager> manager_;
  pid_t stopped_ = -1;
};

TEST_F(PgSiteLock, AServerWhoseOwnStoppedSessionHoldsTheLockTakesItBackAndGoesOnServing) {
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, "127.0.0.1");
  std::unique_ptr<PgTestDatabase> db = PgTestDatabase::Make(pg->Conninfo());
  ASSERT_NO_FATAL_FAILURE(MakeSite(*db));
  // A watchdog of 6 s: each turn's database calls have 2 s.
  ASSERT_NO_FATAL_FAILURE(StartFirst(6));
  ASSERT_TRUE(AllEnded(*db, server_, std::chrono::seconds(20))) << server_.Output();
  const std::string holder = db->Query("SELECT ProcessID || '|' || RunToken FROM sysServerHolder");
  ASSERT_NE(holder.find('|'), std::string::npos) << "the holder row names the server";

  // The server's session stopped while a request on the racks is in
  // process: its result, and requests written meanwhile, wait for the lock.
  const std::string rack = ClaimedRackRequest(*db);
  const std::string pid = db->Query("SELECT pid FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND "
                                    "datname = '" + db->Name() + "'");
  ASSERT_FALSE(pid.empty());
  stopped_ = static_cast<pid_t>(std::stol(pid));
  ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  const std::string during = Complete(*db);

  // Past the budget the server connects again; the stopped session still
  // holds the lock, and is ended (which takes effect once it runs again).
  ASSERT_TRUE(server_.WaitForOutput("The site's lock is still held by this server's earlier session",
                                    std::chrono::seconds(20)))
      << server_.Output();
  EXPECT_NE(server_.Output().find(", which is ended;"), std::string::npos) << server_.Output();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_FALSE(server_.Ended()) << "the server stopped itself\n" << server_.Output();
  EXPECT_EQ(db->Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + during), "0")
      << "nothing is written while the earlier session holds the lock";

  ::kill(stopped_, SIGCONT);
  stopped_ = -1;
  ASSERT_TRUE(server_.WaitForOutput("The site's lock is this server's again", std::chrono::seconds(20)))
      << server_.Output();
  const std::string after = Complete(*db);
  ASSERT_TRUE(AllEnded(*db, server_, std::chrono::seconds(20))) << server_.Output();
  EXPECT_FALSE(server_.Ended()) << server_.Output();
  EXPECT_EQ(db->Query("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID IN (" + during +
                      ", " + after + ") GROUP BY 1"),
            "4|Complete.");
  EXPECT_EQ(db->Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + rack), "4")
      << "the result that waited for the lock is written";
  EXPECT_EQ(db->Query("SELECT count(*) || '|' || count(DISTINCT rid) FROM request_ends"), "3|3")
      << db->Query("SELECT string_agg(rid || ':' || state, ',') FROM request_ends");
  EXPECT_EQ(db->Query("SELECT ProcessID || '|' || RunToken FROM sysServerHolder"), holder)
      << "the holder row still names this run";
  EXPECT_EQ(ServerBackends(*db), "1");
  EXPECT_TRUE(server_.Stop());
}

// How long after the first's session is ended the second starts: at once
// (the second's open comes before the first connects again), or once the
// first has had time to connect again.
class PgSiteLockRace : public PgSiteLock, public ::testing::WithParamInterface<int> {};

TEST_P(PgSiteLockRace, WhenTheServersSessionIsEndedAsASecondStartsOnlyOneWritesAndEveryRequestEndsOnce) {
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, "127.0.0.1");
  std::unique_ptr<PgTestDatabase> db = PgTestDatabase::Make(pg->Conninfo());
  ASSERT_NO_FATAL_FAILURE(MakeSite(*db));
  ASSERT_NO_FATAL_FAILURE(StartFirst(30));
  ASSERT_TRUE(AllEnded(*db, server_, std::chrono::seconds(20))) << server_.Output();
  const std::string rack = ClaimedRackRequest(*db);

  // The second PC's site directory names the same database.
  const std::string pc2 = root_ + "/pc2";
  fs::create_directories(pc2);
  fs::copy_file(site_ + "/drovana.pg", pc2 + "/drovana.pg");
  fs::copy_file(site_ + "/drovana.mdw", pc2 + "/drovana.mdw");
  // The session is ended, and only then is the mark taken: a write the
  // session committed while it was being ended is not one after its end.
  db->Query("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND "
            "datname = '" + db->Name() + "'");
  const std::string mark = db->Query("SELECT coalesce(max(n), 0) FROM server_writes");
  std::this_thread::sleep_for(std::chrono::milliseconds(GetParam()));
  second_.Start({DROVANA_SERVER_EXE, pc2},
                {{"DROVANA_HEADLESS", "1"}, {"DROVANA_NET_ADDR", kSecondAddress}, {"DROVANA_NET_BIND_OWN", "1"},
                 {"DROVANA_COM1", "none"}, {"XDG_CONFIG_HOME", root_ + "/config2"}},
                root_ + "/second.out");

  // One of the two stops with the site-held status; the other serves.
  int status = -1;
  Child* loser = nullptr;
  for (const auto until = Clock::now() + std::chrono::seconds(20); loser == nullptr && Clock::now() < until;) {
    if (server_.Ended(&status)) loser = &server_;
    else if (second_.Ended(&status)) loser = &second_;
    else std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(loser, nullptr) << "neither server stopped\nfirst:\n" << server_.Output() << "\nsecond:\n"
                            << second_.Output();
  Child& winner = loser == &server_ ? second_ : server_;
  const bool first_won = &winner == &server_;
  std::printf("the %s server kept the site\n", first_won ? "first" : "second");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kSiteHeldExit)
      << "wait status " << status << "\n" << loser->Output();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_FALSE(winner.Ended()) << winner.Output();

  // The winner serves: what was pending ends, and requests written now.
  const std::string after = Complete(*db);
  ASSERT_TRUE(AllEnded(*db, winner, std::chrono::seconds(20))) << "first:\n" << server_.Output() << "\nsecond:\n"
                                                               << second_.Output();
  EXPECT_EQ(db->Query("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID = " + after),
            "4|Complete.");
  if (first_won) {
    EXPECT_EQ(db->Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + rack), "4");
    EXPECT_NE(loser->Output().find("is already serving the database"), std::string::npos) << loser->Output();
  } else {
    // The rack request the first had in process is ended by the second's
    // open, and the first's result for it, kept, never lands on it.
    EXPECT_EQ(db->Query("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID = " + rack),
              std::string("5|") + kLeftInProcess);
    EXPECT_NE(loser->Output().find("holds the site now"), std::string::npos) << loser->Output();
  }
  EXPECT_EQ(db->Query("SELECT count(*) FROM (SELECT rid FROM request_ends GROUP BY rid HAVING count(*) > 1) AS twice"),
            "0")
      << db->Query("SELECT string_agg(rid || ':' || state, ',') FROM request_ends");
  EXPECT_EQ(db->Query("SELECT count(*) FROM tblTKZRequest"), db->Query("SELECT count(*) FROM request_ends"));

  // Every write since the session was ended came from the one session
  // that holds the site's lock now.
  const std::string holding = db->Query(
      "SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND database = "
      "(SELECT oid FROM pg_database WHERE datname = current_database())");
  ASSERT_FALSE(holding.empty());
  EXPECT_EQ(db->Query("SELECT count(*) FROM server_writes WHERE n > " + mark + " AND pid <> " + holding), "0")
      << db->Query("SELECT string_agg(pid || ':' || tbl, ',') FROM server_writes WHERE n > " + mark);
  EXPECT_NE(db->Query("SELECT count(*) FROM server_writes WHERE n > " + mark), "0");
  EXPECT_TRUE(winner.Stop());
  if (first_won) return;

  // What the first saved when it stopped (its result for the rack request,
  // once the nodes answer) is written by its next start, never over the
  // row the second ended.
  const std::string ended = db->Query("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID = " +
                                      rack);
  drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, kPlant, root_, {{"DROVANA_HEADLESS", "1"}}, server_);
  const std::string later = Complete(*db);
  ASSERT_TRUE(AllEnded(*db, server_, std::chrono::seconds(20))) << server_.Output();
  EXPECT_EQ(db->Query("SELECT RequestState FROM tblTKZRequest WHERE RID = " + later), "4") << server_.Output();
  EXPECT_EQ(db->Query("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID = " + rack), ended);
  EXPECT_EQ(db->Query("SELECT count(*) FROM (SELECT rid FROM request_ends GROUP BY rid HAVING count(*) > 1) AS twice"),
            "0");
  EXPECT_FALSE(fs::exists(site_ + "/drovana.kept")) << server_.Output();
  EXPECT_TRUE(server_.Stop());
}

INSTANTIATE_TEST_SUITE_P(SecondStarts, PgSiteLockRace, ::testing::Values(0, 3000),
                         [](const ::testing::TestParamInfo<int>& i) {
                           return i.param == 0 ? std::string("AtOnce") : "AfterTheFirstConnectsAgain";
                         });

}  // namespace
