// The server started before its network has an address, as at boot: in a
// network namespace of its own whose only interface is loopback, with
// DROVANA_NET_ADDR naming an address no interface holds yet.  The address
// is added a moment later, and the server starts its network on it without
// a restart: port 2510 is then bound on that address.
//
// Needs root (a network namespace); skipped where it cannot make one.
// Real time; deadlines are hang guards only.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "site.h"

namespace {

int Shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Reads the descriptor until `needle` has appeared; false when the output
// ends or nothing more comes for `seconds`.
bool ReadUntil(int fd, std::string& text, const std::string& needle, int seconds) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  char buf[4096];
  while (text.find(needle) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class LateNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "a network namespace needs root";
    ns_ = "drovana-late-" + std::to_string(::getpid());
    if (Shell("ip netns add " + ns_) != 0) GTEST_SKIP() << "no network namespace can be made here";
    made_ = true;
    ASSERT_EQ(Shell("ip -n " + ns_ + " link set lo up"), 0);
    site_ = (dir_.path() / "site").string();
    drovana::site::CreateSite({site_, "drovana", "admin", "demo"});
  }
  void TearDown() override {
    if (server_ > 0) {
      ::kill(server_, SIGKILL);
      ::waitpid(server_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (made_) Shell("ip netns del " + ns_);
  }

  // TKZ_App headless in the namespace, its standard output and error on out_.
  void StartServer(const std::string& address) {
    int o[2];
    ASSERT_EQ(::pipe(o), 0);
    server_ = ::fork();
    ASSERT_GE(server_, 0);
    if (server_ == 0) {
      ::dup2(o[1], 1);
      ::dup2(o[1], 2);
      ::close(o[0]);
      ::close(o[1]);
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::setenv("DROVANA_HEADLESS", "1", 1);
      ::setenv("DROVANA_NET_ADDR", address.c_str(), 1);
      ::setenv("DROVANA_NET_BIND_OWN", "1", 1);
      ::setenv("DROVANA_NET_BCAST_TO", address.c_str(), 1);
      for (const char* com : {"DROVANA_COM1", "DROVANA_COM2", "DROVANA_COM3"}) ::setenv(com, "none", 1);
      ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
      ::setenv("LC_ALL", "C", 1);
      ::execlp("ip", "ip", "netns", "exec", ns_.c_str(), TKZ_APP_EXE, site_.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(o[1]);
    out_ = o[0];
  }

  TempDir dir_;
  std::string ns_, site_;
  bool made_ = false;
  pid_t server_ = -1;
  int out_ = -1;
};

TEST_F(LateNetwork, AnAddressThatComesAfterTheStartIsTakenWithoutARestart) {
  const std::string address = "10.77." + std::to_string(::getpid() % 250 + 1) + ".1";
  StartServer(address);
  std::string out;
  ASSERT_TRUE(ReadUntil(out_, out, "IPC DLL supports", 30)) << out;
  EXPECT_NE(out.find("Error: This PC's address " + address +
                     " is not usable yet (error 10049); the network starts when it is.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(Shell("ip netns exec " + ns_ + " ss -uanH | grep -q :2510"), 256) << "no socket before the address";

  ASSERT_EQ(Shell("ip -n " + ns_ + " addr add " + address + "/32 dev lo"), 0);
  ASSERT_TRUE(ReadUntil(out_, out, "The network is started: this PC's address is " + address + ".\n", 30))
      << out;
  EXPECT_EQ(Shell("ip netns exec " + ns_ + " ss -uanH | grep -q " + address + ":2510"), 0) << out;

  ASSERT_EQ(::kill(server_, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(server_, &status, 0), server_);
  server_ = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
}

}  // namespace
