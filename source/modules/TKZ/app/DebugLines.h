// Debug lines: the lines a display switch asks for ("Doc Debug Messages",
// "Comm Debug Messages", ...).  A block written as
//
//   if (const DebugLines debug{g_bDocDebug}; debug) LogPrintf(...);
//
// runs while the switch is on, and every line this thread logs meanwhile
// is a debug line: a journal takes it at the debug priority <7> (unless it
// says "Error" or "Warning"), so that `journalctl -p info` leaves it out.
#pragma once

#include <atomic>

class DebugLines {
 public:
  explicit DebugLines(const std::atomic<bool>& on) : on_(on.load()) {
    if (on_) ++depth_;
  }
  ~DebugLines() {
    if (on_) --depth_;
  }
  DebugLines(const DebugLines&) = delete;
  DebugLines& operator=(const DebugLines&) = delete;

  explicit operator bool() const { return on_; }
  // Whether this thread is inside such a block with its switch on.
  static bool Active() { return depth_ > 0; }

 private:
  static inline thread_local int depth_ = 0;
  bool on_;
};
