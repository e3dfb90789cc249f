// The demo plant as the whole-system tests run it: the demo seed at loopback
// lab addresses of this run's own, its two simulated nodes and the server on
// them.  Each test picks its own second octet, so that the suites run side by
// side, beside the demo and other checkouts' suites.
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "site.h"

namespace drovana::test {

// 127.NET.K.HOST, K from the process id.
inline std::string RunAddress(int net, int host) {
  return "127." + std::to_string(net) + "." + std::to_string(getpid() % 250 + 1) + "." + std::to_string(host);
}

// The server's and the two nodes' addresses on this run's network NET.
struct DemoAddresses {
  explicit DemoAddresses(int net) : server(RunAddress(net, 1)), node1(RunAddress(net, 2)), node2(RunAddress(net, 3)) {}
  std::string server, node1, node2;
};

inline void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The seed file with these addresses in place of the demo's.
inline std::string DemoSeedAt(const std::string& seed_file, const DemoAddresses& at) {
  std::string seed = drovana::site::ReadSeedFile(seed_file);
  ReplaceAll(seed, "'127.0.0.1'", "'" + at.server + "'");
  ReplaceAll(seed, "'127.0.0.2'", "'" + at.node1 + "'");
  ReplaceAll(seed, "'127.0.0.3'", "'" + at.node2 + "'");
  return seed;
}

// The same without the seed's schedule row, which starts a macro two minutes
// on and is computed with SQLite's date functions: for the tests that have
// the plant to themselves, and for a site on PostgreSQL.
inline std::string DemoSeedAtWithoutSchedule(const std::string& seed_file, const DemoAddresses& at) {
  std::string seed = DemoSeedAt(seed_file, at);
  const size_t from = seed.find("INSERT INTO tblSchedule ");
  if (from != std::string::npos) seed.erase(from, seed.find(");", from) + 2 - from);
  return seed;
}

// The demo's racks: 1 and 2 on NODE1's slot 1, 3 on its slot 2, 4 on NODE2's
// slot 1; `node1_extra` goes after NODE1's arguments.  Returns once both are
// ready (a fatal failure when one is not; wrap in ASSERT_NO_FATAL_FAILURE).
inline void StartDemoNodes(const std::string& nodesim, const DemoAddresses& at, const std::string& root,
                           const std::vector<std::string>& node1_extra, Child& node1, Child& node2) {
  std::vector<std::string> args1{nodesim, "--name", "NODE1", "--addr", at.node1, "--peers", at.server + "," + at.node2,
                                 "--rack", "1:1", "--rack", "1:2", "--rack", "2:3"};
  args1.insert(args1.end(), node1_extra.begin(), node1_extra.end());
  node1.Start(args1, {}, root + "/nodesim1.out");
  node2.Start({nodesim, "--name", "NODE2", "--addr", at.node2, "--peers", at.server + "," + at.node1, "--rack", "1:4"},
              {}, root + "/nodesim2.out");
  ASSERT_TRUE(node1.WaitForOutput("ready NODE1")) << node1.Output();
  ASSERT_TRUE(node2.WaitForOutput("ready NODE2")) << node2.Output();
}

// The server on `site` at the plant's addresses, without a serial port, its
// settings under ROOT/config; `extra_env` goes after that.
inline void StartDemoServer(const std::string& server_exe, const std::string& site, const DemoAddresses& at,
                            const std::string& root,
                            const std::vector<std::pair<std::string, std::string>>& extra_env, Child& server) {
  std::vector<std::pair<std::string, std::string>> env{{"DROVANA_NET_ADDR", at.server},
                                                       {"DROVANA_NET_BIND_OWN", "1"},
                                                       {"DROVANA_NET_BCAST_TO", at.node1 + "," + at.node2},
                                                       {"DROVANA_COM1", "none"},
                                                       {"XDG_CONFIG_HOME", root + "/config"}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  server.Start({server_exe, site}, env, root + "/server.out");
}

}  // namespace drovana::test
