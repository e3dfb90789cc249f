/*
 * Creates a pseudo-terminal whose slave is held open in raw mode by the pair itself, and moves
 * bytes through the master with loops that retry interrupted calls. Hangup, also run by the
 * destructor, closes both descriptors, so a port open on the slave sees the line hang up.
 */
#include "platform/serial/pty.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace serial {

PtyPair::PtyPair() {
  const int m = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // On any failure master_ stays -1, so ok() reports false.
  if (m < 0) return;
  char name[128];
  if (::grantpt(m) != 0 || ::unlockpt(m) != 0 || ::ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return;
  }
  // Hold the slave open in raw mode, so bytes sent before a port opens are
  // not echoed or edited, and so the master never reads a hang-up.
  const int s = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  termios t{};
  if (s < 0 || ::tcgetattr(s, &t) != 0) {
    if (s >= 0) ::close(s);
    ::close(m);
    return;
  }
  ::cfmakeraw(&t);
  ::tcsetattr(s, TCSANOW, &t);
  master_ = m;
  keep_ = s;
  slave_ = name;
}

PtyPair::~PtyPair() { Hangup(); }

void PtyPair::Hangup() {
  if (keep_ >= 0) ::close(keep_);
  if (master_ >= 0) ::close(master_);
  // Reset to -1, so a later Hangup or the destructor closes nothing twice.
  keep_ = master_ = -1;
}

void PtyPair::ClearExclusive() {
  if (keep_ >= 0) ::ioctl(keep_, TIOCNXCL);
}

bool PtyPair::Write(const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write or any error other than EINTR ends the loop; bytes already written stay
    // sent.
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::vector<uint8_t> PtyPair::Read(std::size_t count, int timeoutMs) {
  std::vector<uint8_t> out;
  while (out.size() < count) {
    pollfd p{master_, POLLIN, 0};
    // timeoutMs applies to each wait, so a reply that keeps trickling in can take longer than that
    // in total.
    const int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    uint8_t buf[256];
    // At most 256 bytes per read, and never past `count`.
    const std::size_t want = count - out.size() < sizeof buf ? count - out.size() : sizeof buf;
    const ssize_t n = ::read(master_, buf, want);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

}  // namespace serial
