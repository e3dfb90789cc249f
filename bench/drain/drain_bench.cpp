// The server's drain of a backlog: 100,000 pending type-20 requests (which
// end at once, "Complete.") inserted in one statement, then worked off by
// the document as the server's main loop drives it (the one-second tick,
// then the idle turns), on SQLite and on PostgreSQL in the same run.  For
// each: the seconds per 100,000 and the requests per second, the longest
// turn of the main loop (one slice), and on PostgreSQL the commits and
// round trips (libpq's sends) per request.  The floor beside them: the
// disk's serial commit rate, measured on the same cluster (one-row
// INSERTs, each its own commit, fsync and synchronous_commit on).
//
// The cluster is the run's own (scripts/pg-cluster.sh, PG_CLUSTER_DURABLE=1)
// on the port DRAIN_BENCH_PG_PORT names (default 56190).  DRAIN_BENCH_ROWS
// changes the backlog.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "../support/SendCount.h"
#include "App.h"
#include "Doc.h"
#include "MessageBox.h"
#include "drovana_db/schema.h"
#include "site.h"
#include "testsite.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using dao::testing::EngineKind;
using dao::testing::TestDatabase;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct Figures {
  double seconds = 0, longestTurnMs = 0;
  long long left = 0;
  double commitsPerRequest = -1, tripsPerRequest = -1;
};

long long Commits(TestDatabase& db) {
  return std::atoll(db.Text("SELECT xact_commit FROM pg_stat_database WHERE datname = current_database()").c_str());
}

Figures Drain(const std::string& site, EngineKind engine, int rows) {
  Figures f;
  std::unique_ptr<TestDatabase> db;
  if (engine == EngineKind::kPostgres) {
    db = TestDatabase::Make(engine, site, std::string(drovana::db::SchemaSql()), "drovana");
    fs::remove(site + "/drovana.mdb");
    g_strDatabaseFile = db->Path();
  } else {
    g_strDatabaseFile = site + "/drovana.mdb";
    db = TestDatabase::Existing(g_strDatabaseFile);
  }
  g_strWorkgroupFile = site + "/drovana.mdw";
  CApp app;
  StreamMessageBox box(stderr);
  DocPorts ports;
  ports.app = &app;
  ports.messageBox = &box;
  auto doc = std::make_unique<CTKZDoc>(ports);
  if (!doc->OnNewDocument()) {
    std::fprintf(stderr, "the document did not open\n");
    std::exit(1);
  }
  db->Sql("INSERT INTO tblTKZRequest (RID, RequestPC, RequestState, RequestType) "
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") SELECT i, 'PC-OFFICE-7', 0, 20 FROM n");
  if (engine == EngineKind::kPostgres) {
    db->Sql("ANALYZE tblTKZRequest");
    ::sleep(1);  // the statistics of the inserts reach the view
  }
  const long long commits = engine == EngineKind::kPostgres ? Commits(*db) : 0;
  const uint64_t sends = t_sends;
  const Clock::time_point start = Clock::now();
  // The main loop: a tick a second, idle turns between.
  Clock::time_point nextTick = start;
  Clock::duration longest{};
  for (;;) {
    const Clock::time_point turn = Clock::now();
    bool more;
    if (turn >= nextTick) {
      app.OnTimerTick(1);
      nextTick = turn + std::chrono::seconds(1);
      more = doc->PollHasMore();
    } else {
      more = app.OnIdle(0);
    }
    longest = std::max(longest, Clock::now() - turn);
    if (!more) {
      if (db->Text("SELECT count(*) FROM tblTKZRequest WHERE RequestState <> 4") == "0") break;
      if (Seconds(Clock::now() - start) > 600) break;
      std::this_thread::sleep_until(nextTick);
    }
  }
  f.seconds = Seconds(Clock::now() - start);
  f.longestTurnMs = Seconds(longest) * 1000;
  const uint64_t trips = t_sends - sends;
  f.left = std::atoll(db->Text("SELECT count(*) FROM tblTKZRequest WHERE RequestState <> 4").c_str());
  doc.reset();
  if (engine == EngineKind::kPostgres) {
    ::sleep(1);
    // Less the statements of the check above (one each).
    f.commitsPerRequest = static_cast<double>(Commits(*db) - commits) / rows;
    f.tripsPerRequest = static_cast<double>(trips) / rows;
  }
  return f;
}

double SerialCommitRate(const std::string& dir) {
  auto db = TestDatabase::Make(EngineKind::kPostgres, dir, std::string(drovana::db::SchemaSql()), "floor");
  db->Sql("CREATE TABLE commitfloor (n integer)");
  const int n = 500;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < n; ++i) db->Sql("INSERT INTO commitfloor VALUES (" + std::to_string(i) + ")");
  return n / Seconds(Clock::now() - start);
}

void Print(const char* engine, int rows, const Figures& f) {
  std::printf("%-10s %9.2f s per %d  %9.0f requests/s  longest turn %6.1f ms  left %lld", engine, f.seconds,
              rows, rows / f.seconds, f.longestTurnMs, f.left);
  if (f.commitsPerRequest >= 0)
    std::printf("  %.3f commits/request  %.2f round trips/request", f.commitsPerRequest, f.tripsPerRequest);
  std::printf("\n");
}

}  // namespace

int main() {
  const int rows = std::getenv("DRAIN_BENCH_ROWS") ? std::atoi(std::getenv("DRAIN_BENCH_ROWS")) : 100000;
  const std::string port = std::getenv("DRAIN_BENCH_PG_PORT") ? std::getenv("DRAIN_BENCH_PG_PORT") : "56190";
  char tmpl[] = "/tmp/drain-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  for (const char* name : {"sqlite", "pg", "floor"}) fs::create_directories(dir + "/" + name);
  drovana::site::CreateSite(drovana::site::SiteOptions{dir + "/sqlite", "drovana", "Operator", "secret"});
  drovana::site::CreateSite(drovana::site::SiteOptions{dir + "/pg", "drovana", "Operator", "secret"});

  const std::string script = PG_CLUSTER_PATH;
  std::string conninfo;
  {
    const std::string cmd = "PG_CLUSTER_DURABLE=1 /bin/bash '" + script + "' start '" + dir + "/cluster' " + port;
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[512];
    while (p && std::fgets(buf, sizeof buf, p)) conninfo = buf;
    if (p) ::pclose(p);
    while (!conninfo.empty() && conninfo.back() == '\n') conninfo.pop_back();
  }
  if (conninfo.rfind("host=", 0) != 0) {
    std::fprintf(stderr, "no cluster: %s\n", conninfo.c_str());
    return 1;
  }
  ::setenv("DROVANA_TEST_PG", conninfo.c_str(), 1);

  std::printf("The drain of %d pending type-20 requests (one run each):\n", rows);
  const Figures sqlite = Drain(dir + "/sqlite", EngineKind::kSqlite, rows);
  Print("SQLite", rows, sqlite);
  const Figures pg = Drain(dir + "/pg", EngineKind::kPostgres, rows);
  Print("PostgreSQL", rows, pg);
  const double floor = SerialCommitRate(dir + "/floor");
  std::printf("PostgreSQL/SQLite rate: %.2f (goal: at least 0.5)\n", sqlite.seconds / pg.seconds);
  std::printf("floor: the disk's serial commits %.0f/s; a commit per request would drain %d in %.1f s\n", floor,
              rows, rows / floor);
  // The cluster goes whether or not its removal reports success.
  [[maybe_unused]] const int destroyed = std::system(("/bin/bash '" + script + "' destroy '" + dir + "/cluster' >/dev/null 2>&1").c_str());
  fs::remove_all(dir);
  return 0;
}
