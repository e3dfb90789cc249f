/*
 * Folds repeated log lines. Admit looks each line up in entries_ by its Key, where endpoints are
 * masked to "*:*". It writes the line while the entry's burst lasts and counts it after that.
 * TakeDue, fed the current time, turns each entry whose interval has ended into a Summary and
 * restarts its interval, or drops the entry if nothing was counted. The string overloads only
 * forward and keep the texts.
 */
#include "LogRepeats.h"

#include <algorithm>

namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

// The length of a run of 1 to `most` digits at `at`, 0 when none.
std::size_t Digits(std::string_view s, std::size_t at, std::size_t most) {
  std::size_t n = 0;
  while (at + n < s.size() && Digit(s[at + n]) && n <= most) ++n;
  return n >= 1 && n <= most ? n : 0;
}

// The length of an endpoint "a.b.c.d:port" at `at`, 0 when there is none.
std::size_t EndpointAt(std::string_view s, std::size_t at) {
  // An endpoint never starts inside a number or address: in "1234.0.0.1:5" the start at '1' fails
  // on four digits, and every later start follows a digit or '.'.
  if (at > 0 && (Digit(s[at - 1]) || s[at - 1] == '.')) return 0;
  std::size_t i = at;
  // Four parts of 1 to 3 digits each, the first three followed by '.' and the last by ':'; the
  // parts' values are not checked.
  for (int part = 0; part < 4; ++part) {
    const std::size_t n = Digits(s, i, 3);
    if (n == 0) return 0;
    i += n;
    const char next = part < 3 ? '.' : ':';
    if (i >= s.size() || s[i] != next) return 0;
    ++i;
  }
  // A port of 1 to 5 digits; what follows it is not looked at.
  const std::size_t port = Digits(s, i, 5);
  if (port == 0) return 0;
  return i + port - at;
}

}  // namespace

std::string LogRepeats::Key(std::string_view line) {
  std::string key;
  key.reserve(line.size());
  for (std::size_t i = 0; i < line.size();) {
    const std::size_t n = Digit(line[i]) ? EndpointAt(line, i) : 0;
    if (n > 0) {
      key += "*:*";
      i += n;
    } else {
      key += line[i++];
    }
  }
  return key;
}

LogRepeats::Folded LogRepeats::Summary(const Entry& e, std::int64_t nowMs) {
  // The span is clamped to 1..kIntervalMs and rounded up to whole seconds: 1500 ms gives 2 s, and
  // 0 ms gives 1 s.
  const std::int64_t ms = std::clamp<std::int64_t>(nowMs - e.start, 1, kIntervalMs);
  const std::int64_t seconds = (ms + 999) / 1000;
  std::string text = e.line + " (";
  if (!e.stamp.empty()) text += "the line of " + e.stamp + ", ";
  text += "repeated " + std::to_string(e.count) +
          (e.count == 1 ? " more time in " : " more times in ") + std::to_string(seconds) + " s";
  if (e.otherSenders) text += ", some from other senders";
  text += ")\n";
  return {std::move(text), e.debug};
}

bool LogRepeats::Admit(std::string_view line, std::int64_t nowMs, std::uint64_t times,
                       std::vector<Folded>& summaries, std::string_view stamp, bool debug) {
  // With nothing to write or count, no entry is made or touched.
  if (times == 0) return false;
  const std::string key = Key(line);
  for (Entry& e : entries_) {
    if (e.key.size() == key.size() && e.key == key) {
      // Once folding, nothing more is written until TakeDue drops the entry after a quiet
      // interval.
      const bool write = !e.folding && e.written < kBurst;
      if (write) {
        ++e.written;
        --times;
        e.line.assign(line);
        e.stamp.assign(stamp);
        e.debug = debug;
      }
      // After a write e.line equals line, so only counted occurrences that differ from the last
      // written one mark other senders.
      if (times > 0 && line != e.line) e.otherSenders = true;
      e.count += times;
      // Any counted occurrence starts folding, so B written three times and then counted twice
      // stays counted for the rest of its flood.
      if (e.written >= kBurst || e.count > 0) e.folding = true;
      return write;
    }
  }
  if (entries_.size() >= kTracked) {
    // The line followed longest makes room, its count written first.
    auto oldest = std::min_element(entries_.begin(), entries_.end(),
                                   [](const Entry& a, const Entry& b) { return a.start < b.start; });
    if (oldest->count > 0) summaries.push_back(Summary(*oldest, nowMs));
    entries_.erase(oldest);
  }
  // A new line is always written once: times 1000 gives written 1, count 999, and folding already
  // on.
  entries_.push_back(
      {key, std::string(line), std::string(stamp), nowMs, 1, times - 1, times > 1, false, debug});
  return true;
}

void LogRepeats::TakeDue(std::int64_t nowMs, bool all, std::vector<Folded>& summaries) {
  std::erase_if(entries_, [&](Entry& e) {
    // Entries whose interval is still running stay, unless everything is flushed.
    if (!all && nowMs - e.start < kIntervalMs) return false;
    if (e.count == 0) return true;  // a quiet interval: the flood is over
    summaries.push_back(Summary(e, nowMs));
    // Only the count, the sender flag and the start are reset; folding and written stay, so a
    // continuing flood is still counted and not written.
    e.count = 0;
    e.otherSenders = false;
    e.start = nowMs;
    // With `all` every entry is removed after its summary.
    return all;
  });
}

namespace {

void AppendTexts(std::vector<LogRepeats::Folded>& from, std::vector<std::string>& to) {
  for (LogRepeats::Folded& f : from) to.push_back(std::move(f.text));
}

}  // namespace

bool LogRepeats::Admit(std::string_view line, std::int64_t nowMs, std::uint64_t times,
                       std::vector<std::string>& summaries, std::string_view stamp) {
  std::vector<Folded> folded;
  // The debug flag is left at false, and the summaries' debug flags are dropped.
  const bool write = Admit(line, nowMs, times, folded, stamp);
  AppendTexts(folded, summaries);
  return write;
}

void LogRepeats::TakeDue(std::int64_t nowMs, bool all, std::vector<std::string>& summaries) {
  std::vector<Folded> folded;
  TakeDue(nowMs, all, folded);
  AppendTexts(folded, summaries);
}
