/*
 * Provides a UDP-over-IPv4 socket backend built on POSIX calls, reporting failures as
 * Winsock-style numbers through LastError. PosixBackend keeps a mutex-guarded set of the
 * descriptors it opened. Every per-socket call first checks that set, so a descriptor it did not
 * open is refused with kNotSocket and never touched, and the destructor closes whatever is still
 * in the set. A LabConfig can override the own address, turn wildcard binds into binds to that
 * address, and replace broadcasts with unicast copies to a listed set of addresses. DefaultBackend
 * builds one process-wide instance from the environment.
 */
#include "net/posix.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <vector>

#include "net/error.h"

namespace net {
namespace {

// Reads errno, so it must run straight after the failing system call, before anything else can
// overwrite errno.
int LastError() { return WinsockError(errno); }

sockaddr_in ToSockaddr(Endpoint e) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(e.address);
  sa.sin_port = htons(e.port);
  return sa;
}

}  // namespace

PosixBackend::PosixBackend(LabConfig config) : config_(std::move(config)) {}

// Closes only the descriptors still registered, which are those opened here and not yet passed to
// Close.
PosixBackend::~PosixBackend() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Socket s : open_) ::close(s);
  open_.clear();
}

bool PosixBackend::Owns(Socket s) const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.count(s) != 0;
}

std::size_t PosixBackend::OpenCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_.size();
}

int PosixBackend::Open(Socket* s) {
  if (s == nullptr) return err::kFault;
  *s = kInvalidSocket;
  // SOCK_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return LastError();
  // The descriptor is registered only after socket succeeds; registration is what makes every
  // other method accept it.
  std::lock_guard<std::mutex> lock(mu_);
  open_.insert(fd);
  *s = fd;
  return 0;
}

int PosixBackend::SetOption(Socket s, Option option, bool on) {
  if (!Owns(s)) return err::kNotSocket;
  const int value = on ? 1 : 0;
  // Any option other than kBroadcast maps to SO_REUSEADDR.
  const int name = option == Option::kBroadcast ? SO_BROADCAST : SO_REUSEADDR;
  if (::setsockopt(s, SOL_SOCKET, name, &value, sizeof value) != 0) return LastError();
  return 0;
}

int PosixBackend::SetNonBlocking(Socket s, bool on) {
  if (!Owns(s)) return err::kNotSocket;
  const int flags = ::fcntl(s, F_GETFL);
  if (flags < 0) return LastError();
  const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  // When the flag already has the wanted value, F_SETFL is skipped.
  if (wanted != flags && ::fcntl(s, F_SETFL, wanted) != 0) return LastError();
  return 0;
}

int PosixBackend::Bind(Socket s, Endpoint local) {
  if (!Owns(s)) return err::kNotSocket;
  // With bindWildcardToOwn, a wildcard bind becomes a bind to the own address, so LocalEndpoint
  // and the sender address of outgoing datagrams show that address. If OwnAddress fails, the
  // wildcard is kept without reporting an error.
  if (local.address == kAnyAddress && config_.bindWildcardToOwn) {
    uint32_t own = 0;
    if (OwnAddress(&own) == 0) local.address = own;
  }
  const sockaddr_in sa = ToSockaddr(local);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return LastError();
  return 0;
}

int PosixBackend::LocalEndpoint(Socket s, Endpoint* local) {
  if (!Owns(s)) return err::kNotSocket;
  if (local == nullptr) return err::kFault;
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return LastError();
  // Only IPv4 results can be converted into an Endpoint.
  if (sa.sin_family != AF_INET) return err::kAfNoSupport;
  local->address = ntohl(sa.sin_addr.s_addr);
  local->port = ntohs(sa.sin_port);
  return 0;
}

bool PosixBackend::IsBroadcast(uint32_t address) {
  if (address == kLimitedBroadcast) return true;
  uint32_t own = 0;
  return OwnAddress(&own) == 0 && address == (own | 0xFFu);
}

SendResult PosixBackend::SendTo(Socket s, Endpoint to, const void* data, std::size_t len) {
  SendResult r;
  if (!Owns(s)) {
    r.error = err::kNotSocket;
    return r;
  }
  if (data == nullptr && len != 0) {
    r.error = err::kFault;
    return r;
  }
  // These checks run before any system call, so they fail the same way on every socket.
  if (len > kMaxDatagram) {
    r.error = err::kMessageSize;
    return r;
  }
  auto sendOne = [&](Endpoint dst) {
    const sockaddr_in sa = ToSockaddr(dst);
    const ssize_t n = ::sendto(s, data, len, MSG_DONTWAIT | MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    SendResult one;
    if (n < 0) {
      one.error = LastError();
    } else {
      one.bytes = static_cast<std::size_t>(n);
    }
    return one;
  };
  // With no lab list, a broadcast goes straight to the kernel, which applies its own SO_BROADCAST
  // check. Only lab broadcasts take the copy path below.
  if (config_.broadcastTo.empty() || !IsBroadcast(to.address)) return sendOne(to);

  // A broadcast still needs the broadcast option, as it would without the
  // lab.
  int allowed = 0;
  socklen_t optlen = sizeof allowed;
  if (::getsockopt(s, SOL_SOCKET, SO_BROADCAST, &allowed, &optlen) != 0) {
    r.error = LastError();
    return r;
  }
  if (allowed == 0) {
    r.error = err::kAccess;
    return r;
  }

  // The lab: one unicast copy per listed address, in the list's order, in
  // as few system calls as the kernel takes them (sendmmsg stops at the
  // first copy that fails; the ones after it go in the next call).  The
  // first copy that goes out decides the result; when none does, the first
  // error.
  constexpr std::size_t kBatch = 64;
  const std::vector<uint32_t>& targets = config_.broadcastTo;
  bool sent = false;
  int firstError = 0;
  iovec iov{const_cast<void*>(data), len};
  // Example with 90 targets and a batch of 64, where copy 3 cannot go. sendmmsg sends copies 0 to
  // 2 and returns 3, so at becomes 3. The next call fails on copy 3 and returns -1, so at becomes
  // 4. The call after that carries copies 4 to 67, and a last call carries copies 68 to 89.
  for (std::size_t at = 0; at < targets.size();) {
    const std::size_t n = std::min(kBatch, targets.size() - at);
    sockaddr_in sa[kBatch];
    mmsghdr msgs[kBatch] = {};
    for (std::size_t i = 0; i < n; ++i) {
      sa[i] = ToSockaddr(Endpoint{targets[at + i], to.port});
      msgs[i].msg_hdr.msg_name = &sa[i];
      msgs[i].msg_hdr.msg_namelen = sizeof sa[i];
      msgs[i].msg_hdr.msg_iov = &iov;
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    const int got = ::sendmmsg(s, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (got > 0) {
      // msgs[0] is the first copy of a call that sent at least one copy, so its length went out;
      // later successes keep this byte count.
      if (!sent) r.bytes = msgs[0].msg_len;
      sent = true;
      at += static_cast<std::size_t>(got);
    } else {
      // This copy could not go: its error, and the rest of the list.
      if (firstError == 0) firstError = got < 0 ? LastError() : err::kWouldBlock;
      ++at;
    }
  }
  // If any copy went out, the result has no error even when other copies failed.
  if (!sent) r.error = firstError;
  return r;
}

RecvResult PosixBackend::RecvFrom(Socket s, void* buf, std::size_t size) {
  RecvResult r;
  if (!Owns(s)) {
    r.error = err::kNotSocket;
    return r;
  }
  if (buf == nullptr && size != 0) {
    r.error = err::kFault;
    return r;
  }
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  // MSG_TRUNC: the result is the datagram's true size even when the buffer
  // is smaller; the kernel copies no more than the buffer holds.
  const ssize_t n = ::recvfrom(s, buf, size, MSG_DONTWAIT | MSG_TRUNC,
                               reinterpret_cast<sockaddr*>(&sa), &len);
  if (n < 0) {
    r.error = LastError();
    return r;
  }
  // Because of MSG_TRUNC, n is the full datagram size. A 1500-byte datagram read into a 16-byte
  // buffer gives size 1500 and copied 16.
  r.size = static_cast<std::size_t>(n);
  r.copied = r.size < size ? r.size : size;
  // from is filled only when a complete IPv4 address came back; otherwise it keeps its default
  // value.
  if (len >= sizeof sa && sa.sin_family == AF_INET) {
    r.from.address = ntohl(sa.sin_addr.s_addr);
    r.from.port = ntohs(sa.sin_port);
  }
  return r;
}

int PosixBackend::RecvMany(Socket s, RecvSlot* slots, int n) {
  // For n of zero or less, the slots are not touched.
  if (n <= 0) return 0;
  // Errors are reported in slots[0] with a return of 1, so the caller reads them like one received
  // result.
  if (!Owns(s)) {
    slots[0].result = RecvResult{};
    slots[0].result.error = err::kNotSocket;
    return 1;
  }
  constexpr int kMax = 16;
  // At most 16 datagrams are received per call; the caller must use the returned count, not n.
  if (n > kMax) n = kMax;
  mmsghdr msgs[kMax] = {};
  iovec iov[kMax];
  sockaddr_in from[kMax];
  for (int i = 0; i < n; ++i) {
    iov[i].iov_base = slots[i].buf;
    // A slot with a null buffer gets zero length, so the kernel copies nothing into it but still
    // consumes the datagram.
    iov[i].iov_len = slots[i].buf != nullptr ? slots[i].size : 0;
    from[i] = sockaddr_in{};
    msgs[i].msg_hdr.msg_name = &from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof from[i];
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  // MSG_TRUNC: each length is the datagram's true size even when its
  // buffer is smaller, as in RecvFrom.
  const int got = ::recvmmsg(s, msgs, static_cast<unsigned>(n), MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (got < 0) {
    const int error = LastError();
    // An empty queue is not an error here; the call returns 0 results.
    if (error == err::kWouldBlock) return 0;
    slots[0].result = RecvResult{};
    slots[0].result.error = error;
    return 1;
  }
  for (int i = 0; i < got; ++i) {
    RecvResult& r = slots[i].result;
    r = RecvResult{};
    r.size = msgs[i].msg_len;
    if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 && r.size <= slots[i].size) {
      // A kernel that reports truncation without the true size: one byte
      // more than the buffer says as much.
      r.size = slots[i].size + 1;
    }
    // Example: a 16-byte slot whose datagram was truncated with msg_len 16 gets size 17 and copied
    // 16.
    r.copied = r.size < slots[i].size ? r.size : slots[i].size;
    if (msgs[i].msg_hdr.msg_namelen >= sizeof from[i] && from[i].sin_family == AF_INET) {
      r.from.address = ntohl(from[i].sin_addr.s_addr);
      r.from.port = ntohs(from[i].sin_port);
    }
  }
  return got;
}

int PosixBackend::Close(Socket s) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Removing the descriptor first, under the lock, stops any other call from using it. A
    // descriptor that is not registered is not closed.
    if (open_.erase(s) == 0) return err::kNotSocket;
  }
  // The descriptor is released even when close reports an error (Linux),
  // so it is forgotten either way and never closed twice.
  if (::close(s) != 0 && errno != EINTR) return LastError();
  return 0;
}

int PosixBackend::OwnAddress(uint32_t* address) {
  if (address == nullptr) return err::kFault;
  // A nonzero override wins; 0 means no override, and the interfaces are searched instead.
  if (config_.ownAddress != 0) {
    *address = config_.ownAddress;
    return 0;
  }
  return InterfaceAddress(address);
}

int PosixBackend::HostName(std::string* name) { return SystemHostName(name); }

// Takes the first IPv4 address, in getifaddrs order, on an interface that is up and not loopback,
// skipping 127/8 and 0. With no match it returns kHostNotFound and leaves *address at 0. The list
// is freed on both paths.
int InterfaceAddress(uint32_t* address) {
  if (address == nullptr) return err::kFault;
  *address = 0;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return LastError();
  int result = err::kHostNotFound;
  for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0 || (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    if ((a >> 24) == 127 || a == kAnyAddress) continue;
    *address = a;
    result = 0;
    break;
  }
  ::freeifaddrs(list);
  return result;
}

int SystemHostName(std::string* name) {
  if (name == nullptr) return err::kFault;
  name->clear();
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return LastError();
  buf[sizeof buf - 1] = '\0';
  *name = buf;
  return 0;
}

Backend& DefaultBackend() {
  // A function-local static runs this initializer once, even when threads race. Config problems go
  // to stderr once, and the instance is never deleted.
  static Backend* backend = [] {
    std::string problems;
    LabConfig config = LabConfigFromEnvironment(&problems);
    if (!problems.empty()) std::fputs(problems.c_str(), stderr);
    return new PosixBackend(std::move(config));
  }();
  return *backend;
}

}  // namespace net
