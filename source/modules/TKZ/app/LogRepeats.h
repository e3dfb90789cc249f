// Folds floods of identical log lines.  The first of them is written at once,
// and so are the next up to kBurst in all (a line logged twice or three
// times in a row of events is no flood); the ones that follow are only
// counted, and when the interval that began with the first ends, one
// summary line gives the count:
//   <the line> (repeated 1523 more times in 10 s)
// interval after interval while the flood lasts.  A line that comes again
// only after a whole quiet interval is written at once, as a new first.
// Lines are compared whole, as written (before their time stamps), except
// for the network endpoints they name ("192.168.1.30:2535"): lines that
// differ only there are one flood (a flood from ever new ports or
// addresses), and its summary says some came from other senders:
//   <the line> (repeated 1523 more times in 10 s, some from other senders)
// Up to kTracked different lines are followed at once, so that floods that
// interleave are folded too.
//
// A summary comes where its interval ends, often after other lines; given
// the time stamp under which its line was written, it names it, so that a
// folded line (a row of a frame's dump, say) can be matched to the one it
// continues:
//   <the line> (the line of 22:25:16, repeated 1 more time in 5 s)
//
// A summary keeps the kind of the line it counts: the summary of a flood of
// debug lines is a debug line too.
//
// Threads: the log buffer's owner thread only.  Ownership: a plain value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class LogRepeats {
 public:
  static constexpr std::int64_t kIntervalMs = 10000;
  static constexpr std::size_t kTracked = 32;
  static constexpr std::uint64_t kBurst = 3;

  // A summary line (ending in '\n') and whether the line it counts is a
  // debug line.
  struct Folded {
    std::string text;
    bool debug = false;
  };

  // `line` (a complete line, without its '\n') came `times` times at nowMs.
  // True when it is to be written once now (its other times are counted);
  // false when all of them were counted.  A line that has to make room for
  // it leaves its summary in `summaries` (to be written first).
  // `stamp`: the time stamp the line is written under now, if any; `debug`:
  // whether it is a debug line.
  bool Admit(std::string_view line, std::int64_t nowMs, std::uint64_t times,
             std::vector<Folded>& summaries, std::string_view stamp = {}, bool debug = false);
  // The summaries of the intervals that have ended by nowMs, or of every
  // line followed when `all` is set; lines whose interval passed quietly are
  // no longer followed.
  void TakeDue(std::int64_t nowMs, bool all, std::vector<Folded>& summaries);

  // The same, for a caller that needs only the summaries' texts.
  bool Admit(std::string_view line, std::int64_t nowMs, std::uint64_t times,
             std::vector<std::string>& summaries, std::string_view stamp = {});
  void TakeDue(std::int64_t nowMs, bool all, std::vector<std::string>& summaries);
  bool Empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::string key;        // the line with its endpoints masked
    std::string line;       // as it was last written
    std::string stamp;      // the time stamp it was last written under
    std::int64_t start;     // when the current interval began
    std::uint64_t written;  // times written as they came (up to kBurst)
    std::uint64_t count;    // times counted in the current interval
    bool folding;           // counted from now on, until a quiet interval
    bool otherSenders;      // some of the counted named other endpoints
    bool debug;             // the line last written was a debug line
  };
  static Folded Summary(const Entry& e, std::int64_t nowMs);

 public:
  // The line with every network endpoint ("a.b.c.d:port") it names masked.
  static std::string Key(std::string_view line);

 private:

  std::vector<Entry> entries_;
};
