// Test support: a datagram socket standing in for a service manager's
// notify socket (NOTIFY_SOCKET), bound to a path or, for a name starting with
// '@', to an abstract name; it reads what the server tells it.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

// A datagram socket standing in for the service manager's, bound to a path
// or (name starting with '@') to an abstract name.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& name) : name_(name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string raw = name;
    if (raw[0] == '@') raw[0] = '\0';
    if (fd_ < 0 || raw.size() >= sizeof a.sun_path) return;
    std::memcpy(a.sun_path, raw.data(), raw.size());
    const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + raw.size() + (name[0] == '@' ? 0 : 1));
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
    if (name_[0] == '/') ::unlink(name_.c_str());
  }
  bool bound() const { return bound_; }
  // Every datagram waiting now, or arriving within waitMs.
  std::vector<std::string> Take(int waitMs = 0) {
    std::vector<std::string> got;
    char buf[4096];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, got.empty() ? waitMs : 0) != 1) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n < 0) break;
      got.emplace_back(buf, static_cast<size_t>(n));
    }
    return got;
  }

  // Waits up to waitMs for a datagram holding `text`; every datagram read
  // meanwhile is appended to `seen`.
  bool WaitFor(const std::string& text, int waitMs, std::vector<std::string>& seen) {
    for (int waited = 0; waited < waitMs; waited += 100) {
      for (const std::string& d : Take(100)) {
        seen.push_back(d);
        if (d.find(text) != std::string::npos) return true;
      }
    }
    return false;
  }

 private:
  std::string name_;
  int fd_ = -1;
  bool bound_ = false;
};
