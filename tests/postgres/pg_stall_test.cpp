// The server whose PostgreSQL database stops answering for 45 s under a
// service manager's watchdog: the server process serving its connection
// stopped (SIGSTOP), or the network to the database cut (a proxy that stops
// forwarding).  The watchdog is fed all along, never later than the feed
// interval, a tick and one database budget after the last feed; a stop
// during the stall ends within the unit's 30 s with what could not be
// written in the kept-writes file; and the next start writes it, so that
// every request, those written during the stall included, ends once.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
#include "TcpProxy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using drovana::test::Child;
using drovana::test::DemoAddresses;
using drovana::test::PgTestDatabase;
using drovana::test::RunProgram;
using drovana::test::ServiceManager;
using drovana::test::TcpProxy;

const DemoAddresses kPlant(33);
const std::string kProxyAddress = drovana::test::RunAddress(33, 9);

constexpr auto kStall = std::chrono::seconds(45);
// The stop comes this far into the stall, and must end before it does.
constexpr auto kStopAfter = std::chrono::seconds(28);
constexpr auto kStopBound = std::chrono::seconds(30);

enum class Stall { kStoppedProcess, kCutNetwork };

struct Scenario {
  Stall stall;
  int watchdog_s;
};

std::string ScenarioName(const ::testing::TestParamInfo<Scenario>& i) {
  return std::string(i.param.stall == Stall::kStoppedProcess ? "StoppedProcess" : "CutNetwork") + "Watchdog" +
         std::to_string(i.param.watchdog_s) + "s";
}

class PgStall : public ::testing::TestWithParam<Scenario> {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("pg_stall");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
  }
  void TearDown() override {
    if (stopped_ > 0) ::kill(stopped_, SIGCONT);
    server_.Stop();
    node1_.Stop();
    node2_.Stop();
    drovana::test::RemoveScratchRoot(root_);
  }

  void StartServer(const std::vector<std::pair<std::string, std::string>>& env) {
    std::vector<std::pair<std::string, std::string>> all{{"DROVANA_HEADLESS", "1"},
                                                         {"PGPASSFILE", root_ + "/pgpass"}};
    all.insert(all.end(), env.begin(), env.end());
    drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, kPlant, root_, all, server_);
  }
  // Waits until every request row has ended.
  bool AllEnded(const PgTestDatabase& db, std::chrono::seconds bound) {
    const auto end = Clock::now() + bound;
    while (Clock::now() < end && !server_.Ended()) {
      if (db.Query("SELECT count(*) FROM tblTKZRequest WHERE RequestState < 4") == "0") return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }

  std::string root_, site_;
  Child node1_, node2_, server_;
  pid_t stopped_ = -1;
};

TEST_P(PgStall, TheWatchdogIsFedAndAStopEndsInTimeWhileTheDatabaseDoesNotAnswerAndNothingIsLost) {
  const Scenario sc = GetParam();
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, "127.0.0.1");
  std::unique_ptr<PgTestDatabase> db = PgTestDatabase::Make(pg->Conninfo());

  std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAtWithoutSchedule(DROVANA_DEMO_SEED, kPlant);
  std::string out;
  ASSERT_EQ(RunProgram(DROVANA_SITE_EXE,
                       {site_, "--operator", "admin", "--seed", root_ + "/seed.sql", "--pg", db->Conninfo()},
                       "demo\n", &out),
            0)
      << out;
  // Every end of a request is counted, so that one ended twice shows.
  db->Query(
      "CREATE TABLE request_ends (rid integer, state smallint);"
      "CREATE FUNCTION count_end() RETURNS trigger LANGUAGE plpgsql SECURITY DEFINER AS $$ BEGIN "
      "INSERT INTO request_ends VALUES (NEW.rid, NEW.requeststate); RETURN NEW; END $$;"
      "CREATE TRIGGER count_end AFTER UPDATE ON tblTKZRequest FOR EACH ROW "
      "WHEN (NEW.RequestState >= 4 AND OLD.RequestState < 4) EXECUTE FUNCTION count_end();");

  // The cut network: the server reaches the database over TCP through the
  // proxy, as the server's role with its password in a password file.
  std::unique_ptr<TcpProxy> proxy;
  if (sc.stall == Stall::kCutNetwork) {
    proxy = std::make_unique<TcpProxy>(kProxyAddress, "127.0.0.1", pg->Port());
    ASSERT_GT(proxy->Port(), 0);
    db->Query("ALTER ROLE drovana_server PASSWORD 'stall-test'");
    std::ofstream(root_ + "/pgpass") << kProxyAddress << ":" << proxy->Port() << ":" << db->Name()
                                     << ":drovana_server:stall-test\n";
    ::chmod((root_ + "/pgpass").c_str(), 0600);
    std::ofstream(site_ + "/drovana.pg") << "host=" << kProxyAddress << " port=" << proxy->Port()
                                         << " dbname=" << db->Name() << " user=drovana_server\n";
  }

  // Rack answers take 4 s: a request sent just before the stall ends
  // during it, and its result waits for the database.
  ASSERT_NO_FATAL_FAILURE(
      drovana::test::StartDemoNodes(DROVANA_NODESIM_EXE, kPlant, root_, {"--latency", "4000"}, node1_, node2_));
  ServiceManager manager(root_ + "/notify");
  ASSERT_TRUE(manager.bound());
  StartServer({{"NOTIFY_SOCKET", root_ + "/notify"},
               {"WATCHDOG_USEC", std::to_string(sc.watchdog_s * 1000000LL)}});
  const auto ready_by = Clock::now() + std::chrono::seconds(60);
  while (!manager.Saw("READY=1") && Clock::now() < ready_by && !server_.Ended())
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(manager.Saw("READY=1")) << server_.Output();
  db->Query("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('TEST', 0, 20)");
  ASSERT_TRUE(AllEnded(*db, std::chrono::seconds(30))) << server_.Output();

  // A request on the racks, claimed before the stall and answered in it.
  db->Query(
      "WITH r AS (INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
      "VALUES ('TEST', 0, 1, 2, 1) RETURNING RID) "
      "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) SELECT RID, 1, '2' FROM r");
  const auto claimed_by = Clock::now() + std::chrono::seconds(10);
  while (db->Query("SELECT count(*) FROM tblTKZRequest WHERE RequestState = 0") != "0" && Clock::now() < claimed_by)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(db->Query("SELECT count(*) FROM tblTKZRequest WHERE RequestState = 0"), "0") << server_.Output();

  // The stall.
  const auto stall_start = Clock::now();
  if (sc.stall == Stall::kStoppedProcess) {
    const std::string pid = db->Query("SELECT pid FROM pg_stat_activity WHERE application_name = 'TKZ_App' AND datname = '" +
                                      db->Name() + "'");
    ASSERT_FALSE(pid.empty());
    stopped_ = static_cast<pid_t>(std::stol(pid));
    ASSERT_EQ(::kill(stopped_, SIGSTOP), 0);
  } else {
    proxy->Cut(true);
  }
  // Requests written meanwhile by another program.
  db->Query("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('TEST', 0, 20), ('TEST', 0, 20)");
  std::this_thread::sleep_for(kStopAfter);
  const auto stop_at = Clock::now();
  const std::chrono::milliseconds gap = manager.LongestGap(stall_start - std::chrono::seconds(2), stop_at);
  const bool stopped_in_time = server_.Stop(kStopBound);
  const auto stop_took = Clock::now() - stop_at;
  std::this_thread::sleep_until(stall_start + kStall);
  if (sc.stall == Stall::kStoppedProcess) {
    ::kill(stopped_, SIGCONT);
    stopped_ = -1;
  } else {
    proxy->Cut(false);
  }

  // The design's bound: a feed comes at most the feed interval (half the
  // watchdog's time less a tick), a tick and one budget (a third of the
  // watchdog's time, 10 s at most) after the last one.
  const int64_t feed_ms = sc.watchdog_s * 500 - 1000;
  const int64_t budget_ms = std::min<int64_t>(10000, sc.watchdog_s * 1000 / 3);
  const int64_t bound_ms = feed_ms + 1000 + budget_ms;
  std::printf("longest WATCHDOG=1 gap in the stall: %lld ms (bound %lld ms, watchdog %d s); stop took %lld ms\n",
              static_cast<long long>(gap.count()), static_cast<long long>(bound_ms), sc.watchdog_s,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()));
  EXPECT_LE(gap.count(), bound_ms + 500) << server_.Output();
  EXPECT_LT(gap.count(), sc.watchdog_s * 1000LL);
  EXPECT_TRUE(stopped_in_time) << "the stop did not end within 30 s\n" << server_.Output();
  EXPECT_LT(stop_took, kStall - kStopAfter) << "the stop ended only after the database answered again";
  int status = 0;
  ASSERT_TRUE(server_.Ended(&status));
  EXPECT_TRUE(WIFEXITED(status)) << "the server was killed (signal " << WTERMSIG(status) << ")";

  // What the stall kept from the database is in the kept-writes file; the
  // next start writes it, and every request ends once.
  const bool kept = fs::exists(site_ + "/drovana.kept");
  if (sc.stall == Stall::kCutNetwork) {
    EXPECT_TRUE(kept) << server_.Output();
  }
  const std::string first_run = server_.Output();
  StartServer({});
  ASSERT_TRUE(AllEnded(*db, std::chrono::seconds(60))) << first_run << "\nsecond run:\n" << server_.Output();
  EXPECT_FALSE(fs::exists(site_ + "/drovana.kept")) << server_.Output();
  EXPECT_EQ(db->Query("SELECT count(*) FROM tblTKZRequest"), "4");
  EXPECT_EQ(db->Query("SELECT count(*) FROM (SELECT rid FROM request_ends GROUP BY rid HAVING count(*) = 1) AS once"),
            "4")
      << db->Query("SELECT string_agg(rid || ':' || state, ',') FROM request_ends");
  EXPECT_EQ(db->Query("SELECT count(*) FROM request_ends"), "4");
  EXPECT_TRUE(server_.Stop());
}

INSTANTIATE_TEST_SUITE_P(Stalls, PgStall,
                         ::testing::Values(Scenario{Stall::kStoppedProcess, 10}, Scenario{Stall::kStoppedProcess, 30},
                                           Scenario{Stall::kCutNetwork, 10}, Scenario{Stall::kCutNetwork, 30}),
                         ScenarioName);

}  // namespace
