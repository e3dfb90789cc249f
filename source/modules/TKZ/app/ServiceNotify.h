// Telling a service manager how the server is doing, by systemd's notify
// protocol (written here; no library needed): one datagram per message to
// the AF_UNIX socket NOTIFY_SOCKET names (a path, or an abstract name
// written with a leading '@'), newline-separated assignments:
//   READY=1     start-up is done: the database open, the comm thread
//               running, the plant loaded (the end of CApp::InitInstance)
//   STOPPING=1  a stop has begun (once)
//   WATCHDOG=1  the UI thread's one-second tick is alive; sent at least every
//               half of WATCHDOG_USEC, so a UI thread that hangs stops
//               feeding it and the service manager restarts the server
//   STATUS=...  one line for `systemctl status`
// Without NOTIFY_SOCKET nothing is sent; without WATCHDOG_USEC (or with a
// WATCHDOG_PID naming another process) no watchdog is fed.
//
// Threads: the UI thread.  Ownership: the notifier owns its socket.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

class ServiceNotifier {
 public:
  struct Setup {
    std::string socket;             // NOTIFY_SOCKET; empty: none
    std::int64_t watchdogUsec = 0;  // WATCHDOG_USEC; 0: no watchdog
  };
  // The tick that feeds the watchdog comes every kTickMs.
  static constexpr std::int64_t kTickMs = 1000;

  // NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID as this process sees them.
  static Setup FromEnvironment();

  ServiceNotifier() = default;  // tells nothing
  explicit ServiceNotifier(const Setup& setup);
  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  bool Enabled() const { return fd_ >= 0; }
  // How often the watchdog is fed at most (0: not fed).
  std::int64_t FeedIntervalMs() const { return feedMs_; }
  // The watchdog's time (0: none).
  std::int64_t WatchdogUsec() const { return watchdogUsec_; }
  // Why NOTIFY_SOCKET cannot be used; empty when it can (or is unset).
  const std::string& Problem() const { return problem_; }

  void Ready(const std::string& status);
  // Only the first call sends.
  void Stopping(const std::string& status);
  // The one-second tick, with the monotonic time in ms: feeds the watchdog
  // when it is due.
  void OnTick(std::int64_t monotonicMs);

 private:
  bool Send(const std::string& message);

  int fd_ = -1;
  sockaddr_un addr_{};
  socklen_t addrLen_ = 0;
  std::string problem_;
  std::int64_t feedMs_ = 0;
  std::int64_t watchdogUsec_ = 0;
  bool watchdog_ = false;
  bool fedOnce_ = false;
  std::int64_t lastFeedMs_ = 0;
  bool stopping_ = false;
};
