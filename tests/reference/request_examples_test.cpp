// The worked examples of the request reference (docs/requests.md), run as
// the reference shows them against the demo plant: the site made by the
// site tool with the demo seed, two simulated nodes and the server, all
// separate processes on loopback addresses of this run's own.  Each SQL
// block goes to the database the way a program of the site would send it
// (sqlite3 on the server's PC; psql over TCP as the clients' role for a
// PostgreSQL site), and the row must end with the result the reference
// prints under it.  One plant per database, started once for all examples.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "DemoPlant.h"
#include "PgPrivateCluster.h"
#include "PgTestDatabase.h"
#include "RequestsDoc.h"
#include "RunProgram.h"
#include "ScratchRoot.h"

namespace {

namespace fs = std::filesystem;
using drovana::test::Child;
using drovana::test::DemoAddresses;
using drovana::test::DocExample;
using drovana::test::RunProgram;

constexpr auto kRequestBound = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(150);

// This suite's loopback addresses: 127.136.K.x, the SQLite plant on .1 to
// .3, the PostgreSQL plant on .11 to .13 and its database on .14.
DemoAddresses PlantAt(int first) {
  DemoAddresses at(136);
  at.server = drovana::test::RunAddress(136, first);
  at.node1 = drovana::test::RunAddress(136, first + 1);
  at.node2 = drovana::test::RunAddress(136, first + 2);
  return at;
}

std::string Tool(std::initializer_list<const char*> paths) {
  for (const char* p : paths)
    if (access(p, X_OK) == 0) return p;
  return *paths.begin();
}

std::string Chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The first line of `out` that is a number: the RID the block returned.
std::string FirstNumber(const std::string& out) {
  for (const std::string& line : drovana::test::Lines(out)) {
    const std::string t = drovana::test::Trim(line);
    if (!t.empty() && t.find_first_not_of("0123456789") == std::string::npos) return t;
  }
  return "";
}

class RequestExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("request_examples");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
    fs::create_directories(root_ + "/node1-files");
  }
  void TearDown() override {
    server_.Stop();
    node1_.Stop();
    node2_.Stop();
    drovana::test::RemoveScratchRoot(root_);
  }

  // The network patch example's files, in the site directory.
  void WritePatchFiles() {
    std::ofstream(site_ + "/NODE1.cfg") << "configuration of NODE1\n";
    std::ofstream(site_ + "/install.cfg") << "install script\n";
    std::ofstream(site_ + "/install.arm") << std::string(3000, 'a');
  }

  void StartPlant(const DemoAddresses& at) {
    ASSERT_NO_FATAL_FAILURE(drovana::test::StartDemoNodes(DROVANA_NODESIM_EXE, at, root_,
                                                          {"--ftp-dir", root_ + "/node1-files"}, node1_, node2_));
    drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, at, root_, {{"DROVANA_HEADLESS", "1"}}, server_);
  }

  // "state|diagnostic" of request `rid`, read as the program reads it.
  std::string Row(const std::string& rid) {
    std::string out;
    const int rc = run_(
        "SELECT RequestState || '|' || coalesce(RequestDiagnostic, '') FROM tblTKZRequest WHERE RID = " + rid + ";",
        &out);
    return rc == 0 ? Chomp(out) : "error: " + out;
  }

  bool WaitFor(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    while (std::chrono::steady_clock::now() < end) {
      const bool ended = server_.Ended();  // before the read: its last write is seen
      if (done() || ended) return done();
      std::this_thread::sleep_for(kPollStep);
    }
    return done();
  }

  // Every example of the reference for `engine`, in the order it shows them.
  void RunExamples(const std::string& engine) {
    const std::string text = drovana::test::ReadText(DROVANA_REQUESTS_MD);
    ASSERT_FALSE(text.empty()) << DROVANA_REQUESTS_MD;
    // The demo's network racks 1 to 4 are up before the first example.
    ASSERT_TRUE(WaitFor([&] {
      std::string out;
      return run_("SELECT count(*) FROM tblRackStatus WHERE ConnectStatus = 1 AND ZoneID BETWEEN 10001 AND 10004;",
                  &out) == 0 &&
             Chomp(out) == "4";
    })) << "the demo's racks did not come up\n" << server_.Output();

    int ran = 0;
    for (const DocExample& ex : drovana::test::Examples(text)) {
      if (!ex.engine.empty() && ex.engine != engine) continue;
      SCOPED_TRACE("docs/requests.md:" + std::to_string(ex.line));
      std::string out;
      if (ex.owner) {
        ASSERT_TRUE(owner_) << "an owner's step for a database without one:\n" << ex.sql;
        owner_(ex.sql);
        continue;
      }
      ASSERT_FALSE(ex.result.empty()) << "an example without a Result, In process or Refused line:\n" << ex.sql;
      const int rc = run_(ex.sql, &out);
      ++ran;
      if (ex.kind == DocExample::kRefused) {
        EXPECT_NE(rc, 0) << ex.sql << out;
        EXPECT_NE(out.find(ex.result), std::string::npos) << ex.sql << out;
        continue;
      }
      ASSERT_EQ(rc, 0) << ex.sql << out;
      const std::string rid = FirstNumber(out);
      ASSERT_FALSE(rid.empty()) << "the example printed no RID:\n" << ex.sql << out;
      std::string row;
      WaitFor([&] {
        row = Row(rid);
        return ex.kind == DocExample::kEnds ? row.size() > 1 && row[0] >= '4' && row[1] == '|' : row == ex.result;
      });
      EXPECT_EQ(row, ex.result) << ex.sql << "\nserver output:\n" << server_.Output();
    }
    EXPECT_GT(ran, 0);
  }

  std::function<int(const std::string& sql, std::string* out)> run_;
  std::function<void(const std::string& sql)> owner_;  // the site owner's steps
  std::string root_, site_;
  Child node1_, node2_, server_;
};

TEST_F(RequestExamples, EachExampleEndsAsTheReferenceSaysOnAnSqliteSite) {
  const DemoAddresses at = PlantAt(1);
  std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAtWithoutSchedule(DROVANA_DEMO_SEED, at);
  std::string out;
  ASSERT_EQ(RunProgram(DROVANA_SITE_EXE, {site_, "--operator", "admin", "--seed", root_ + "/seed.sql"}, "demo\n", &out),
            0)
      << out;
  WritePatchFiles();
  const std::string sqlite3 = Tool({"/usr/bin/sqlite3", "/usr/local/bin/sqlite3"});
  const std::string db = site_ + "/drovana.mdb";
  // As the reference runs it: sqlite3 -cmd '.timeout 5000' DIR/drovana.mdb
  run_ = [sqlite3, db](const std::string& sql, std::string* o) {
    o->clear();
    return RunProgram(sqlite3, {"-bail", "-cmd", ".timeout 5000", db}, sql, o);
  };
  ASSERT_NO_FATAL_FAILURE(StartPlant(at));
  RunExamples("sqlite");
}

TEST_F(RequestExamples, EachExampleEndsAsTheReferenceSaysOnAPostgresSiteWrittenByTheClientsRole) {
  const DemoAddresses at = PlantAt(11);
  const std::string address = drovana::test::RunAddress(136, 14);
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, address);
  std::unique_ptr<drovana::test::PgTestDatabase> db = drovana::test::PgTestDatabase::Make(pg->Conninfo());
  std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAtWithoutSchedule(DROVANA_DEMO_SEED, at);
  std::string out;
  ASSERT_EQ(RunProgram(DROVANA_SITE_EXE,
                       {site_, "--operator", "admin", "--seed", root_ + "/seed.sql", "--pg", db->Conninfo()}, "demo\n",
                       &out),
            0)
      << out;
  WritePatchFiles();

  // Another PC's program: psql over TCP as the clients' role, its password
  // in its password file only.
  std::mt19937_64 rng(std::random_device{}());
  const std::string password = "docs-" + std::to_string(rng());
  db->Query("ALTER ROLE drovana_client PASSWORD '" + password + "'");
  const std::string passfile = root_ + "/pgpass";
  std::ofstream(passfile) << address << ":" << pg->Port() << ":" << db->Name() << ":drovana_client:" << password
                          << "\n";
  ::chmod(passfile.c_str(), 0600);
  const std::string client = "host=" + address + " port=" + std::to_string(pg->Port()) + " dbname=" + db->Name() +
                             " user=drovana_client connect_timeout=10 passfile=" + passfile;
  const std::string psql = Tool({"/usr/bin/psql", "/usr/local/bin/psql"});
  // As the reference runs it: psql "$DB" -Atq -v ON_ERROR_STOP=1
  run_ = [psql, client](const std::string& sql, std::string* o) {
    o->clear();
    return RunProgram(psql, {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", client}, sql, o);
  };
  owner_ = [&db](const std::string& sql) { db->Query(sql); };
  ASSERT_NO_FATAL_FAILURE(StartPlant(at));
  RunExamples("postgresql");
}

}  // namespace
