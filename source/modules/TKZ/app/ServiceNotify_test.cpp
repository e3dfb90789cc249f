/*
 * Tests ServiceNotifier against a NotifySocket that stands in as the service manager. Each step
 * makes the notifier send, and manager.Take() returns the datagrams that arrived since the last
 * take. The tests cover path and abstract names, the feed-interval arithmetic and the cases that
 * send nothing. They also check the environment parsing and a CApp that reports ready only after
 * its document opens.
 */
#include "ServiceNotify.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "App.h"
#include "Document.h"
#include "LogSink.h"
#include "NotifySocket.h"
#include "TestSupport.h"
#include "platform/time/fake_clock.h"

namespace fs = std::filesystem;

namespace {

TEST(ServiceNotify, TellsReadinessTheStopOnceAndFeedsTheWatchdogAtHalfItsTime) {
  TempDir dir;
  // The process id keeps abstract names of concurrent test runs apart; the constructor turns the
  // leading '@' into a NUL.
  const std::string abstractName = "@tkz-notify-test-" + std::to_string(::getpid());
  for (const std::string& name : {(dir.path() / "notify").string(), abstractName}) {
    SCOPED_TRACE(name);
    NotifySocket manager(name);
    ASSERT_TRUE(manager.bound());
    // For 10,000,000 µs, half is 10,000,000 / 2000 = 5000 ms, and one tick less gives the 4000 ms
    // interval.
    ServiceNotifier n({name, 10'000'000});  // a watchdog of 10 s
    EXPECT_TRUE(n.Enabled());
    EXPECT_EQ(n.FeedIntervalMs(), 4000);
    // OneLine turns the embedded newline into a space, so STATUS stays a single assignment.
    n.Ready("Serving \"drovana.mdb\"\nin x");
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"READY=1\nSTATUS=Serving \"drovana.mdb\" in x\n"});
    // Ticks every second from 100 s on: fed at once, then every 4 s.
    std::vector<std::int64_t> fedAt;
    // At 100 s the first tick feeds because nothing was fed yet. From 101 to 103 s the gap is
    // under 4000 ms, so nothing is sent. At 104 s the gap is exactly 4000, which is not under
    // feedMs_, so it feeds, and again at 108 s.
    for (std::int64_t t = 100'000; t <= 110'000; t += 1000) {
      n.OnTick(t);
      if (!manager.Take().empty()) fedAt.push_back(t);
    }
    EXPECT_EQ(fedAt, (std::vector<std::int64_t>{100'000, 104'000, 108'000}));
    // 111,000 − 108,000 = 3000 is under 4000, so nothing is sent; 112 s reaches 4000 and feeds.
    n.OnTick(111'000);
    EXPECT_TRUE(manager.Take().empty());
    n.OnTick(112'000);
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"WATCHDOG=1\n"});
    n.Stopping("Shutting down");
    // stopping_ is already set, so this call sends nothing and only the first status arrives.
    n.Stopping("again");
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"STOPPING=1\nSTATUS=Shutting down\n"});
  }
}

// A watchdog of two seconds or less is fed at every tick; none without
// WATCHDOG_USEC; nothing at all without a socket, and a socket name that
// cannot be one says why.
TEST(ServiceNotify, WithoutASocketOrAWatchdogNothingIsSent) {
  TempDir dir;
  NotifySocket manager((dir.path() / "notify").string());
  // For 1.5 s, half is 750 ms, not above kTickMs, so feedMs_ is 0 and every tick feeds: two ticks
  // give two datagrams.
  ServiceNotifier shortDog({(dir.path() / "notify").string(), 1'500'000});
  EXPECT_EQ(shortDog.FeedIntervalMs(), 0);
  shortDog.OnTick(0);
  shortDog.OnTick(1000);
  EXPECT_EQ(manager.Take().size(), 2u);
  // The socket works, but a zero watchdog time leaves watchdog_ false, so OnTick returns before
  // sending.
  ServiceNotifier noDog({(dir.path() / "notify").string(), 0});
  noDog.OnTick(0);
  EXPECT_TRUE(manager.Take().empty());

  // A default notifier has no socket, so Ready and OnTick return early without sending.
  ServiceNotifier none;
  EXPECT_FALSE(none.Enabled());
  none.Ready("x");
  none.OnTick(0);
  // The first name has neither '/' nor '@'. The second is 201 bytes, more than sun_path holds.
  // Both leave the constructor before a socket is made.
  for (const std::string& bad : {std::string("relative/notify"), "/" + std::string(200, 'x')}) {
    ServiceNotifier n({bad, 1'000'000});
    EXPECT_FALSE(n.Enabled());
    EXPECT_FALSE(n.Problem().empty()) << bad;
  }
}

// The environment as systemd sets it; the watchdog is this process's only
// when WATCHDOG_PID is unset or names it.
TEST(ServiceNotify, TheEnvironmentGivesTheSocketAndTheWatchdogOfThisProcess) {
  // An empty pid means WATCHDOG_PID is unset. "abc" fails ParseWhole; "0" and "-5" fall below its
  // minimum of 1; a null usec unsets WATCHDOG_USEC.
  struct Case {
    const char* usec;
    std::string pid;
    std::int64_t expected;
  } cases[] = {
      {"30000000", "", 30'000'000},
      {"30000000", std::to_string(::getpid()), 30'000'000},
      {"30000000", std::to_string(::getpid() + 1), 0},
      {"30000000", "abc", 0},
      {"0", "", 0},
      {"-5", "", 0},
      {"lots", "", 0},
      {nullptr, "", 0},
  };
  ::setenv("NOTIFY_SOCKET", "/run/x", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.usec ? c.usec : "(unset)") + " pid " + c.pid);
    if (c.usec)
      ::setenv("WATCHDOG_USEC", c.usec, 1);
    else
      ::unsetenv("WATCHDOG_USEC");
    if (c.pid.empty())
      ::unsetenv("WATCHDOG_PID");
    else
      ::setenv("WATCHDOG_PID", c.pid.c_str(), 1);
    const ServiceNotifier::Setup s = ServiceNotifier::FromEnvironment();
    // FromEnvironment only copies the name, so /run/x need not exist.
    EXPECT_EQ(s.socket, "/run/x");
    EXPECT_EQ(s.watchdogUsec, c.expected);
  }
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");
  ::unsetenv("WATCHDOG_PID");
  EXPECT_EQ(ServiceNotifier::FromEnvironment().socket, "");
}

// The result of OnNewDocument decides whether InitInstance succeeds.
class OpeningDocument final : public CDocument {
 public:
  explicit OpeningDocument(bool opens) : opens_(opens) {}
  bool OnNewDocument() override { return opens_; }
  void OnCloseDocument() override {}

 private:
  bool opens_;
};

// The application says it is ready only once its document has opened, and
// that it stops when it exits; its tick feeds the watchdog.
TEST(ServiceNotify, TheApplicationIsReadyOnceItsDocumentHasOpened) {
  FlagGuard flags;
  CwdGuard cwd;
  TempDir config, site;
  // The old value is copied before setenv, so XDG_CONFIG_HOME can be restored for later tests.
  const char* oldXdg = ::getenv("XDG_CONFIG_HOME");
  const std::string savedXdg = oldXdg != nullptr ? oldXdg : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  WriteFile(site.path() / "drovana.mdb", "");
  WriteFile(site.path() / "drovana.mdw", "");
  NotifySocket manager((config.path() / "notify").string());
  // For 4 s, half is 2000 ms, less one tick, so the feed interval is 1000 ms.
  ServiceNotifier notifier({(config.path() / "notify").string(), 4'000'000});
  platform::time::FakeClock clock;
  RecordingMessageBox box;
  // The failing run goes first: a start whose document does not open must send no READY.
  for (bool opens : {false, true}) {
    SCOPED_TRACE(opens);
    CApp app;
    app.SetMessageBox(&box);
    app.SetClock(&clock);
    app.SetHeadless(false);
    app.SetServiceNotifier(&notifier);
    app.SetCommandLine(site.path().string());
    app.SetDocumentFactory([opens] { return std::make_unique<OpeningDocument>(opens); });
    // InitInstance succeeds exactly when the document opens.
    EXPECT_EQ(app.InitInstance(), opens);
    if (!opens) {
      EXPECT_TRUE(manager.Take().empty());
      continue;
    }
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"READY=1\nSTATUS=Serving \"drovana.mdb\" in \"" +
                                                       site.path().string() + "\"\n"});
    app.FeedWatchdog();
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"WATCHDOG=1\n"});
    app.ExitInstance();
    EXPECT_EQ(manager.Take(), std::vector<std::string>{"STOPPING=1\nSTATUS=Shutting down\n"});
  }
  // Restores the variable, or removes it if it was unset before.
  if (oldXdg != nullptr)
    ::setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
