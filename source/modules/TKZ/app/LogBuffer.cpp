#include "LogBuffer.h"

#include <cstdio>
#include <cstring>

#include "BuildStamp.h"
#include "DisplayFlags.h"
#include "LogSeverity.h"
#include "LogSink.h"

namespace {

const char* const kDayFileNames[7] = {"Sunday.log",   "Monday.log", "Tuesday.log",
                                      "Wednesday.log", "Thursday.log", "Friday.log",
                                      "Saturday.log"};

std::string ByteSizeText(std::uint64_t bytes) {
  if (bytes > 0 && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes > 0 && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// One line, ended by its only newline (what the queue folds and the
// summariser compares).
bool WholeLine(std::string_view text) {
  return text.size() >= 2 && text.find('\n') == text.size() - 1;
}

}  // namespace

LogBuffer::LogBuffer(platform::time::Clock& clock, std::filesystem::path dayFileDir)
    : clock_(clock), dayDir_(std::move(dayFileDir)), owner_(std::this_thread::get_id()) {
  g_pLogView.store(this);
}

LogBuffer::~LogBuffer() {
  LogBuffer* self = this;
  g_pLogView.compare_exchange_strong(self, nullptr);
}

std::filesystem::path LogBuffer::DayFilePath(int weekday) const {
  const char* name = kDayFileNames[(weekday % 7 + 7) % 7];
  return dayDir_.empty() ? std::filesystem::path(name) : dayDir_ / name;
}

// ---- queue (any thread) ----------------------------------------------------

void LogBuffer::Enqueue(Item item) {
  DrainPoster post;
  {
    std::lock_guard<std::mutex> lock(m_Lock);
    if (queue_.empty()) drainWanted_ = true;
    // A line queued again right behind itself is only counted, so that a
    // flood from another thread costs no memory while it waits.
    Item* last = queue_.empty() ? nullptr : &queue_.back();
    if (last != nullptr && item.diskLog < 0 && last->diskLog < 0 && last->text == item.text &&
        last->debug == item.debug && WholeLine(item.text))
      ++last->times;
    else
      queue_.push_back(std::move(item));
    if (drainWanted_ && poster_) {
      post = poster_;
      drainWanted_ = false;
    }
  }
  // A request that could not be delivered stays wanted, so that the next
  // queued line asks again instead of leaving the queue stranded.
  if (post && !post()) {
    std::lock_guard<std::mutex> lock(m_Lock);
    drainWanted_ = true;
  }
}

void LogBuffer::Queue(std::string text, bool debug) { Enqueue(Item{std::move(text), -1, 1, debug}); }

void LogBuffer::QueueLogToDisk(bool on) { Enqueue(Item{std::string(), on ? 1 : 0}); }

void LogBuffer::SetDrainPoster(DrainPoster poster) {
  std::lock_guard<std::mutex> lock(m_Lock);
  poster_ = std::move(poster);
}

size_t LogBuffer::QueuedCount() const {
  std::lock_guard<std::mutex> lock(m_Lock);
  return queue_.size();
}

// ---- owner thread ------------------------------------------------------------

void LogBuffer::OnDrainQueue() {
  for (;;) {
    std::deque<Item> batch;
    {
      std::lock_guard<std::mutex> lock(m_Lock);
      if (queue_.empty()) return;
      batch.swap(queue_);
    }
    for (Item& item : batch) {
      if (item.diskLog >= 0) {
        SwitchDiskLog(item.diskLog != 0);
      } else {
        WriteText(item.text, item.times, item.debug);
      }
    }
  }
}

void LogBuffer::ApplyLogToDisk(bool on) {
  OnDrainQueue();
  SwitchDiskLog(on);
}

void LogBuffer::SwitchDiskLog(bool on) {
  if (!on && g_bDiskLogActive.load()) dayFile_.Close();
  g_bDiskLogActive.store(on);
}

void LogBuffer::OpenDayFileIfNeeded() {
  const platform::time::LocalTime now = clock_.Local();
  if (now.weekday != m_nDayFileWeekday) {
    m_nDayFileWeekday = now.weekday;
    if (dayFile_.IsOpen()) {
      // A new day: the file of this weekday holds last week's log.
      dayFile_.Close();
      std::error_code ec;
      std::filesystem::remove(DayFilePath(now.weekday), ec);
    }
  }
  if (dayFile_.IsOpen()) return;
  // Last written before today's midnight, the weekday's file holds an
  // earlier week (the server was not running at midnight): it starts afresh.
  const std::filesystem::path path = DayFilePath(m_nDayFileWeekday);
  const long long midnight =
      static_cast<long long>(clock_.Now()) - (now.hour * 3600LL + now.minute * 60LL + now.second);
  long long modified = 0;
  const bool earlierWeek = platform::file::LastModified(path, modified) && modified < midnight;
  if (!dayFile_.Open(path, earlierWeek)) return;
  const long long size = dayFile_.Size();
  daySize_ = size > 0 ? size : 0;
  dayLineOpen_ = false;
  dayLimitSaid_ = false;
}

void LogBuffer::ReopenDayFile() {
  dayFile_.Close();
  dayLineOpen_ = false;
}

void LogBuffer::CheckDayFile() {
  if (!dayFile_.IsOpen()) return;
  const std::filesystem::path path = DayFilePath(m_nDayFileWeekday);
  if (!dayFile_.StillAt(path)) {
    ReopenDayFile();
    if (g_bDiskLogActive.load()) dayGoneDue_ = path.string();
    return;
  }
  // Someone else's appends or cut (logrotate's copytruncate) count too.
  const long long size = dayFile_.Size();
  if (size >= 0) daySize_ = size;
}

void LogBuffer::Emit(std::string_view text) {
  current_.append(text);
  for (Observer* o : observers_) o->OnText(text);
}

void LogBuffer::ToDayFile(std::string_view text) {
  if (g_bDiskLogActive.load()) dayPending_.append(text);
}

// One write per line (and one for the start of a line still open), so that
// a line reaches the file as soon as it is logged, whole or not at all.
void LogBuffer::FlushDayFile(bool endsLine) {
  if (!dayPending_.empty()) {
    // A line that would begin past the size limit is left out whole; one
    // begun within it is finished.
    const bool overLimit = dayLimit_ > 0 && !writingLimitNotice_ && !dayLineOpen_ &&
                           dayFile_.IsOpen() &&
                           static_cast<std::uint64_t>(daySize_) + dayPending_.size() > dayLimit_;
    if (!overLimit && dayFile_.IsOpen() && dayFile_.Append(dayPending_.data(), dayPending_.size())) {
      daySize_ += static_cast<long long>(dayPending_.size());
      dayLineOpen_ = true;
      // The limit's own warning does not end the lines' absence.
      if (dayLost_ > 0 && !writingLimitNotice_) dayLostReportDue_ = true;
    } else {
      if (dayLost_ == 0 && !dayLineLost_) {
        dayLostFile_ = DayFilePath(m_nDayFileWeekday).string();
        dayLostWhy_ = overLimit ? "it reached its size limit of " + ByteSizeText(dayLimit_)
                                : dayFile_.ErrorText();
      }
      if (overLimit && !dayLimitSaid_) dayLimitSaid_ = dayLimitDue_ = true;
      dayLineLost_ = true;
    }
    dayPending_.clear();
  }
  if (endsLine) {
    if (dayLineLost_) ++dayLost_;
    dayLineLost_ = false;
    dayLineOpen_ = false;
  }
}

void LogBuffer::WriteDueNotices() {
  if (dayLimitDue_) {
    dayLimitDue_ = false;
    writingLimitNotice_ = true;
    WriteText("Warning: The day log \"" + DayFilePath(m_nDayFileWeekday).string() +
                  "\" has reached its size limit of " + ByteSizeText(dayLimit_) +
                  "; the lines after this one are left out of it (how many is said when a day log "
                  "takes lines again, or at the stop).\n",
              1);
    writingLimitNotice_ = false;
  }
  if (!dayGoneDue_.empty()) {
    const std::string path = std::move(dayGoneDue_);
    dayGoneDue_.clear();
    WriteText("Warning: The day log \"" + path +
                  "\" was deleted or moved away while it was open; it is made again.\n",
              1);
  }
  if (dayLostReportDue_) ReportLostDayLines();
}

void LogBuffer::SayLostDayLines() {
  OnDrainQueue();
  if (dayLost_ == 0 && !dayLineLost_) return;
  if (!m_bAtLineStart) WriteUnfolded("\n");
  ReportLostDayLines();
}

void LogBuffer::ReportLostDayLines() {
  dayLostReportDue_ = false;
  const std::uint64_t lost = dayLost_;
  if (lost == 0) return;
  const std::string text = "Error: " + std::to_string(lost) +
                           (lost == 1 ? " log line was" : " log lines were") +
                           " not written to \"" + dayLostFile_ + "\" (" + dayLostWhy_ + ").\n";
  dayLost_ = 0;
  WriteText(text, 1);
  // Not taken either: the count stands, to be told next time.
  if (dayLost_ > 0) dayLost_ = lost;
}

void LogBuffer::NewLine() {
  if (m_nLines >= kMaxLines) {
    if (!lines_.empty()) {
      lines_.pop_front();
      for (Observer* o : observers_) o->OnRemoveOldestLine();
    }
  } else {
    ++m_nLines;
  }
  lines_.push_back(std::move(current_));
  current_.clear();
  for (Observer* o : observers_) o->OnText("\n");
}

void LogBuffer::WriteLog(std::string_view text, bool drainFirst, bool debug) {
  if (drainFirst) OnDrainQueue();
  WriteText(text, 1, debug);
}

void LogBuffer::WriteText(std::string_view text, std::uint64_t times, bool debug) {
  if (times > 1 && !WholeLine(text)) {
    for (std::uint64_t i = 0; i < times; ++i) WriteText(text, 1, debug);
    return;
  }
  // The notices and summaries a write brings out are its own lines, not
  // the writer's: only the outermost write's lines take its kind.
  const bool wasDebug = writingDebug_;
  writingDebug_ = writeDepth_ == 0 ? debug : false;
  ++writeDepth_;
  if (times > 1 && !m_bAtLineStart) {
    // The first ends the line under way; the others are whole lines.
    WriteUnfolded(text);
    --times;
  }
  std::vector<LogRepeats::Folded> summaries;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
    if (m_bAtLineStart && nl != std::string_view::npos && nl > 0) {
      // A whole line: written unless it repeats a line of this interval.
      const std::int64_t now = clock_.MonotonicMs();
      repeats_.TakeDue(now, false, summaries);
      // The stamp the line goes under, so that a later summary can name it.
      char stamp[16] = "";
      if (g_bTimeStampLog.load()) {
        const platform::time::LocalTime t = clock_.Local();
        std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d", t.hour % 100, t.minute % 100,
                      t.second % 100);
      }
      const bool write = repeats_.Admit(text.substr(0, nl), now, times, summaries, stamp, writingDebug_);
      WriteSummaries(summaries);
      if (write) WriteUnfolded(text.substr(0, end));
    } else {
      WriteUnfolded(text.substr(0, end));
    }
    text.remove_prefix(end);
  }
  --writeDepth_;
  writingDebug_ = false;
  if (writeDepth_ == 0 && m_bAtLineStart) WriteDueNotices();
  writingDebug_ = wasDebug;
}

void LogBuffer::WriteSummaries(std::vector<LogRepeats::Folded>& summaries) {
  // A count of earlier lines is not a line of the write under way: it is of
  // the kind of the line it counts.
  const bool wasDebug = writingDebug_;
  for (const LogRepeats::Folded& line : summaries) {
    writingDebug_ = line.debug;
    WriteUnfolded(line.text);
  }
  writingDebug_ = wasDebug;
  summaries.clear();
}

void LogBuffer::OnTimer() {
  OnDrainQueue();
  CheckDayFile();
  if (m_bAtLineStart && !dayGoneDue_.empty()) WriteDueNotices();
  if (repeats_.Empty() || !m_bAtLineStart) return;
  std::vector<LogRepeats::Folded> summaries;
  repeats_.TakeDue(clock_.MonotonicMs(), false, summaries);
  WriteSummaries(summaries);
}

void LogBuffer::FlushRepeats() {
  OnDrainQueue();
  std::vector<LogRepeats::Folded> summaries;
  repeats_.TakeDue(clock_.MonotonicMs(), true, summaries);
  if (summaries.empty()) return;
  if (!m_bAtLineStart) WriteUnfolded("\n");
  WriteSummaries(summaries);
}

void LogBuffer::WriteUnfolded(std::string_view text) {
  if (g_bDiskLogActive.load()) OpenDayFileIfNeeded();

  while (!text.empty()) {
    if (g_bTimeStampLog.load() && m_bAtLineStart) {
      const platform::time::LocalTime now = clock_.Local();
      if (now.hour != m_nBannerHour) {
        m_nBannerHour = now.hour;
        std::string banner = "-- ";
        banner += platform::time::CTimeText(now);
        banner += ", TKZ compiled ";
        banner += kViewBuildStamp;
        banner += " -- ";
        Emit(banner);
        // The banner is a line of the window like any other, so it counts
        // against the cap.
        NewLine();
        banner += "\n";
        ToDayFile(banner);
        FlushDayFile(true);
      }
      if (writingDebug_)
        for (Observer* o : observers_) o->OnDebugLine();
      char stamp[16];
      std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d ", now.hour % 100, now.minute % 100,
                    now.second % 100);
      Emit(stamp);
      ToDayFile(stamp);
    } else if (writingDebug_ && m_bAtLineStart) {
      for (Observer* o : observers_) o->OnDebugLine();
    }
    const size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      m_bAtLineStart = false;
      Emit(text);
      ToDayFile(text);
      FlushDayFile(false);
      break;
    }
    const std::string_view piece = text.substr(0, nl);
    Emit(piece);
    NewLine();
    m_bAtLineStart = true;
    ToDayFile(piece);
    ToDayFile("\n");
    FlushDayFile(true);
    text.remove_prefix(nl + 1);
  }
}

void LogBuffer::Clear() {
  lines_.clear();
  current_.clear();
  m_nLines = 0;
  for (Observer* o : observers_) o->OnClear();
}

std::string LogBuffer::CopyAllText() const {
  std::string all;
  for (const std::string& l : lines_) {
    all += l;
    all += '\n';
  }
  all += current_;
  return all;
}

void LogBuffer::AddObserver(Observer* observer) { observers_.push_back(observer); }

void LogBuffer::RemoveObserver(Observer* observer) { std::erase(observers_, observer); }

StreamEcho::~StreamEcho() {
  if (!held_.empty()) WriteHeld(true);
}

void StreamEcho::OnText(std::string_view text) {
  if (!severities_) {
    std::fwrite(text.data(), 1, text.size(), stream_);
    std::fflush(stream_);
    return;
  }
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view piece = text.substr(0, nl);
    const size_t room = kMaxHeldLine - held_.size();
    held_.append(piece.substr(0, room));
    if (piece.size() >= room) {
      WriteHeld(false);
      text.remove_prefix(room);
      continue;
    }
    if (nl == std::string_view::npos) return;
    WriteHeld(true);
    text.remove_prefix(nl + 1);
  }
}

void StreamEcho::WriteHeld(bool endsLine) {
  int severity = LineSeverity(held_);
  if (severity == kSyslogInfo && heldDebug_) severity = kSyslogDebug;
  if (endsLine) heldDebug_ = false;
  char prefix[8];
  std::snprintf(prefix, sizeof prefix, "<%d>", severity);
  held_.insert(0, prefix);
  held_ += '\n';  // a piece of a longer line is a line of the journal's too
  std::fwrite(held_.data(), 1, held_.size(), stream_);
  std::fflush(stream_);
  held_.clear();
}
