/*
 * Google Test checks of the serial layer: device path resolution, the failures PosixBackend
 * reports, PosixPort on a real pseudo-terminal, and the fake's event trace. The pseudo-terminal
 * tests open the slave through OpenDevice while PtyPair plays the far end of the line, so they
 * cover raw byte transfer, immediate reads, hang-up detection, exclusive opens, settings round
 * trips, RTS on a device without modem lines, restoring settings on close, and write time-outs.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "platform/serial/fake.h"
#include "platform/serial/posix.h"
#include "platform/serial/pty.h"

namespace serial {
namespace {

TEST(DevicePath, DefaultsToTtySAndHonoursOverrides) {
  struct Case {
    int com;
    const char* env;
    const char* path;
  } cases[] = {
      {1, nullptr, "/dev/ttyS0"},     {3, nullptr, "/dev/ttyS2"},
      {1, "", "/dev/ttyS0"},          {1, "/dev/ttyUSB0", "/dev/ttyUSB0"},
      {2, "none", ""},                {0, nullptr, ""},
      {-1, "/dev/ttyUSB0", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DevicePathForCom(c.com, c.env), c.path) << c.com << " " << (c.env ? c.env : "-");
}

TEST(DevicePath, ReadsTheComVariableOfItsOwnPort) {
  ASSERT_EQ(ComEnvironmentName(2), "DROVANA_COM2");
  ::setenv("DROVANA_COM2", "/dev/ttyACM7", 1);
  EXPECT_EQ(DevicePathForCom(2), "/dev/ttyACM7");
  EXPECT_EQ(DevicePathForCom(3), "/dev/ttyS2");
  ::unsetenv("DROVANA_COM2");
  EXPECT_EQ(DevicePathForCom(2), "/dev/ttyS1");
}

TEST(PosixBackend, UnconfiguredMissingAndNonTerminalDevicesDoNotOpenAndSayWhy) {
  // One com per failure kind: no device configured, a missing path, and a file that is not a
  // terminal.
  PosixBackend backend([](int com) -> std::string {
    if (com == 1) return "";
    if (com == 2) return "/nonexistent/ttyS9";
    return "/dev/null";
  });
  const struct {
    int com;
    const char* device;
    const char* reason;
  } cases[] = {{1, "", "no device is set for the port"},
               {2, "/nonexistent/ttyS9", "No such file or directory"},
               {3, "/dev/null", "not a serial device"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.com);
    OpenFailure why;
    EXPECT_EQ(backend.Open(c.com, &why), nullptr);
    EXPECT_EQ(why.device, c.device);
    EXPECT_EQ(why.reason, c.reason);
    // The overload without an OpenFailure must refuse the same ports.
    EXPECT_EQ(backend.Open(c.com), nullptr);
  }
}

class PtyPort : public ::testing::Test {
 protected:
  // An assertion failing in SetUp stops the test before its body runs.
  void SetUp() override { ASSERT_TRUE(pty_.ok()); }
  PtyPair pty_;
};

TEST_F(PtyPort, RawModePassesEveryByteBothWaysWithoutEcho) {
  auto port = OpenDevice(pty_.slavePath());
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(ImmediateReads({})));
  std::vector<uint8_t> all;
  // All 256 byte values, including control characters that a terminal not in raw mode would act
  // on.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b));

  ASSERT_TRUE(pty_.Write(all));
  std::vector<uint8_t> got;
  // Immediate reads can return the data in pieces; up to 2000 tries with 1 ms sleeps between empty
  // reads, roughly two seconds.
  for (int tries = 0; got.size() < all.size() && tries < 2000; ++tries) {
    uint8_t buf[300];
    std::size_t n = 0;
    ASSERT_TRUE(port->Read(buf, sizeof buf, &n));
    got.insert(got.end(), buf, buf + n);
    if (n == 0) ::usleep(1000);
  }
  EXPECT_EQ(got, all);
  // Nothing came back to the master: no echo.
  EXPECT_TRUE(pty_.Read(1, 20).empty());

  std::size_t written = 0;
  ASSERT_TRUE(port->Write(all.data(), all.size(), &written));
  EXPECT_EQ(written, all.size());
  // Drained first, so every byte has reached the master before it is read.
  EXPECT_TRUE(port->Drain());
  EXPECT_EQ(pty_.Read(all.size(), 2000), all);
}

TEST_F(PtyPort, ImmediateReadReturnsAtOnceWithNothing) {
  auto port = OpenDevice(pty_.slavePath());
  ASSERT_NE(port, nullptr);
  ASSERT_TRUE(port->SetTimeouts(ImmediateReads({})));
  uint8_t buf[4];
  // Preset to 99 to show that Read sets the count to 0.
  std::size_t n = 99;
  EXPECT_TRUE(port->Read(buf, sizeof buf, &n));
  EXPECT_EQ(n, 0u);
}

TEST(PtyHangup, AHungUpLineFailsTheReadsAndWritesForGoodAndSaysWhy) {
  Timeouts waiting;
  waiting.readTotalConstant = 50;
  // Covers both read paths: the immediate look, and the poll wait with a 50 ms total.
  for (const Timeouts& mode : {ImmediateReads({}), waiting}) {
    SCOPED_TRACE(mode.readInterval == kMaxDword ? "immediate reads" : "waiting reads");
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    auto port = OpenDevice(pty.slavePath());
    ASSERT_NE(port, nullptr);
    ASSERT_TRUE(port->SetTimeouts(mode));
    EXPECT_EQ(port->Device(), pty.slavePath());
    uint8_t buf[4];
    std::size_t n = 0;
    // A healthy read before the hang-up shows the port does not start out failed.
    ASSERT_TRUE(port->Read(buf, sizeof buf, &n));
    std::string why = "untouched";
    EXPECT_FALSE(port->Failed(&why));
    EXPECT_EQ(why, "untouched");

    pty.Hangup();
    bool failed = false;
    // The hang-up can take a moment to show; up to 1000 reads, 1 ms apart.
    for (int tries = 0; tries < 1000 && !failed; ++tries) {
      failed = !port->Read(buf, sizeof buf, &n);
      if (!failed) ::usleep(1000);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(port->Failed(&why));
    EXPECT_FALSE(why.empty());
    EXPECT_NE(why, "untouched");
    // Preset to 1 to show that a failed port's Write sets it to 0.
    std::size_t written = 1;
    EXPECT_FALSE(port->Write(buf, 1, &written));
    EXPECT_EQ(written, 0u);
    EXPECT_FALSE(port->Drain());
  }
}

TEST_F(PtyPort, OpenIsExclusiveUntilClosed) {
  auto first = OpenDevice(pty_.slavePath());
  ASSERT_NE(first, nullptr);
  std::string reason;
  EXPECT_EQ(OpenDevice(pty_.slavePath(), &reason), nullptr);
  // The exclusive mode refuses it, or (for a privileged user) the lock.
  EXPECT_TRUE(reason == "Device or resource busy" || reason == "in use by another program") << reason;
  // Destroying the port clears exclusive mode and releases the lock, so the next open succeeds.
  first.reset();
  EXPECT_NE(OpenDevice(pty_.slavePath()), nullptr);
}

TEST_F(PtyPort, LineSettingsRoundTripAndUnknownSpeedsAreRefused) {
  auto port = OpenDevice(pty_.slavePath());
  ASSERT_NE(port, nullptr);
  LineSettings s;
  ASSERT_TRUE(port->GetState(&s));
  s.baud = 19200;
  s.parityCheck = true;
  s.stopBits = StopBits::kTwo;
  s.rtsControl = RtsControl::kDisable;
  ASSERT_TRUE(port->SetState(s));
  // A pseudo-terminal keeps speed, stop bits and input checking; it forces
  // eight data bits without parity, so those are not compared here.
  LineSettings back;
  ASSERT_TRUE(port->GetState(&back));
  EXPECT_EQ(back.baud, 19200u);
  EXPECT_EQ(back.stopBits, StopBits::kTwo);
  EXPECT_TRUE(back.parityCheck);
  EXPECT_EQ(back.rtsControl, RtsControl::kDisable);

  LineSettings bad = s;
  bad.baud = 12345;
  EXPECT_FALSE(port->SetState(bad));
  bad = s;
  bad.byteSize = 9;
  EXPECT_FALSE(port->SetState(bad));
  // The refused settings left the line as it was: the earlier speed is still in place.
  ASSERT_TRUE(port->GetState(&back));
  EXPECT_EQ(back.baud, 19200u);
}

TEST_F(PtyPort, RtsFailsOnAPseudoTerminalButTheLineKeepsWorking) {
  auto port = OpenDevice(pty_.slavePath());
  ASSERT_NE(port, nullptr);
  // The modem-bit ioctl fails on a pseudo-terminal.
  EXPECT_FALSE(port->SetRts(true));
  LineSettings s;
  ASSERT_TRUE(port->GetState(&s));
  s.rtsControl = RtsControl::kDisable;  // drops RTS, which fails quietly
  EXPECT_TRUE(port->SetState(s));
  const uint8_t byte = 0x5A;
  std::size_t written = 0;
  EXPECT_TRUE(port->Write(&byte, 1, &written));
  EXPECT_EQ(pty_.Read(1, 2000), std::vector<uint8_t>{0x5A});
}

TEST_F(PtyPort, CloseRestoresTheSettingsAsFound) {
  termios before{};
  {
    // A plain open reads the settings as found, before any port touches them.
    int fd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::tcgetattr(fd, &before), 0);
    ::close(fd);
  }
  {
    auto port = OpenDevice(pty_.slavePath());
    ASSERT_NE(port, nullptr);
    LineSettings s;
    ASSERT_TRUE(port->GetState(&s));
    s.baud = 1200;
    s.stopBits = StopBits::kTwo;
    ASSERT_TRUE(port->SetState(s));
  }
  int fd = ::open(pty_.slavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  termios after{};
  ASSERT_EQ(::tcgetattr(fd, &after), 0);
  ::close(fd);
  // Speed, control flags and local flags must match the values from before the port was opened.
  EXPECT_EQ(::cfgetospeed(&after), ::cfgetospeed(&before));
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST_F(PtyPort, WriteThatTheLineCannotTakeGivesUpAtItsTimeout) {
  auto port = OpenDevice(pty_.slavePath());
  ASSERT_NE(port, nullptr);
  Timeouts t;
  // A 20 ms limit for the whole write, since nothing reads the master.
  t.writeTotalConstant = 20;
  ASSERT_TRUE(port->SetTimeouts(t));
  std::vector<uint8_t> big(1 << 20, 0x55);  // far more than the pty buffers; nobody reads
  std::size_t written = 0;
  EXPECT_FALSE(port->Write(big.data(), big.size(), &written));
  // Part of the data may have gone before the limit ran out.
  EXPECT_LT(written, big.size());
}

TEST(FakeSerial, OpenIsExclusiveAndTheLineOutlivesItsPort) {
  FakeBackend fake;
  // The line is marked missing, so its open fails.
  fake.Line(2).exists = false;
  EXPECT_EQ(fake.Open(2), nullptr);
  auto port = fake.Open(1);
  ASSERT_NE(port, nullptr);
  // A second open of the same line is refused while the first port is alive.
  EXPECT_EQ(fake.Open(1), nullptr);
  const uint8_t bytes[] = {1, 2, 3};
  std::size_t n = 0;
  port->SetRts(true);
  port->Write(bytes, 3, &n);
  port->Drain();
  port->SetRts(false);
  port.reset();
  // Events are recorded in call order; the close comes from destroying the port.
  EXPECT_EQ(fake.Line(1).Trace(), "open rts+ write drain rts- close");
  EXPECT_EQ(fake.Line(1).Written(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(fake.Line(1).open);
  EXPECT_NE(fake.Open(1), nullptr);
}

}  // namespace
}  // namespace serial
