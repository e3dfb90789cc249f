// A client PC writes 100,000 pending requests in one statement, with a few
// requests that go to the racks among them, into the running server on the
// demo plant under a service manager's watchdog, on SQLite and on
// PostgreSQL.  While the backlog drains the watchdog is fed within its
// bound, a node that comes up is shown in its status row, and a request
// written after the backlog ends; the server's memory stays bounded by the
// requests in process, not by the backlog; a stop in the middle of a second
// backlog ends in time, taking no more requests; and after the next start
// every row has ended once.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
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
#include "testsite.h"

namespace {

using Clock = std::chrono::steady_clock;
using drovana::test::Child;
using drovana::test::DemoAddresses;
using drovana::test::PgTestDatabase;
using drovana::test::RunProgram;
using drovana::test::ServiceManager;

const DemoAddresses kPlant(137);
constexpr int kBacklog = 100000;
constexpr int kWatchdogS = 10;
// The server's resident memory at its peak (VmHWM), the whole run.  The
// poll keeps at most 1,000 requests in process, so the figure does not
// grow with the backlog: 27 MB measured on both engines, with 100,000 rows
// pending.
constexpr long kMemoryBoundKb = 64 * 1024;
// A sanitizer's shadow memory and quarantine make the resident size a
// figure of the sanitizer (over 400 MB measured), not of the server.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsTheServers = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kMemoryIsTheServers = false;
#else
constexpr bool kMemoryIsTheServers = true;
#endif
#else
constexpr bool kMemoryIsTheServers = true;
#endif

enum class Engine { kSqlite, kPostgres };

std::string EngineName(const ::testing::TestParamInfo<Engine>& i) {
  return i.param == Engine::kSqlite ? "Sqlite" : "Postgres";
}

long PeakResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long Ms(Clock::duration d) { return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()); }

class Burst : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("burst");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
  }
  void TearDown() override {
    server_.Stop();
    node1_.Stop();
    node2_.Stop();
    pg_.reset();
    cluster_.reset();
    drovana::test::RemoveScratchRoot(root_);
  }

  // Runs SQL on the site's database (the first column of the first row).
  std::string Sql(const std::string& sql) {
    if (pg_) return pg_->Query(sql);
    return dao::testing::SqliteText(site_ + "/drovana.mdb", sql);
  }
  // Runs statements that write.
  void Write(const std::string& sql) {
    if (pg_)
      pg_->Query(sql);
    else
      dao::testing::SqliteExec(site_ + "/drovana.mdb", sql, false);
  }
  // Waits until `sql` gives `value`.
  bool WaitFor(const std::string& sql, const std::string& value, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end && !server_.Ended()) {
      if (Sql(sql) == value) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void StartNode(Child& node, const std::string& name, const std::string& addr, const std::string& peers,
                 const std::vector<std::string>& racks) {
    std::vector<std::string> args{DROVANA_NODESIM_EXE, "--name", name, "--addr", addr, "--peers", peers};
    for (const std::string& r : racks) {
      args.push_back("--rack");
      args.push_back(r);
    }
    node.Start(args, {}, root_ + "/" + name + ".out");
    ASSERT_TRUE(node.WaitForOutput("ready " + name)) << node.Output();
  }
  void StartServer(const std::vector<std::pair<std::string, std::string>>& env) {
    drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, kPlant, root_, env, server_);
  }
  // One transaction, as a client PC writes it: two requests on rack 1, the
  // backlog of cheap requests (they end at once), two more on rack 1.
  void WriteBacklog() {
    const std::string onRack =
        "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
        "VALUES ('PC-OFFICE-7', 0, 1, 2, 1);"
        "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) "
        "SELECT max(RID), 1, '2' FROM tblTKZRequest;";
    Write("BEGIN;" + onRack + onRack +
        "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) "
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
        std::to_string(kBacklog) + ") SELECT 'PC-OFFICE-7', 0, 20 FROM n;" + onRack + onRack + "COMMIT;");
  }

  std::unique_ptr<drovana::test::PgPrivateCluster> cluster_;
  std::unique_ptr<PgTestDatabase> pg_;
  std::string root_, site_;
  Child node1_, node2_, server_;
};

TEST_P(Burst, ABacklogWrittenAtOnceNeitherStarvesTheWatchdogNorGrowsMemoryAndEveryRowEndsOnce) {
  std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAtWithoutSchedule(DROVANA_DEMO_SEED, kPlant);
  std::vector<std::string> args{site_, "--operator", "admin", "--seed", root_ + "/seed.sql"};
  if (GetParam() == Engine::kPostgres) {
    // A cluster of this test's own: the site's roles belong to the cluster,
    // and the suites sharing one keep its connections.
    std::string why;
    cluster_ = drovana::test::PgPrivateCluster::Start("127.0.0.1", &why);
    if (!cluster_) {
      if (drovana::test::PgPrivateCluster::InCi() || std::getenv("DROVANA_PG_CLUSTER") != nullptr)
        FAIL() << "no private PostgreSQL cluster: " << why;
      GTEST_SKIP() << "DROVANA_PG_CLUSTER is not set: no PostgreSQL cluster of this test's own";
    }
    pg_ = PgTestDatabase::Make(cluster_->Conninfo());
    args.insert(args.end(), {"--pg", pg_->Conninfo()});
  }
  std::string out;
  ASSERT_EQ(RunProgram(DROVANA_SITE_EXE, args, "demo\n", &out), 0) << out;
  // Every end of a request is counted, so that one ended twice shows, with
  // when it came (the writing transaction on PostgreSQL, whose statement
  // ends a slice's rows in no order; the order of the ends on SQLite).
  if (pg_) {
    Write("CREATE TABLE request_ends (turn bigint DEFAULT txid_current(), rid integer, state smallint);"
        "CREATE FUNCTION count_end() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
        "INSERT INTO request_ends (rid, state) VALUES (NEW.rid, NEW.requeststate); RETURN NEW; END $$;"
        "CREATE TRIGGER count_end AFTER UPDATE ON tblTKZRequest FOR EACH ROW "
        "WHEN (NEW.RequestState >= 4 AND OLD.RequestState < 4) EXECUTE FUNCTION count_end();");
  } else {
    Write("CREATE TABLE request_ends (turn INTEGER PRIMARY KEY, rid INTEGER, state INTEGER);"
        "CREATE TRIGGER count_end AFTER UPDATE ON tblTKZRequest FOR EACH ROW "
        "WHEN NEW.RequestState >= 4 AND OLD.RequestState < 4 "
        "BEGIN INSERT INTO request_ends (rid, state) VALUES (NEW.RID, NEW.RequestState); END;");
  }

  // NODE1 (racks 1-3) runs from the start; NODE2 comes up during the drain.
  ASSERT_NO_FATAL_FAILURE(StartNode(node1_, "NODE1", kPlant.node1, kPlant.server + "," + kPlant.node2,
                                    {"1:1", "1:2", "2:3"}));
  ServiceManager manager(root_ + "/notify");
  ASSERT_TRUE(manager.bound());
  StartServer({{"NOTIFY_SOCKET", root_ + "/notify"}, {"WATCHDOG_USEC", std::to_string(kWatchdogS * 1000000LL)}});
  const auto ready_by = Clock::now() + std::chrono::seconds(60);
  while (!manager.Saw("READY=1") && Clock::now() < ready_by && !server_.Ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(manager.Saw("READY=1")) << server_.Output();
  const pid_t pid = server_.Pid();
  const std::string node2Status = "SELECT ConnectStatus FROM tblNodeStatus WHERE NodeID = 2";
  ASSERT_TRUE(WaitFor("SELECT ConnectStatus FROM tblNodeStatus WHERE NodeID = 1", "1", std::chrono::seconds(20)))
      << server_.Output();
  ASSERT_EQ(Sql(node2Status), "0");

  // The backlog, then NODE2 and a request written behind the backlog.
  const auto burst_start = Clock::now();
  WriteBacklog();
  const auto written = Clock::now();
  ASSERT_NO_FATAL_FAILURE(StartNode(node2_, "NODE2", kPlant.node2, kPlant.server + "," + kPlant.node1, {"1:4"}));
  Write("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('PC-LATE', 0, 20)");
  const std::string late = Sql("SELECT RID FROM tblTKZRequest WHERE RequestPC = 'PC-LATE'");
  const bool node2Shown = WaitFor(node2Status, "1", std::chrono::seconds(20));
  const auto node2_at = Clock::now();
  const std::string pendingThen = Sql("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4");
  const bool lateEnded = WaitFor("SELECT count(*) FROM request_ends WHERE rid = " + late, "1", std::chrono::seconds(90));
  const auto late_at = Clock::now();
  const bool drained = WaitFor("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4", "0", std::chrono::seconds(90));
  const auto drained_at = Clock::now();
  const std::chrono::milliseconds gap = manager.LongestGap(burst_start, drained_at);
  const long peakKb = PeakResidentKb(pid);

  // The design's bound: a feed comes at most the feed interval (half the
  // watchdog's time less a tick), a tick and one budget (a third of the
  // watchdog's time, 10 s at most) after the last one.
  const long feed_ms = kWatchdogS * 500 - 1000;
  const long budget_ms = std::min(10000, kWatchdogS * 1000 / 3);
  const long bound_ms = feed_ms + 1000 + budget_ms;
  std::printf("backlog of %d written in %ld ms; NODE2 shown %ld ms after (%s left then); the late request ended "
              "%ld ms after; drained %ld ms after; longest WATCHDOG=1 gap %ld ms (bound %ld ms); VmHWM %ld kB\n",
              kBacklog + 4, Ms(written - burst_start), Ms(node2_at - written), pendingThen.c_str(),
              Ms(late_at - written), Ms(drained_at - written), static_cast<long>(gap.count()), bound_ms, peakKb);
  EXPECT_TRUE(node2Shown) << "NODE2's status row was not current during the drain\n" << server_.Output();
  EXPECT_TRUE(lateEnded) << "the request written after the backlog did not end\n" << server_.Output();
  // The cheap rows ahead of it ended no later than it (those on the racks
  // may still wait for their answers).
  const std::string endedLater = "FROM request_ends e JOIN tblTKZRequest r ON r.RID = e.rid "
                                 "WHERE r.RequestType = 20 AND e.rid < " + late +
                                 " AND e.turn > (SELECT turn FROM request_ends WHERE rid = " + late + ")";
  EXPECT_EQ(Sql("SELECT count(*) " + endedLater), "0")
      << "first: " << Sql("SELECT min(e.rid) " + endedLater) << ", the late request " << late;
  ASSERT_TRUE(drained) << Sql("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4") << " left\n"
                       << server_.Output();
  EXPECT_LE(gap.count(), bound_ms + 500) << server_.Output();
  EXPECT_LT(gap.count(), kWatchdogS * 1000L);
  EXPECT_GT(peakKb, 0);
  if (kMemoryIsTheServers) {
    EXPECT_LT(peakKb, kMemoryBoundKb);
  }

  // A second backlog, and a stop in the middle of its drain.
  WriteBacklog();
  // The stop comes once the drain has begun, before it has ended.
  const std::string pendingSql = "SELECT count(*) FROM tblTKZRequest WHERE RequestState = 0";
  const auto begun_by = Clock::now() + std::chrono::seconds(10);
  while (Sql(pendingSql) == std::to_string(kBacklog + 4) && Clock::now() < begun_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::string pendingAtStop = Sql(pendingSql);
  ASSERT_NE(pendingAtStop, std::to_string(kBacklog + 4)) << "the drain did not begin\n" << server_.Output();
  ASSERT_NE(pendingAtStop, "0") << "the drain ended before the stop";
  const auto stop_at = Clock::now();
  const bool stoppedInTime = server_.Stop(std::chrono::seconds(30));
  const auto stop_took = Clock::now() - stop_at;
  const std::string leftAtStop = Sql("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4");
  std::printf("stop during the drain (%s rows pending) took %ld ms, %s rows not ended\n", pendingAtStop.c_str(),
              Ms(stop_took), leftAtStop.c_str());
  EXPECT_TRUE(stoppedInTime) << "the stop did not end within 30 s\n" << server_.Output();
  // A stop takes no more requests: most of what was pending when it came
  // waits for the next start.
  EXPECT_GT(std::stol(leftAtStop), std::stol(pendingAtStop) / 2) << server_.Output();
  int status = 0;
  ASSERT_TRUE(server_.Ended(&status));
  EXPECT_TRUE(WIFEXITED(status)) << "the server was killed (signal " << WTERMSIG(status) << ")";

  // The next start works off the rest; every row has ended once.
  const std::string first_run = server_.Output();
  StartServer({});
  ASSERT_TRUE(WaitFor("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4", "0", std::chrono::seconds(90)))
      << first_run << "\nsecond run:\n" << server_.Output();
  const std::string rows = std::to_string(2 * (kBacklog + 4) + 1);
  EXPECT_EQ(Sql("SELECT count(*) FROM tblTKZRequest"), rows);
  EXPECT_EQ(Sql("SELECT count(*) FROM request_ends"), rows);
  EXPECT_EQ(Sql("SELECT count(DISTINCT rid) FROM request_ends"), rows);
  EXPECT_TRUE(server_.Stop());
}

INSTANTIATE_TEST_SUITE_P(Engines, Burst, ::testing::Values(Engine::kSqlite, Engine::kPostgres), EngineName);

}  // namespace
