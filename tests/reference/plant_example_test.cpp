// The example plant of the plant guide (docs/examples/studio_plant.sql),
// loaded by the site tool with --seed on either database and brought up
// against the simulators: its network node with racks 7 and 8 (nodesim),
// rack 9 on the PC's COM1 (serialrack on a pseudo-terminal), and the
// server on them.  Its three racks report to the server, and a preset
// request over the whole plant and its macro succeed.  Everything is asked
// and read through the site tool, as a site's administrator would.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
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
#include "site.h"

namespace {

using drovana::test::Child;
using drovana::test::RunProgram;

constexpr auto kUpBound = std::chrono::seconds(30);

class PlantExample : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("plant_example");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
  }
  void TearDown() override {
    server_.Stop();
    node_.Stop();
    serial_.Stop();
    drovana::test::RemoveScratchRoot(root_);
  }

  // The example at this run's addresses: the PC at .`first`, STUDIO next.
  void WriteSeed(int first) {
    pc_ = drovana::test::RunAddress(136, first);
    studio_ = drovana::test::RunAddress(136, first + 1);
    std::string seed = drovana::site::ReadSeedFile(DROVANA_STUDIO_PLANT);
    drovana::test::ReplaceAll(seed, "'192.168.10.5'", "'" + pc_ + "'");
    drovana::test::ReplaceAll(seed, "'192.168.10.21'", "'" + studio_ + "'");
    std::ofstream(root_ + "/seed.sql") << seed;
  }

  std::string Tool(const std::vector<std::string>& args, int* rc = nullptr) {
    std::string out;
    const int status = RunProgram(DROVANA_SITE_EXE, args, "", &out);
    if (rc != nullptr) *rc = status;
    return out;
  }

  // The simulators and the server; returns when every rack is up.
  void BringUp() {
    serial_.Start({DROVANA_SERIALRACK_EXE, "--racks", "9"}, {}, root_ + "/serialrack.out");
    ASSERT_TRUE(serial_.WaitForOutput("ready ")) << serial_.Output();
    const std::string out = serial_.Output();
    const size_t at = out.find("ready ") + 6;
    const std::string pty = out.substr(at, out.find('\n', at) - at);
    node_.Start({DROVANA_NODESIM_EXE, "--name", "STUDIO", "--addr", studio_, "--peers", pc_, "--rack", "1:7", "--rack",
                 "1:8"},
                {}, root_ + "/nodesim.out");
    ASSERT_TRUE(node_.WaitForOutput("ready STUDIO")) << node_.Output();
    server_.Start({DROVANA_SERVER_EXE, site_},
                  {{"DROVANA_NET_ADDR", pc_},
                   {"DROVANA_NET_BIND_OWN", "1"},
                   {"DROVANA_NET_BCAST_TO", studio_},
                   {"DROVANA_COM1", pty},
                   {"DROVANA_HEADLESS", "1"},
                   {"XDG_CONFIG_HOME", root_ + "/config"}},
                  root_ + "/server.out");
    const auto end = std::chrono::steady_clock::now() + kUpBound;
    std::string status;
    for (;;) {
      status = Tool({"status", site_});
      int up = 0;
      for (const char* rack : {"rack 7 (zone 2): connected", "rack 8 (zone 2): connected",
                               "rack 9 (zone 3): connected"})
        up += status.find(rack) != std::string::npos;
      if (up == 3 || server_.Ended() || std::chrono::steady_clock::now() >= end) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    ASSERT_NE(status.find("rack 9 (zone 3): connected"), std::string::npos)
        << status << "\nserver:\n" << server_.Output() << "\nserialrack:\n" << serial_.Output();
    ASSERT_NE(status.find("rack 7 (zone 2): connected"), std::string::npos)
        << status << "\nserver:\n" << server_.Output() << "\nnodesim:\n" << node_.Output();
    ASSERT_NE(status.find("rack 8 (zone 2): connected"), std::string::npos) << status;
  }

  void CheckPlant() {
    const std::string log = server_.Output();
    EXPECT_NE(log.find("Loaded 2 node(s) and 2 supervisory port(s)."), std::string::npos) << log;
    EXPECT_NE(log.find("Loaded node associations for 3 racks."), std::string::npos) << log;
    EXPECT_EQ(log.find("Error"), std::string::npos) << "the example is described without a fault:\n" << log;
    // QXV preset 1 over the whole studio (zone 1: racks 7, 8 and 9), and
    // the macro that brings it up zone by zone.
    struct Case {
      std::vector<std::string> args;
      const char* printed;
    } cases[] = {
        {{"1", "--subtype", "2", "--zone", "1", "--param", "1=1"}, "RequestState 4 (succeeded): QXV preset 1 selected"},
        {{"3", "--zone", "1"}, "RequestState 4 (succeeded): QXV preset 1 selected"},
        {{"5", "--zone", "1"}, "RequestState 4 (succeeded): Set dimmer manual levels request complete."},
    };
    for (const Case& c : cases) {
      std::vector<std::string> args{"request", site_};
      args.insert(args.end(), c.args.begin(), c.args.end());
      args.insert(args.end(), {"--wait", "20"});
      int rc = -1;
      const std::string out = Tool(args, &rc);
      EXPECT_EQ(rc, 0) << out;
      EXPECT_NE(out.find(c.printed), std::string::npos) << out << "\nserver:\n" << server_.Output();
    }
  }

  std::string root_, site_, pc_, studio_;
  Child serial_, node_, server_;
};

TEST_F(PlantExample, LoadsAndComesUpOnAnSqliteSite) {
  WriteSeed(31);
  int rc = -1;
  const std::string out = Tool({site_, "--operator", "admin", "--password", "studio", "--seed", root_ + "/seed.sql"}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NO_FATAL_FAILURE(BringUp());
  CheckPlant();
}

TEST_F(PlantExample, LoadsAndComesUpOnAPostgresSite) {
  WriteSeed(41);
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, drovana::test::RunAddress(136, 44));
  std::unique_ptr<drovana::test::PgTestDatabase> db = drovana::test::PgTestDatabase::Make(pg->Conninfo());
  int rc = -1;
  const std::string out = Tool(
      {site_, "--operator", "admin", "--password", "studio", "--seed", root_ + "/seed.sql", "--pg", db->Conninfo()}, &rc);
  ASSERT_EQ(rc, 0) << out;
  ASSERT_NO_FATAL_FAILURE(BringUp());
  CheckPlant();
}

}  // namespace
