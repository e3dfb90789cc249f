// The log sink's toolkit-free part: the lines the log window shows (at most
// kMaxLines complete lines plus the line being written), time stamps and the
// hourly banner, the per-weekday day files, and the queue through which
// other threads hand lines to the owner thread.
//
// Floods of identical lines are folded before they reach any of these
// (LogRepeats.h): the window, the observers (standard output) and the day
// file all see the first line and then one summary per interval.  Lines
// that the day file does not take (full disk, write error, a file that
// cannot be opened) are counted, and once it takes a line again one more
// line says how many it lacks:
//   Error: 1234 log lines were not written to "Tuesday.log" (No space left on device).
// A line goes to the day file whole or not at all.
//
// The day files keep to their week and their size:
//   - a weekday's file last written before today holds an earlier week: it
//     is emptied when it is opened (at start-up as at midnight), so however
//     often the server restarts, Saturday.log holds only this Saturday;
//   - a file holds at most its size limit (kDefaultDayFileLimit unless set):
//     the line that would pass it is left out, with every line after it, and
//     one warning line says so at once; the count of left-out lines is told
//     as above once a file takes lines again (the next day's), or at the
//     stop (SayLostDayLines);
//   - the one-second tick looks whether the file's name still leads to the
//     open file: one deleted or moved away is closed and made again by its
//     name, with a line saying so; ReopenDayFile does the same at once
//     without a line (a hang-up after logrotate moved it).
//
// Threads: the thread that constructs the buffer is its owner (the UI
// thread).  Only the owner writes, drains, clears, reads the lines or touches
// the day file.  Any thread may call Queue(), QueueLogToDisk() and
// SetDrainPoster(); they touch only the queue, under the buffer's one mutex,
// which is never held while a line is written.
//
// Ownership: the buffer owns its queued lines and its open day file (closed by
// the destructor).  Summaries still due when it is destroyed are dropped:
// its owner writes them first with FlushRepeats().  It does not own its observers or its clock; both must
// outlive it.  While it exists it is the process's log sink (g_pLogView).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "LogRepeats.h"
#include "platform/file/file.h"
#include "platform/time/clock.h"

// Disk logging active: the sink's own flag (the operator's choice is
// g_bLogToDisk).  Written only on the owner thread once the sink exists.
inline std::atomic<bool> g_bDiskLogActive{false};

class LogBuffer {
 public:
  static constexpr int kMaxLines = 400;
  static constexpr std::uint64_t kDefaultDayFileLimit = 64ull << 20;

  // Receives what the window shows, in order, on the owner thread.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Text added at the end of the window; '\n' ends a line.
    virtual void OnText(std::string_view text) = 0;
    // The oldest complete line was removed.
    virtual void OnRemoveOldestLine() = 0;
    // Everything was removed.
    virtual void OnClear() = 0;
    // The line that begins with the next text is a debug line.
    virtual void OnDebugLine() {}
  };

  // Asks the owner thread to call OnDrainQueue() soon (posts the drain
  // message).  Called on the queuing thread, outside the lock.  Returns
  // false when the request could not be delivered.
  using DrainPoster = std::function<bool()>;

  // dayFileDir: folder of the day files; empty means the current directory.
  explicit LogBuffer(platform::time::Clock& clock, std::filesystem::path dayFileDir = {});
  ~LogBuffer();
  LogBuffer(const LogBuffer&) = delete;
  LogBuffer& operator=(const LogBuffer&) = delete;

  bool IsOwnerThread() const { return std::this_thread::get_id() == owner_; }

  // ---- owner thread ----
  // Writes text to the window (and the day file when disk logging is
  // active), draining queued lines first when drainFirst is set; `debug`:
  // the lines it begins are debug lines (DebugLines.h).
  void WriteLog(std::string_view text, bool drainFirst, bool debug = false);
  // Writes every queued line and applies every queued disk-log switch, in
  // queue order.
  void OnDrainQueue();
  // Switches the disk copy on or off now (after draining the queue).
  void ApplyLogToDisk(bool on);
  // The periodic tick (the frame's one-second timer): drains the queue,
  // looks whether the day file is still at its name (made again when it is
  // not) and writes the summaries of intervals that have ended, so that a
  // count is written even when its flood has stopped.
  void OnTimer();
  // Writes every summary still due (before the log closes).
  void FlushRepeats();
  // Says how many lines the day file lacks, if any (before the log closes).
  void SayLostDayLines();
  // Closes the day file; the next line opens it again by its name.
  void ReopenDayFile();
  // The size limit of each day file in bytes; 0: none.
  void SetDayFileLimit(std::uint64_t bytes) { dayLimit_ = bytes; }
  void Clear();
  // The whole window text, lines ended by '\n'.
  std::string CopyAllText() const;
  void AddObserver(Observer* observer);
  void RemoveObserver(Observer* observer);

  int LineCount() const { return m_nLines; }
  const std::deque<std::string>& Lines() const { return lines_; }
  const std::string& CurrentLine() const { return current_; }
  bool DayFileOpen() const { return dayFile_.IsOpen(); }
  // Lines not written to the day file since the last report of them.
  std::uint64_t DayLinesLost() const { return dayLost_; }
  std::filesystem::path DayFilePath(int weekday) const;

  // ---- any thread ----
  // Appends a line to the queue; asks for a drain when the queue was empty
  // (or an earlier request could not be delivered).
  void Queue(std::string text, bool debug = false);
  // Queues a disk-log switch behind the lines already queued.
  void QueueLogToDisk(bool on);
  void SetDrainPoster(DrainPoster poster);
  size_t QueuedCount() const;

 private:
  struct Item {
    std::string text;
    int diskLog = -1;  // -1: a line; 0 or 1: switch disk logging off or on
    std::uint64_t times = 1;  // the same whole line queued this many times in a row
    bool debug = false;       // a debug line
  };

  void Enqueue(Item item);
  void SwitchDiskLog(bool on);
  // Text that came `times` times (more than once only for one whole line).
  void WriteText(std::string_view text, std::uint64_t times, bool debug = false);
  // Text past the folding: stamps, banner, window, observers, day file.
  void WriteUnfolded(std::string_view text);
  void WriteSummaries(std::vector<LogRepeats::Folded>& summaries);
  void NewLine();
  void Emit(std::string_view text);
  void ToDayFile(std::string_view text);
  // Writes what the day file holds back of the current line.
  void FlushDayFile(bool endsLine);
  void ReportLostDayLines();
  // The lines that were due at the end of a line: the size limit's warning,
  // the day file made again, the count of lost lines.
  void WriteDueNotices();
  void OpenDayFileIfNeeded();
  // The tick's look at the day file: still at its name, and how large.
  void CheckDayFile();

  platform::time::Clock& clock_;
  const std::filesystem::path dayDir_;
  const std::thread::id owner_;

  mutable std::mutex m_Lock;
  std::deque<Item> queue_;     // guarded by m_Lock
  bool drainWanted_ = false;   // guarded by m_Lock
  DrainPoster poster_;         // guarded by m_Lock

  // Owner thread only.
  std::deque<std::string> lines_;  // complete lines, oldest first
  std::string current_;            // the line being written
  int m_nLines = 0;
  int m_nBannerHour = -1;
  int m_nDayFileWeekday = -1;
  bool m_bAtLineStart = true;
  platform::file::AppendFile dayFile_;
  std::string dayPending_;         // the current line's text for the day file
  bool dayLineLost_ = false;       // part of the current line did not reach it
  std::uint64_t dayLost_ = 0;      // lines it lacks, not yet reported
  std::string dayLostFile_, dayLostWhy_;  // the file and the first failure
  bool dayLostReportDue_ = false;  // it has taken a line again
  std::uint64_t dayLimit_ = kDefaultDayFileLimit;
  long long daySize_ = 0;          // bytes in the open day file
  bool dayLineOpen_ = false;       // the file holds the start of the current line
  bool dayLimitSaid_ = false;      // the open file's limit warning is written or due
  bool dayLimitDue_ = false;       // ...and due
  bool writingLimitNotice_ = false;
  std::string dayGoneDue_;         // the day file that went away, to be said
  int writeDepth_ = 0;             // WriteText calls under way
  bool writingDebug_ = false;      // the lines the write under way begins are debug lines
  LogRepeats repeats_;
  std::vector<Observer*> observers_;
};

// Writes everything the window shows to a stream (standard output when the
// server runs without a display), flushing after each piece.  With
// severities (the stream is the journal's) each line goes out whole, once
// it has ended, behind its syslog severity ("<3>" ..., LogSeverity.h); a
// line longer than kMaxHeldLine goes out in pieces of that size.
class StreamEcho final : public LogBuffer::Observer {
 public:
  static constexpr std::size_t kMaxHeldLine = 8192;

  explicit StreamEcho(std::FILE* stream, bool severities = false)
      : stream_(stream), severities_(severities) {}
  // Writes what it still holds of an unfinished line, as a line.
  ~StreamEcho() override;
  void OnText(std::string_view text) override;
  void OnRemoveOldestLine() override {}
  void OnClear() override {}
  void OnDebugLine() override { heldDebug_ = true; }

 private:
  void WriteHeld(bool endsLine);

  std::FILE* stream_;
  bool severities_;
  std::string held_;  // the unfinished line (with severities)
  bool heldDebug_ = false;  // it is a debug line
};
