#include "ServiceNotify.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace {

// A whole number within [min, max], or false.
bool ParseWhole(const char* text, long long min, long long max, long long& out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

// One line of a status: no newline may start another assignment.
std::string OneLine(const std::string& text) {
  std::string line = text.substr(0, 200);
  for (char& c : line)
    if (c == '\n' || c == '\r') c = ' ';
  return line;
}

}  // namespace

ServiceNotifier::Setup ServiceNotifier::FromEnvironment() {
  Setup s;
  if (const char* socket = std::getenv("NOTIFY_SOCKET")) s.socket = socket;
  long long usec = 0, pid = 0;
  // An hour at most: beyond that the tick's feeding makes no difference.
  if (ParseWhole(std::getenv("WATCHDOG_USEC"), 1, 3600LL * 1000000, usec)) {
    const char* forPid = std::getenv("WATCHDOG_PID");
    const bool ours = forPid == nullptr || *forPid == '\0' ||
                      (ParseWhole(forPid, 1, 0x7fffffff, pid) && pid == ::getpid());
    if (ours) s.watchdogUsec = usec;
  }
  return s;
}

ServiceNotifier::ServiceNotifier(const Setup& setup) {
  if (setup.socket.empty()) return;
  std::string name = setup.socket;
  const bool abstract = name[0] == '@';
  if (abstract) name[0] = '\0';
  if (!abstract && name[0] != '/') {
    problem_ = "not an absolute path or an abstract name";
    return;
  }
  if (name.size() >= sizeof addr_.sun_path) {
    problem_ = "the name is too long";
    return;
  }
  addr_.sun_family = AF_UNIX;
  std::memcpy(addr_.sun_path, name.data(), name.size());
  // An abstract name is exactly its bytes; a path ends at its NUL.
  addrLen_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) {
    problem_ = std::strerror(errno);
    return;
  }
  if (setup.watchdogUsec > 0) {
    watchdog_ = true;
    watchdogUsec_ = setup.watchdogUsec;
    // Fed at the first tick from half the time less one tick on, so that
    // two feeds are never more than half the time apart.
    const std::int64_t half = setup.watchdogUsec / 2000;
    feedMs_ = half > kTickMs ? half - kTickMs : 0;
  }
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

bool ServiceNotifier::Send(const std::string& message) {
  if (fd_ < 0) return false;
  for (;;) {
    const ssize_t n = ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&addr_), addrLen_);
    if (n >= 0) return true;
    if (errno != EINTR) return false;
  }
}

void ServiceNotifier::Ready(const std::string& status) {
  Send("READY=1\nSTATUS=" + OneLine(status) + "\n");
}

void ServiceNotifier::Stopping(const std::string& status) {
  if (stopping_) return;
  stopping_ = true;
  Send("STOPPING=1\nSTATUS=" + OneLine(status) + "\n");
}

void ServiceNotifier::OnTick(std::int64_t monotonicMs) {
  if (!watchdog_) return;
  if (fedOnce_ && monotonicMs - lastFeedMs_ < feedMs_) return;
  if (Send("WATCHDOG=1\n")) {
    fedOnce_ = true;
    lastFeedMs_ = monotonicMs;
  }
}
