// A TCP proxy on a loopback address that a test can cut: it forwards each
// connection it accepts to the upstream address and port, both ways, until
// Cut(true); from then on it reads and forwards nothing, and a connection
// accepted meanwhile is not connected onwards, as when the network between
// two PCs drops every packet.  Cut(false) lets everything waiting through.
//
//   TcpProxy proxy("127.33.0.9", "127.0.0.1", 5432);
//   proxy.Port()   // where to connect instead
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

namespace drovana::test {

class TcpProxy {
 public:
  TcpProxy(const std::string& listen_addr, const std::string& upstream_addr, int upstream_port)
      : upstream_addr_(upstream_addr), upstream_port_(upstream_port) {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, listen_addr.c_str(), &a.sin_addr);
    socklen_t len = sizeof a;
    if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 16) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~TcpProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Pair& p : pairs_) {
      ::close(p.down);
      if (p.up >= 0) ::close(p.up);
    }
    if (listen_ >= 0) ::close(listen_);
  }
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  // 0 when the proxy could not listen.
  int Port() const { return port_; }
  void Cut(bool cut) { cut_ = cut; }

 private:
  struct Pair {
    int down = -1;  // the client's side
    int up = -1;    // the upstream side; -1 until connected
  };

  int ConnectUp() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(upstream_port_));
    ::inet_pton(AF_INET, upstream_addr_.c_str(), &a.sin_addr);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  }

  // Moves what is waiting on `from` to `to`; false when either side ended.
  static bool Move(int from, int to) {
    char buf[16384];
    const ssize_t n = ::recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) return errno == EAGAIN || errno == EINTR;
    for (ssize_t sent = 0; sent < n;) {
      const ssize_t k = ::send(to, buf + sent, static_cast<size_t>(n - sent), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      sent += k;
    }
    return true;
  }

  void Run() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_, POLLIN, 0}};
      const bool cut = cut_;
      if (!cut) {
        for (const Pair& p : pairs_) {
          fds.push_back({p.down, POLLIN, 0});
          fds.push_back({p.up, POLLIN, 0});
        }
      }
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) pairs_.push_back({fd, -1});
      }
      if (cut) continue;
      // Connections accepted while cut go onwards now.
      for (Pair& p : pairs_)
        if (p.up < 0) p.up = ConnectUp();
      std::vector<Pair> kept;
      for (size_t i = 0; i < pairs_.size(); ++i) {
        Pair& p = pairs_[i];
        bool alive = p.up >= 0;
        const size_t at = 1 + 2 * i;
        if (alive && at + 1 < fds.size() && fds[at].fd == p.down) {
          if (fds[at].revents & (POLLIN | POLLHUP | POLLERR)) alive = Move(p.down, p.up);
          if (alive && (fds[at + 1].revents & (POLLIN | POLLHUP | POLLERR))) alive = Move(p.up, p.down);
        }
        if (alive) {
          kept.push_back(p);
        } else {
          ::close(p.down);
          if (p.up >= 0) ::close(p.up);
        }
      }
      pairs_ = std::move(kept);
    }
  }

  std::string upstream_addr_;
  int upstream_port_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> stop_{false};
  std::vector<Pair> pairs_;  // the proxy's thread only
  std::thread thread_;
};

}  // namespace drovana::test
