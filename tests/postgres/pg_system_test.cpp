// The server on simulated nodes with its site's database on a PostgreSQL
// server of the test's own, listening at a loopback address of its own (the
// database's PC): the site made by the site tool with --pg, the server
// connecting through NAME.pg as the server's role, and another PC's program
// writing requests and reading their results over TCP with psql as the
// clients' role, its password in a password file.  The clients' role is
// refused when it tries to change a request's state, a status row or a
// configuration row, or to stop the server, until the site grants it the
// role that may.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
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

namespace fs = std::filesystem;
using drovana::test::Child;
using drovana::test::DemoAddresses;
using drovana::test::PgTestDatabase;
using drovana::test::RunProgram;

const DemoAddresses kPlant(8);
const std::string kDatabaseAddress = drovana::test::RunAddress(8, 4);

constexpr auto kRequestBound = std::chrono::seconds(30);
constexpr auto kPollStep = std::chrono::milliseconds(200);

std::string Psql() {
  for (const char* p : {"/usr/bin/psql", "/usr/local/bin/psql"})
    if (access(p, X_OK) == 0) return p;
  return "psql";
}

class PgSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = drovana::test::MakeScratchRoot("pg_system");
    ASSERT_FALSE(root_.empty());
    site_ = root_ + "/site";
  }
  void TearDown() override {
    server_.Stop();
    node1_.Stop();
    node2_.Stop();
    if (had_passfile_) setenv("PGPASSFILE", old_passfile_.c_str(), 1);
    else unsetenv("PGPASSFILE");
    drovana::test::RemoveScratchRoot(root_);
  }

  // Another PC's program: psql over TCP as the clients' role.  Returns
  // psql's exit code; *out gets what it printed.
  int Client(const std::string& sql, std::string* out) {
    out->clear();
    return RunProgram(Psql(), {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-d", client_, "-c", sql}, "", out);
  }
  // The same with statements read from standard input, as a script or a
  // person at psql's prompt gives them, each in a savepoint of its own.
  int ClientScript(const std::string& script, std::string* out) {
    out->clear();
    return RunProgram(Psql(),
                      {"-X", "-A", "-t", "-q", "-v", "ON_ERROR_STOP=1", "-v", "ON_ERROR_ROLLBACK=on", "-d", client_},
                      script, out);
  }
  std::string ClientValue(const std::string& sql) {
    std::string out;
    EXPECT_EQ(Client(sql, &out), 0) << sql << ": " << out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // Waits until the request row has ended; its "state|diagnostic".
  std::string WaitForResult(const std::string& rid) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    std::string row;
    while (std::chrono::steady_clock::now() < end && !server_.Ended()) {
      row = ClientValue("SELECT RequestState || '|' || coalesce(RequestDiagnostic, '') FROM tblTKZRequest WHERE RID = " + rid);
      if (!row.empty() && row[0] >= '4') return row;
      std::this_thread::sleep_for(kPollStep);
    }
    ADD_FAILURE() << "request " << rid << " has not ended: " << row << "\nserver output:\n" << server_.Output();
    return row;
  }
  bool WaitForValue(const std::string& sql, const std::string& want) {
    const auto end = std::chrono::steady_clock::now() + kRequestBound;
    while (std::chrono::steady_clock::now() < end && !server_.Ended()) {
      if (ClientValue(sql) == want) return true;
      std::this_thread::sleep_for(kPollStep);
    }
    return ClientValue(sql) == want;
  }

  std::string root_, site_, client_, old_passfile_;
  bool had_passfile_ = false;
  Child node1_, node2_, server_;
};

TEST_F(PgSystem, AnotherPcsRequestsOverTcpAreServedAndItsRoleChangesNothingElse) {
  PG_PRIVATE_CLUSTER_OR_SKIP(pg, kDatabaseAddress);
  std::unique_ptr<PgTestDatabase> db = PgTestDatabase::Make(pg->Conninfo());

  // The site, made by the site tool as its administrator would.
  std::ofstream(root_ + "/seed.sql") << drovana::test::DemoSeedAt(DROVANA_DEMO_SEED, kPlant);
  std::string out;
  ASSERT_EQ(RunProgram(DROVANA_SITE_EXE,
                       {site_, "--operator", "admin", "--seed", root_ + "/seed.sql", "--pg", db->Conninfo()},
                       "demo\n", &out),
            0)
      << out;
  ASSERT_TRUE(fs::exists(site_ + "/drovana.pg")) << out;

  // The clients' password, set by the administrator; in the client PC's
  // password file only.
  std::mt19937_64 rng(std::random_device{}());
  const std::string password = "e2e-" + std::to_string(rng());
  db->Query("ALTER ROLE drovana_client PASSWORD '" + password + "'");
  const std::string passfile = root_ + "/pgpass";
  std::ofstream(passfile) << kDatabaseAddress << ":" << pg->Port() << ":" << db->Name() << ":drovana_client:"
                          << password << "\n";
  ::chmod(passfile.c_str(), 0600);
  if (const char* p = std::getenv("PGPASSFILE")) {
    had_passfile_ = true;
    old_passfile_ = p;
  }
  setenv("PGPASSFILE", passfile.c_str(), 1);
  client_ = "host=" + kDatabaseAddress + " port=" + std::to_string(pg->Port()) + " dbname=" + db->Name() +
            " user=drovana_client connect_timeout=10";
  ASSERT_EQ(ClientValue("SELECT current_user || '|' || (inet_client_addr() IS NOT NULL)"), "drovana_client|true")
      << "the client comes over TCP, as another PC's program does";

  ASSERT_NO_FATAL_FAILURE(drovana::test::StartDemoNodes(DROVANA_NODESIM_EXE, kPlant, root_, {}, node1_, node2_));
  drovana::test::StartDemoServer(DROVANA_SERVER_EXE, site_, kPlant, root_, {{"DROVANA_HEADLESS", "1"}}, server_);

  // Requests written by the other PC, with and without parameters, and
  // their results read back the same way.
  const std::string complete = ClientValue(
      "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('OFFICE-2', 0, 20) RETURNING RID");
  EXPECT_EQ(WaitForResult(complete), "4|Complete.");
  const std::string refresh = ClientValue(
      "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType) VALUES ('OFFICE-2', 0, 4, 100) "
      "RETURNING RID");
  EXPECT_EQ(WaitForResult(refresh), "4|TKZ resident rack tables refreshed");
  ASSERT_TRUE(WaitForValue("SELECT ConnectStatus FROM tblRackStatus WHERE ZoneID = 10001", "1"))
      << "rack 1 is up in the status the server writes\n" << server_.Output();
  const std::string preset = ClientValue(
      "WITH r AS (INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
      "VALUES ('OFFICE-2', 0, 1, 2, 1) RETURNING RID) "
      "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) SELECT RID, 1, '2' FROM r RETURNING RID");
  EXPECT_EQ(WaitForResult(preset).substr(0, 2), "4|");
  EXPECT_EQ(ClientValue("SELECT RequestPC FROM tblTKZRequest WHERE RID = " + preset), "OFFICE-2");
  // The same request as a transaction of several statements, each in a
  // savepoint: the parameter belongs to the request its transaction wrote.
  ASSERT_EQ(ClientScript("BEGIN;\n"
                         "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID)\n"
                         "  VALUES ('OFFICE-3', 0, 1, 2, 1) RETURNING RID AS new_rid \\gset\n"
                         "INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) VALUES (:new_rid, 1, '2');\n"
                         "COMMIT;\n"
                         "SELECT :new_rid;\n",
                         &out),
            0)
      << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  const std::string in_steps = out;
  EXPECT_EQ(WaitForResult(in_steps).substr(0, 2), "4|");
  EXPECT_EQ(ClientValue("SELECT count(*) FROM tblTKZRequestParam WHERE RID = " + in_steps), "1");
  // Nor may it add parameters to a request written before.
  EXPECT_NE(Client("INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamValue) VALUES (" + preset + ", 1, '7')",
                   &out),
            0);
  EXPECT_NE(out.find("permission denied"), std::string::npos) << out;

  // What the clients' role may not do: change a request's state, a status
  // row or a configuration row, or take a request away.
  for (const std::string& sql : {"UPDATE tblTKZRequest SET RequestState = 0 WHERE RID = " + complete,
                                 "DELETE FROM tblTKZRequest WHERE RID = " + complete,
                                 std::string("UPDATE tblRackStatus SET ConnectStatus = 0"),
                                 std::string("UPDATE tblNodeStatus SET ConnectStatus = 0"),
                                 std::string("UPDATE tblRackConfig SET RackType = 1"),
                                 std::string("INSERT INTO tblNode (NodeID, NodeName, NodeType, IPAddress) "
                                             "VALUES (9, 'ROGUE', 5, '127.0.0.9')")}) {
    EXPECT_NE(Client(sql, &out), 0) << sql;
    EXPECT_NE(out.find("permission denied"), std::string::npos) << sql << ": " << out;
  }
  EXPECT_EQ(ClientValue("SELECT RequestState FROM tblTKZRequest WHERE RID = " + complete), "4");
  EXPECT_EQ(ClientValue("SELECT ConnectStatus FROM tblRackStatus WHERE ZoneID = 10001"), "1");
  EXPECT_EQ(ClientValue("SELECT count(*) FROM tblNode"), "3");

  // The server came through NAME.pg as the server's role.
  EXPECT_EQ(db->Query("SELECT string_agg(DISTINCT usename, ',') FROM pg_stat_activity WHERE datname = '" +
                      db->Name() + "' AND usename LIKE 'drovana%'"),
            "drovana_server");
  // A second server from another site directory naming the same database,
  // as on another PC, is refused at once naming the first, and its status
  // keeps the unit from starting it again; the first goes on serving.
  const std::string pc2 = root_ + "/pc2";
  fs::create_directories(pc2);
  fs::copy_file(site_ + "/drovana.pg", pc2 + "/drovana.pg");
  fs::copy_file(site_ + "/drovana.mdw", pc2 + "/drovana.mdw");
  Child second;
  second.Start({DROVANA_SERVER_EXE, pc2},
               {{"DROVANA_HEADLESS", "1"}, {"DROVANA_NET_ADDR", drovana::test::RunAddress(8, 5)},
                {"DROVANA_NET_BIND_OWN", "1"}, {"DROVANA_COM1", "none"}, {"XDG_CONFIG_HOME", root_ + "/config"}},
               root_ + "/second.out");
  int secondStatus = -1;
  for (auto until = std::chrono::steady_clock::now() + kRequestBound;
       !second.Ended(&secondStatus) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(kPollStep);
  ASSERT_TRUE(second.Ended(&secondStatus)) << second.Output();
  EXPECT_TRUE(WIFEXITED(secondStatus) && WEXITSTATUS(secondStatus) == 4) << "wait status " << secondStatus;
  EXPECT_NE(second.Output().find("Error: TKZ_App on "), std::string::npos) << second.Output();
  EXPECT_NE(second.Output().find("is already serving the database"), std::string::npos) << second.Output();
  EXPECT_EQ(WaitForResult(ClientValue("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) "
                                      "VALUES ('OFFICE-2', 0, 20) RETURNING RID")),
            "4|Complete.");
  // The status of a console PC, which has only the clients' connection.
  const std::string console = root_ + "/console";
  fs::create_directories(console);
  std::ofstream(console + "/drovana.pg") << client_ << "\n";
  auto siteStatus = [&] {
    std::string text;
    EXPECT_EQ(RunProgram(DROVANA_SITE_EXE, {"status", console}, "", &text), 0) << text;
    return text;
  };
  const std::string running = siteStatus();
  EXPECT_NE(running.find("TKZ_App (host "), std::string::npos) << running;
  EXPECT_NE(running.find(") is running on this site."), std::string::npos) << running;

  // Stopping the server is the site's choice: refused until the
  // administrator grants the clients the role that may, then done as the
  // server does it, ending without a failure.
  EXPECT_NE(Client("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('OFFICE-2', 0, 7)",
                   &out),
            0);
  EXPECT_NE(out.find("drovana_terminate"), std::string::npos) << out;
  db->Query("GRANT drovana_terminate TO drovana_client");
  const std::string terminate = ClientValue(
      "INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType) VALUES ('OFFICE-2', 0, 7) RETURNING RID");
  const auto end = std::chrono::steady_clock::now() + kRequestBound;
  int status = -1;
  while (!server_.Ended(&status) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(kPollStep);
  ASSERT_TRUE(server_.Ended(&status)) << "the server did not end on its termination request\n" << server_.Output();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
  EXPECT_EQ(ClientValue("SELECT RequestState || '|' || RequestDiagnostic FROM tblTKZRequest WHERE RID = " + terminate),
            "4|TKZ Terminated");
  EXPECT_EQ(ClientValue("SELECT count(*) FROM tblRackStatus WHERE ConnectStatus <> 0"), "0")
      << "the close marks every rack offline";
  const std::string stopped = siteStatus();
  EXPECT_NE(stopped.find("No TKZ_App is running on this site"), std::string::npos) << stopped;
}

}  // namespace
