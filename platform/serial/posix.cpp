/*
 * Maps a COM number to a device path (a per-port environment variable, otherwise /dev/ttyS with a
 * zero-based number), opens that path as a raw, non-blocking terminal held by both an
 * exclusive-mode ioctl and an flock, and wraps it in PosixPort. PosixPort converts LineSettings to
 * and from termios flags, keeps the time-outs in memory, and applies them itself with poll, since
 * the device's VMIN and VTIME stay 0. The first hang-up or hard I/O error marks the port failed,
 * and from then on every read, write and drain returns false at once. Destroying the port writes
 * back the termios found at open, clears exclusive mode and closes. PosixBackend joins a resolver
 * to OpenDevice and reports which device failed and why.
 */
#include "platform/serial/posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace serial {

// The environment variable for one port, e.g. com 3 gives "DROVANA_COM3".
std::string ComEnvironmentName(int com) { return "DROVANA_COM" + std::to_string(com); }

// A com below 1 gives "" (no device). A non-empty value wins, and "none" switches the port off. An
// absent or empty value falls back to the default, so com 1 gives /dev/ttyS0 and com 3 gives
// /dev/ttyS2.
std::string DevicePathForCom(int com, const char* envValue) {
  if (com < 1) return {};
  if (envValue != nullptr && envValue[0] != '\0') {
    if (std::strcmp(envValue, "none") == 0) return {};
    return envValue;
  }
  return "/dev/ttyS" + std::to_string(com - 1);
}

std::string DevicePathForCom(int com) {
  if (com < 1) return {};
  // The com < 1 check above runs first, so no variable name is built for a number that has no
  // port.
  return DevicePathForCom(com, std::getenv(ComEnvironmentName(com).c_str()));
}

namespace {

struct BaudCode {
  uint32_t baud;
  speed_t code;
};

// The only speeds this layer converts in either direction; any other baud has no termios code
// here.
constexpr BaudCode kBauds[] = {
    {300, B300},     {600, B600},     {1200, B1200},     {2400, B2400},
    {4800, B4800},   {9600, B9600},   {19200, B19200},   {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Linear search; on a miss *code is left untouched and false is returned.
bool SpeedCode(uint32_t baud, speed_t* code) {
  for (const BaudCode& b : kBauds)
    if (b.baud == baud) {
      *code = b.code;
      return true;
    }
  return false;
}

// Reverse lookup; a code outside the table gives 0, the LineSettings value for a speed this layer
// cannot name, which SetState then leaves as it is.
uint32_t BaudOf(speed_t code) {
  for (const BaudCode& b : kBauds)
    if (b.code == code) return b.baud;
  return 0;
}

// Matches exactly the fields ImmediateReads sets; only this mode takes the look-then-read path in
// Read.
bool IsImmediate(const Timeouts& t) {
  return t.readInterval == kMaxDword && t.readTotalMultiplier == 0 && t.readTotalConstant == 0;
}

// Steady clock, so write deadlines do not move when the wall clock is changed.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Owns fd_, which is non-blocking with VMIN and VTIME at 0, so every read() and write() returns at
// once and all waiting is done here with poll.
class PosixPort final : public Port {
 public:
  PosixPort(int fd, std::string path, const termios& original, RtsControl rts)
      : fd_(fd), path_(std::move(path)), original_(original), rtsControl_(rts) {}
  // The as-found settings go back before exclusive mode is cleared and the descriptor closed, so
  // the next opener sees the line as it was; the results are ignored, as a destructor cannot
  // report them.
  ~PosixPort() override {
    ::tcsetattr(fd_, TCSANOW, &original_);
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);  // also releases the flock
  }

  bool GetState(LineSettings* out) override {
    termios t{};
    if (::tcgetattr(fd_, &t) != 0) return false;
    LineSettings s;
    // Only the output speed is read; SetState sets input and output to the same code.
    s.baud = BaudOf(::cfgetospeed(&t));
    switch (t.c_cflag & CSIZE) {
      case CS5: s.byteSize = 5; break;
      case CS6: s.byteSize = 6; break;
      case CS7: s.byteSize = 7; break;
      // CS8, and any size value not matched above, reads as 8.
      default: s.byteSize = 8; break;
    }
    s.parity = (t.c_cflag & PARENB) == 0 ? Parity::kNone
               : (t.c_cflag & PARODD) != 0 ? Parity::kOdd
                                           : Parity::kEven;
    s.parityCheck = (t.c_iflag & INPCK) != 0;
    s.stopBits = (t.c_cflag & CSTOPB) != 0 ? StopBits::kTwo : StopBits::kOne;
    // termios has no flag for RTS held high or low, so outside handshake the mode last set on this
    // port is reported (kEnable right after open).
    s.rtsControl = (t.c_cflag & CRTSCTS) != 0 ? RtsControl::kHandshake : rtsControl_;
    *out = s;
    return true;
  }

  bool SetState(const LineSettings& s) override {
    termios t{};
    // Starts from the current termios, so flags this layer does not model survive the change.
    if (::tcgetattr(fd_, &t) != 0) return false;
    if (s.baud != 0) {
      speed_t code;
      // An unknown speed (e.g. 12345) or a byte size outside 5 to 8 fails before tcsetattr, so the
      // line keeps its current settings.
      if (!SpeedCode(s.baud, &code)) return false;
      ::cfsetispeed(&t, code);
      ::cfsetospeed(&t, code);
    }
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    switch (s.byteSize) {
      case 5: t.c_cflag |= CS5; break;
      case 6: t.c_cflag |= CS6; break;
      case 7: t.c_cflag |= CS7; break;
      case 8: t.c_cflag |= CS8; break;
      default: return false;
    }
    // Every bit set below is cleared first, so a setting can also be turned off.
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CSTOPB | CRTSCTS);
    if (s.parity != Parity::kNone) t.c_cflag |= PARENB;
    if (s.parity == Parity::kOdd) t.c_cflag |= PARODD;
    if (s.stopBits == StopBits::kTwo) t.c_cflag |= CSTOPB;
    if (s.rtsControl == RtsControl::kHandshake) t.c_cflag |= CRTSCTS;
    t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (s.parityCheck) t.c_iflag |= INPCK;
    if (::tcsetattr(fd_, TCSANOW, &t) != 0) return false;
    // RTS follows a change of its control: held low when disabled, high
    // when enabled.  A device without modem lines cannot, which is not a
    // failure of the settings.
    if (s.rtsControl != rtsControl_) {
      if (s.rtsControl == RtsControl::kDisable) SetRts(false);
      if (s.rtsControl == RtsControl::kEnable) SetRts(true);
      // Recorded even when SetRts failed, so GetState reports the mode that was asked for.
      rtsControl_ = s.rtsControl;
    }
    return true;
  }

  bool GetTimeouts(Timeouts* out) override {
    *out = timeouts_;
    return true;
  }
  bool SetTimeouts(const Timeouts& t) override {
    timeouts_ = t;
    return true;
  }

  bool SetRts(bool on) override {
    int bits = TIOCM_RTS;
    // TIOCMBIS sets and TIOCMBIC clears the RTS modem bit; a pseudo-terminal refuses both.
    return ::ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) == 0;
  }

  bool Read(uint8_t* buf, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (failed_) return false;
    if (size == 0) return true;
    if (IsImmediate(timeouts_)) {
      // A look first: a read of a hung-up terminal returns 0 as an empty one
      // does, and only the look tells the two apart.
      pollfd p{fd_, POLLIN, 0};
      int r;
      // A zero-time poll is only a look; an interrupted one is retried.
      do r = ::poll(&p, 1, 0);
      while (r < 0 && errno == EINTR);
      if (r < 0) return Fail(std::strerror(errno));
      // Nothing pending and no hang-up flags: an empty immediate read, which is a success.
      if (r == 0) return true;
      if ((p.revents & POLLNVAL) != 0) return Fail("the device is not open");
      const bool hungUp = (p.revents & (POLLHUP | POLLERR)) != 0;
      ssize_t n;
      do n = ::read(fd_, buf, size);
      while (n < 0 && errno == EINTR);
      if (n > 0) {
        *got = static_cast<std::size_t>(n);
        return true;
      }
      // EAGAIN here means the data went away between the look and the read, and counts as nothing
      // having arrived.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(std::strerror(errno));
      // The read gave 0 bytes or EAGAIN; only a hang-up or error flag from the look turns that
      // into a failure.
      return hungUp ? Fail("the device hung up") : true;
    }
    // Otherwise wait for the first byte as the time-outs say; 0 totals wait
    // for as long as it takes.
    const uint64_t total = uint64_t{timeouts_.readTotalConstant} +
                           uint64_t{timeouts_.readTotalMultiplier} * size;
    // 0 becomes -1, poll's infinite wait; larger totals are clamped to the largest int.
    int wait = total == 0 ? -1 : static_cast<int>(total > 0x7FFFFFFF ? 0x7FFFFFFF : total);
    pollfd p{fd_, POLLIN, 0};
    int r;
    do r = ::poll(&p, 1, wait);
    while (r < 0 && errno == EINTR);
    if (r < 0) return false;
    // Time-out with nothing ready: success with *got still 0.
    if (r == 0) return true;
    ssize_t n;
    do n = ::read(fd_, buf, size);
    while (n < 0 && errno == EINTR);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? true : Fail(std::strerror(errno));
    // A ready descriptor that reads 0 with hang-up or error flags set is the hang-up; 0 without
    // them is returned as success with no bytes.
    if (n == 0 && (p.revents & (POLLHUP | POLLERR)) != 0) return Fail("the device hung up");
    *got = static_cast<std::size_t>(n);
    return true;
  }

  bool Write(const uint8_t* bytes, std::size_t size, std::size_t* written) override {
    *written = 0;
    if (failed_) return false;
    LineSettings s;
    // The current speed sizes the default limit; 9600 is used when the state cannot be read or the
    // speed has no name.
    const uint32_t baud = GetState(&s) && s.baud != 0 ? s.baud : 9600;
    uint64_t limit = uint64_t{timeouts_.writeTotalConstant} +
                     uint64_t{timeouts_.writeTotalMultiplier} * size;
    // One second plus 11 bit times per byte; e.g. 960 bytes at 9600 baud give 1000 +
    // 960*11*1000/9600 = 2100 ms. The deadline covers the whole write, not each piece.
    if (limit == 0) limit = 1000 + uint64_t{size} * 11 * 1000 / baud;
    const int64_t deadline = NowMs() + static_cast<int64_t>(limit);
    while (*written < size) {
      ssize_t n = ::write(fd_, bytes + *written, size - *written);
      if (n > 0) {
        *written += static_cast<std::size_t>(n);
        // A partial write continues from the first byte the device did not take.
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return Fail(std::strerror(errno));
      const int64_t left = deadline - NowMs();
      // Out of time: false without Fail, so a slow line leaves the port usable, and *written tells
      // how much went out.
      if (left <= 0) return false;
      pollfd p{fd_, POLLOUT, 0};
      // Waits for room until the deadline; an interrupted poll just loops back to try the write
      // again.
      if (::poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR) return false;
    }
    return true;
  }

  bool Drain() override {
    if (failed_) return false;
    int r;
    do r = ::tcdrain(fd_);
    while (r != 0 && errno == EINTR);
    // Only these errors mark the device gone; any other tcdrain error returns false and leaves the
    // port usable.
    if (r != 0 && (errno == EIO || errno == ENXIO || errno == ENODEV)) return Fail(std::strerror(errno));
    return r == 0;
  }

  std::string Device() const override { return path_; }
  bool Failed(std::string* why) const override {
    // *why is written only when the port has failed; otherwise the caller's string is left as it
    // was.
    if (failed_ && why != nullptr) *why = failure_;
    return failed_;
  }

 private:
  // The device is gone for this port: said once, nothing more is tried.
  bool Fail(const std::string& why) {
    failed_ = true;
    failure_ = why;
    return false;
  }

  int fd_;
  std::string path_;
  bool failed_ = false;
  std::string failure_;
  // The termios found at open, written back by the destructor.
  termios original_;
  // The non-handshake RTS mode last requested, since termios cannot report it.
  RtsControl rtsControl_;
  Timeouts timeouts_;
};

}  // namespace

bool IsSupportedBaud(uint32_t baud) {
  speed_t code;
  // True only for the speeds in kBauds.
  return SpeedCode(baud, &code);
}

std::unique_ptr<Port> OpenDevice(const std::string& path, std::string* reason) {
  auto fail = [reason](const std::string& why) -> std::unique_ptr<Port> {
    if (reason != nullptr) *reason = why;
    return nullptr;
  };
  // Checked before open, so an unconfigured port reports this text rather than an error from
  // open("").
  if (path.empty()) return fail("no device is set for the port");
  // O_NONBLOCK keeps the open from waiting on modem lines and leaves the descriptor non-blocking
  // for PosixPort; O_NOCTTY keeps the device from becoming the process's controlling terminal.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  termios original{};
  std::string why;
  if (!::isatty(fd)) {
    why = "not a serial device";
  } else if (::tcgetattr(fd, &original) != 0) {
    why = std::strerror(errno);
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // LOCK_NB turns a lock held elsewhere into EWOULDBLOCK instead of a wait.
    why = errno == EWOULDBLOCK ? "in use by another program" : std::strerror(errno);
  }
  if (!why.empty()) {
    ::close(fd);
    return fail(why);
  }
  ::ioctl(fd, TIOCEXCL);
  termios raw = original;
  ::cfmakeraw(&raw);
  // CLOCAL ignores the modem control lines and CREAD enables the receiver; VMIN and VTIME at 0
  // make a read return at once with whatever has arrived.
  raw.c_cflag |= CLOCAL | CREAD;
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) {
    why = std::strerror(errno);
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
    return fail(why);
  }
  // The kernel raises RTS when a tty opens.
  const RtsControl rts =
      (raw.c_cflag & CRTSCTS) != 0 ? RtsControl::kHandshake : RtsControl::kEnable;
  return std::make_unique<PosixPort>(fd, path, original, rts);
}

PosixBackend::PosixBackend(std::function<std::string(int)> resolve)
    : resolve_(std::move(resolve)) {
  // With no resolver, ports resolve through the environment variables and the /dev/ttyS default.
  if (!resolve_) resolve_ = [](int com) { return DevicePathForCom(com); };
}

std::unique_ptr<Port> PosixBackend::Open(int com, OpenFailure* why) {
  const std::string device = resolve_(com);
  std::string reason;
  std::unique_ptr<Port> port = OpenDevice(device, &reason);
  // *why gets the device tried along with the reason; on success it is left untouched.
  if (!port && why != nullptr) *why = {device, device.empty() ? "no device is set for the port" : reason};
  return port;
}

}  // namespace serial
