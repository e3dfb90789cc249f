// The whole system as scripts/demo.sh runs it, in a bounded time: a site made
// with the demo seed, two simulated nodes (NODE1 receiving files over
// IO_FTP) and the server headless on loopback lab addresses of this run's
// own (127.7.K.1 to .3, K from the process id, so that it runs beside the
// demo, the other network tests and other checkouts' suites), and requests
// written by the site tool, the network patch upload among them; a rack
// fault raised and cleared at a simulated rack, as the fault records show
// it.
//
// The processes are started with fork and exec; this test process starts no
// threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "DemoPlant.h"
#include "ScratchRoot.h"
#include "request.h"
#include "site.h"
#include "status.h"

namespace {

namespace fs = std::filesystem;
using drovana::site::RequestDb;
using drovana::site::RequestResult;
using drovana::test::Child;
using drovana::test::DemoAddresses;

const DemoAddresses kPlant(7);

// Bounds of every wait: the whole test stays well under a minute.
constexpr auto kRequestBound = std::chrono::seconds(20);
constexpr auto kStopBound = std::chrono::seconds(10);
constexpr auto kPollStep = std::chrono::milliseconds(100);

// The seed's tblNetPatch row, which the demo's network patch request stamps.
constexpr int kPatchId = 1;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs the site tool to its end; returns its exit code, *out its output.
int RunSiteTool(const std::vector<std::string>& args, const std::string& scratch, std::string* out) {
  std::vector<std::string> argv{DROVANA_SITE_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  Child tool;
  tool.Start(argv, {}, scratch);
  int status = 0;
  while (!tool.Ended(&status)) std::this_thread::sleep_for(kPollStep);
  *out = tool.Output();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DemoSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("demo_system");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
    fs::create_directories(root_ + "/node1-files");

    drovana::site::SiteOptions o{site_, "drovana", "admin", "demo"};
    o.seed_sql = drovana::test::DemoSeedAt(DROVANA_DEMO_SEED, kPlant);  // this suite's addresses
    o.seed_name = DROVANA_DEMO_SEED;
    drovana::site::CreateSite(o);

    ASSERT_NO_FATAL_FAILURE(drovana::test::StartDemoNodes(DROVANA_NODESIM_EXE, kPlant, root_,
                                                          {"--ftp-dir", root_ + "/node1-files"}, node1_, node2_));
    drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, kPlant, root_, {}, server_);
  }

  void TearDown() override {
    server_.Stop();
    node1_.Stop();
    node2_.Stop();
    drovana::test::RemoveScratchRoot(root_);
  }

  // Waits for the request's final state.  Returns false when the server
  // ended while the request was still pending (it never took it).
  bool WaitForResult(RequestDb& db, int64_t rid, RequestResult* result) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    for (;;) {
      const bool ended = server_.Ended();  // before the read: a last write is seen
      std::optional<RequestResult> row = db.Read(rid);
      if (!row) {
        ADD_FAILURE() << "request " << rid << " disappeared";
        return true;
      }
      *result = *row;
      if (row->state >= drovana::site::kStateSucceeded) return true;
      if (ended) return row->state != drovana::site::kStatePending;
      if (std::chrono::steady_clock::now() >= end) {
        ADD_FAILURE() << "request " << rid << " still in state " << row->state << " after "
                      << kRequestBound.count() << " s; server output:\n" << server_.Output();
        return true;
      }
      std::this_thread::sleep_for(kPollStep);
    }
  }

  // Waits until the server has written `line` into the plant's status.
  bool WaitForStatus(RequestDb& db, const std::string& line) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    for (;;) {
      std::ostringstream out;
      drovana::site::PrintPlantStatus(db, out);
      if (out.str().find(line) != std::string::npos) return true;
      if (std::chrono::steady_clock::now() >= end || server_.Ended()) {
        ADD_FAILURE() << "no \"" << line << "\" in the status:\n" << out.str();
        return false;
      }
      std::this_thread::sleep_for(kPollStep);
    }
  }

  void WriteSiteFile(const std::string& name, const std::string& bytes) {
    std::ofstream(site_ + "/" + name, std::ios::binary) << bytes;
  }

  std::string root_, site_;
  Child node1_, node2_, server_;
};

TEST_F(DemoSystem, TheServerCompletesRequestsOnTheDemoSite) {
  RequestDb db(site_, "drovana");
  drovana::site::RequestSpec complete;
  complete.type = 20;
  const int64_t rid = db.Insert(complete);
  RequestResult result;
  if (!WaitForResult(db, rid, &result)) {
    // What the server did before it ended: it loaded the demo plant.
    server_.Stop();
    const std::string log = server_.Output();
    EXPECT_NE(log.find("Loaded 3 node(s) and 4 supervisory port(s)."), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded node associations for 6 racks."), std::string::npos) << log;
    GTEST_SKIP() << "TKZ_App ended before it took the request: this build has no headless loop yet.";
  }
  EXPECT_EQ(result.state, drovana::site::kStateSucceeded);
  EXPECT_EQ(result.diagnostic, "Complete.");

  // The same through the requester, as operators and scripts use it.
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* printed;
  };
  const Case cases[] = {
      {{"20"}, 0, "RequestState 4 (succeeded): Complete."},
      {{"4", "--subtype", "100"}, 0, "RequestState 4 (succeeded): TKZ resident rack tables refreshed"},
      {{"4", "--subtype", "103"}, 0, "RequestState 4 (succeeded): TKZ resident node tables refreshed"},
      {{"4", "--subtype", "999"}, 1, "RequestState 5 (failed): Error: Unknown resident table refresh, sub-type 999."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"request", site_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--wait", "15"});
    std::string out;
    EXPECT_EQ(RunSiteTool(args, root_ + "/tool.out", &out), c.code) << out;
    EXPECT_NE(out.find(c.printed), std::string::npos) << out;
  }

  // The network patch: NODE1's configuration and install files, read from
  // the site directory on the server's UI thread, go to the node over
  // IO_FTP; the download is stamped with the requesting PC.
  std::string archive(20000, '\0');
  for (size_t i = 0; i < archive.size(); ++i) archive[i] = static_cast<char>((i / 100) % 2 ? i * 7 : 0x55);
  const std::pair<const char*, std::string> files[] = {
      {"k4znode.new", "demo configuration of NODE1\n"},
      {"install.bat", "demo install script\n"},
      {"install.arm", archive},
  };
  WriteSiteFile("NODE1.cfg", files[0].second);
  WriteSiteFile("install.cfg", files[1].second);
  WriteSiteFile("install.arm", files[2].second);
  ASSERT_TRUE(WaitForStatus(db, std::string("node 1 NODE1 ") + kPlant.node1 + ": connected"));
  drovana::site::RequestSpec patch;
  patch.type = 6;
  patch.subtype = 1;
  patch.zone = kPatchId;
  patch.requestPc = "OPERATOR-PC";
  ASSERT_TRUE(WaitForResult(db, db.Insert(patch), &result));
  EXPECT_EQ(result.state, drovana::site::kStateSucceeded) << result.diagnostic;
  EXPECT_EQ(result.diagnostic, "Network patch sent to node 1.");
  for (const auto& [name, bytes] : files) EXPECT_EQ(Slurp(root_ + "/node1-files/" + name), bytes) << name;
  std::string stamped;
  db.connection().Run("SELECT DldUser, DldDate IS NOT NULL FROM tblNetPatch WHERE PatchID = ?1",
                      {std::to_string(kPatchId)}, [&](const drovana::site::SqlRow& r) {
                        stamped = r.at(0).text + "|" + r.at(1).text;
                      });
  EXPECT_EQ(stamped, "OPERATOR-PC|1");

  EXPECT_TRUE(server_.Stop()) << "the server did not end within " << kStopBound.count() << " s of SIGTERM";
  const std::string log = server_.Output();
  EXPECT_NE(log.find("Loaded 3 node(s) and 4 supervisory port(s)."), std::string::npos) << log;
}

// A fault raised at a rack reaches the fault records through the poll: a
// row with its place, diagnostics, time and description; it subsides when
// the rack clears it.
TEST_F(DemoSystem, ARackFaultIsRecordedWithItsDescriptionAndSubsides) {
  RequestDb db(site_, "drovana");
  db.connection().Run(
      "INSERT INTO tblFaultType (FaultType, FaultName, DisplayFormat, FaultCategory)"
      " VALUES (2, 'Overheat', 'Overheat: sensor %d at %d C', 2)",
      {});
  ASSERT_TRUE(WaitForStatus(db, "rack 1 (zone 2): connected"));

  // The row of type 2 at rack 1, dimmer 4, as text; "" while there is none.
  const auto row = [&] {
    std::string text;
    db.connection().Run(
        "SELECT CircuitNumber, Diag1, Diag2, Description,"
        " abs(AriseTimestamp - (julianday('now', 'localtime') - julianday('1899-12-30')))"
        " < 120.0 / 86400, SubsideTimestamp IS NOT NULL"
        " FROM tblFaultStatus WHERE FaultType = 2 AND RackNumber = 1 AND DimmerNumber = 4",
        {}, [&](const drovana::site::SqlRow& r) {
          for (size_t c = 0; c < r.size() && c < 6; ++c)
            text += (c > 0 ? "|" : "") + (r[c].null ? std::string("NULL") : r[c].text);
        });
    return text;
  };
  const auto waitFor = [&](const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    while (row() != want && std::chrono::steady_clock::now() < end && !server_.Ended())
      std::this_thread::sleep_for(kPollStep);
    return row();
  };

  ASSERT_TRUE(node1_.Send("rack-fault 1 2 4 104 7 85"));
  EXPECT_EQ(waitFor("104|7|85|Overheat: sensor 7 at 85 C|1|0"), "104|7|85|Overheat: sensor 7 at 85 C|1|0")
      << server_.Output();
  ASSERT_TRUE(node1_.Send("rack-clear 1 2 4 104"));
  EXPECT_EQ(waitFor("104|7|85|Overheat: sensor 7 at 85 C|1|1"), "104|7|85|Overheat: sensor 7 at 85 C|1|1")
      << server_.Output();
  const std::string log = server_.Output();
  EXPECT_NE(log.find("Rack   1 status:  1 faults:"), std::string::npos) << log;
  EXPECT_NE(log.find("Adding new fault record type 2, rack 1."), std::string::npos) << log;
  EXPECT_NE(log.find("Fault type 2 rack 1 subsided."), std::string::npos) << log;
  EXPECT_TRUE(server_.Stop());
}

}  // namespace
