/*
 * Records serial-port traffic in memory for tests. FakeBackend keeps one shared FakeLine per COM
 * number, created on first use. Open refuses a line that does not exist or is already open;
 * otherwise it hands out a FakePort sharing that line. Each FakePort appends events to the line's
 * log and reads from the line's input queue, while flags on the line inject failures. Written,
 * Writes and Trace read the log back for assertions.
 */
#include "platform/serial/fake.h"

#include <algorithm>

namespace serial {

const char* FakeEventName(FakeEvent::Kind kind) {
  switch (kind) {
    case FakeEvent::kOpen: return "open";
    case FakeEvent::kClose: return "close";
    case FakeEvent::kSetState: return "state";
    case FakeEvent::kSetTimeouts: return "timeouts";
    case FakeEvent::kRtsOn: return "rts+";
    case FakeEvent::kRtsOff: return "rts-";
    case FakeEvent::kWrite: return "write";
    case FakeEvent::kDrain: return "drain";
  }
  // This is reached only for a kind value outside the cases listed above.
  return "?";
}

std::vector<uint8_t> FakeLine::Written() const {
  std::vector<uint8_t> out;
  for (const FakeEvent& e : events)
    if (e.kind == FakeEvent::kWrite) out.insert(out.end(), e.bytes.begin(), e.bytes.end());
  return out;
}

// Unlike Written, this keeps the boundaries between separate Write calls.
std::vector<std::vector<uint8_t>> FakeLine::Writes() const {
  std::vector<std::vector<uint8_t>> out;
  for (const FakeEvent& e : events)
    if (e.kind == FakeEvent::kWrite) out.push_back(e.bytes);
  return out;
}

// Produces the event names separated by spaces, for example "open state write close".
std::string FakeLine::Trace() const {
  std::string out;
  for (const FakeEvent& e : events) {
    if (!out.empty()) out += ' ';
    out += FakeEventName(e.kind);
  }
  return out;
}

namespace {

class FakePort final : public Port {
 public:
  // Marking the line open makes a second Open of the same COM number fail until this port is
  // destroyed.
  FakePort(std::shared_ptr<FakeLine> line, std::string device)
      : line_(std::move(line)), device_(std::move(device)) {
    line_->open = true;
    line_->events.push_back({FakeEvent::kOpen, {}, {}, {}});
  }
  ~FakePort() override {
    line_->open = false;
    line_->events.push_back({FakeEvent::kClose, {}, {}, {}});
  }

  // Reads are not logged; only the Set calls add events.
  bool GetState(LineSettings* out) override {
    *out = line_->state;
    return true;
  }
  bool SetState(const LineSettings& s) override {
    line_->state = s;
    line_->events.push_back({FakeEvent::kSetState, {}, s, {}});
    return true;
  }
  bool GetTimeouts(Timeouts* out) override {
    *out = line_->timeouts;
    return true;
  }
  bool SetTimeouts(const Timeouts& t) override {
    line_->timeouts = t;
    line_->events.push_back({FakeEvent::kSetTimeouts, {}, {}, t});
    return true;
  }
  // The attempt is logged before failRts is checked, so a refused change still appears in the
  // trace while rts keeps its old value.
  bool SetRts(bool on) override {
    line_->events.push_back({on ? FakeEvent::kRtsOn : FakeEvent::kRtsOff, {}, {}, {}});
    if (line_->failRts) return false;
    line_->rts = on;
    return true;
  }
  // Takes the smaller of size and the bytes queued, further capped by readChunk when it is
  // positive. For example, 10 queued bytes, size 8 and readChunk 3 give 3 bytes. An empty queue
  // returns true with *got 0.
  bool Read(uint8_t* buf, std::size_t size, std::size_t* got) override {
    *got = 0;
    if (HungUp()) return false;
    std::size_t n = std::min(size, line_->input.size());
    if (line_->readChunk > 0) n = std::min(n, line_->readChunk);
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = line_->input.front();
      line_->input.pop_front();
    }
    *got = n;
    return true;
  }
  // A failed write logs no event. onWrite runs after the event is logged, so a callback can queue
  // a reply in input for the next Read.
  bool Write(const uint8_t* bytes, std::size_t size, std::size_t* written) override {
    if (HungUp() || line_->failWrites) {
      *written = 0;
      return false;
    }
    std::vector<uint8_t> copy(bytes, bytes + size);
    line_->events.push_back({FakeEvent::kWrite, copy, {}, {}});
    *written = size;
    if (line_->onWrite) line_->onWrite(std::span<const uint8_t>(copy));
    return true;
  }
  // The drain is logged even on a hung-up port.
  bool Drain() override {
    line_->events.push_back({FakeEvent::kDrain, {}, {}, {}});
    return !HungUp();
  }
  std::string Device() const override { return device_; }
  // why is set only when the port has failed, and it takes the line's failure text.
  bool Failed(std::string* why) const override {
    if (failed_ && why != nullptr) *why = line_->failure;
    return failed_;
  }

 private:
  // A hang-up fails the port for good, as it does a device.
  bool HungUp() {
    // failed_ never resets, so clearing hungUp on the line later does not revive this port.
    if (line_->hungUp) failed_ = true;
    return failed_;
  }

  std::shared_ptr<FakeLine> line_;
  std::string device_;
  bool failed_ = false;
};

}  // namespace

FakeLine& FakeBackend::Line(int com) {
  // The operator[] call creates an empty pointer for a new number; the line is created on first
  // use and kept for later calls.
  auto& slot = lines_[com];
  if (!slot) slot = std::make_shared<FakeLine>();
  return *slot;
}

std::unique_ptr<Port> FakeBackend::Open(int com, OpenFailure* why) {
  // Every attempt is recorded, including the ones that fail.
  opens_.push_back(com);
  Line(com);
  std::shared_ptr<FakeLine> line = lines_[com];
  // Without a device name set on the line, COM number 3 gives "COM3".
  const std::string device = line->device.empty() ? "COM" + std::to_string(com) : line->device;
  // A line that exists but is open reports "in use by another program"; a missing line reports the
  // line's openError.
  if (!line->exists || line->open) {
    if (why != nullptr) *why = {device, line->exists ? "in use by another program" : line->openError};
    return nullptr;
  }
  return std::make_unique<FakePort>(line, device);
}

}  // namespace serial
