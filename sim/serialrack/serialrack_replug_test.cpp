// A serial line that goes away and comes back, end to end: the comm thread
// over the real library reaches racks 5 and 6 on COM1, a pseudo-terminal
// made by socat whose other end the serialrack simulator holds.  socat is
// stopped (the device is gone, as an unplugged USB adapter is) and started
// again at the same path: the server says once that COM1 failed, its racks
// go down, and they come up again without a restart once the line is back.
//
// Real time and real processes; deadlines are hang guards only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "CommInlineHarness.h"
#include "DirectSerial.h"
#include "DirectService.h"
#include "platform/serial/posix.h"

namespace {

const uint32_t kPcAddr = RunNetwork(0x7F020000u) | 7;

// Starts a program with its output in `log` and its standard input a pipe
// the caller holds (*input); the process id, or -1.
pid_t Spawn(const std::vector<std::string>& args, const std::string& log, int* input) {
  int in[2];
  if (pipe(in) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in[0], 0);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    close(in[1]);
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  close(in[0]);
  if (input != nullptr)
    *input = in[1];
  else
    close(in[1]);
  return pid;
}

void Stop(pid_t& pid, int sig = SIGTERM) {
  if (pid <= 0) return;
  kill(pid, sig);
  waitpid(pid, nullptr, 0);
  pid = -1;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool HaveSocat() { return system("command -v socat >/dev/null 2>&1") == 0; }

class SerialReplug : public CommRackHarness {
 protected:
  void SetUp() override {
    if (!HaveSocat()) GTEST_SKIP() << "socat is not installed";
    com1_ = dir_.path().string() + "/com1";
    rackEnd_ = dir_.path().string() + "/rack";
    StartLine();
    racksPid_ = Spawn({SERIALRACK_PATH, "--racks", "5,6", "--device", rackEnd_}, dir_.path().string() + "/racks.log",
                      &racksInput_);
    ASSERT_GT(racksPid_, 0);
    Prepare(Dotted(kPcAddr));
    probePollErrors_ = true;
    DirectSerialUseBackend(&posix_);
    DirectLinkServiceReset();
    Start();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    CommRackHarness::TearDown();
    DirectLinkServiceReset();
    DirectSerialReset();
    DirectSerialUseBackend(nullptr);
    if (racksInput_ >= 0) close(racksInput_);
    Stop(racksPid_);
    Stop(socatPid_);
  }
  // The pseudo-terminal pair: COM1 at one end, the racks at the other.
  void StartLine() {
    socatPid_ = Spawn({"socat", "PTY,link=" + com1_ + ",raw,echo=0", "PTY,link=" + rackEnd_ + ",raw,echo=0"},
                      dir_.path().string() + "/socat.log", nullptr);
    ASSERT_GT(socatPid_, 0);
    for (int i = 0; i < 1000 && !(Exists(com1_) && Exists(rackEnd_)); ++i) usleep(10000);
    ASSERT_TRUE(Exists(com1_) && Exists(rackEnd_));
  }
  std::string Diagnostics() const {
    return Log() + "\n-- racks --\n" + ReadFile(dir_.path().string() + "/racks.log");
  }

  std::string com1_, rackEnd_;
  pid_t socatPid_ = -1, racksPid_ = -1;
  int racksInput_ = -1;
  serial::PosixBackend posix_{[this](int com) { return com == 1 ? com1_ : std::string(); }};
};

TEST_F(SerialReplug, RacksOnALineThatGoesAwayGoDownAndComeUpAgainWhenItIsBack) {
  AddNode(1, kPcAddr, {0, 0, 1});  // slot 2: COM1
  AddRack(1, 5, 2);
  AddRack(1, 6, 2);
  ASSERT_TRUE(RunUntil([&] { return Up(5) && Up(6); }, 60000)) << Diagnostics();

  // The line goes away.
  Stop(socatPid_);
  ASSERT_TRUE(RunUntil([&] { return !Up(5) && !Up(6); }, 60000)) << Diagnostics();
  EXPECT_EQ(Count("Error: COM1 (" + com1_ + ") failed: "), 1) << Diagnostics();
  EXPECT_FALSE(ComIsOpen(2));
  const size_t downs = rackDown_.size();
  EXPECT_GE(downs, 2u);

  // It comes back at the same path: no restart, no reload.
  StartLine();
  ASSERT_TRUE(RunUntil([&] { return Up(5) && Up(6); }, 60000)) << Diagnostics();
  EXPECT_EQ(Count("COM1 (" + com1_ + ") is open again."), 1) << Diagnostics();
  EXPECT_EQ(Count("Error: COM1 (" + com1_ + ") failed: "), 1) << Diagnostics();
  EXPECT_EQ(Count("cannot be opened"), 0) << Diagnostics();
  for (auto& [req, msg] : done_) FreeRackMsg(msg);
  done_.clear();
}

}  // namespace
