#include "LogBuffer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "DebugLines.h"
#include "FileSizeLimit.h"

#include "LogSink.h"
#include "TestSupport.h"
#include "platform/time/fake_clock.h"

namespace {

// Thursday 5 February 2004, 10:22:59.
class LogBufferTest : public ::testing::Test {
 protected:
  LogBufferTest() : clock_(2004, 2, 5, 10, 22, 59), log_(clock_, dir_.path()) {
    g_bTimeStampLog = false;
    g_bDiskLogActive = false;
    log_.AddObserver(&seen_);
  }
  std::string Day(int weekday) const { return ReadFile(log_.DayFilePath(weekday)); }

  FlagGuard flags_;
  TempDir dir_;
  platform::time::FakeClock clock_;
  LogBuffer log_;
  RecordingObserver seen_;
};

constexpr int kThursday = 4, kFriday = 5;

TEST_F(LogBufferTest, KeepsTheNewest400LinesPlusTheLineInProgress) {
  for (int i = 1; i <= 401; ++i) log_.WriteLog("line " + std::to_string(i) + "\n", true);
  log_.WriteLog("partial", true);
  EXPECT_EQ(log_.LineCount(), 400);
  ASSERT_EQ(log_.Lines().size(), 400u);
  EXPECT_EQ(log_.Lines().front(), "line 2");
  EXPECT_EQ(log_.Lines().back(), "line 401");
  EXPECT_EQ(log_.CurrentLine(), "partial");
  EXPECT_EQ(seen_.removed(), 1);
}

TEST_F(LogBufferTest, HourlyBannersCountAgainstTheCap) {
  g_bTimeStampLog = true;
  // Ten minutes a line: a banner every six lines, for a long time.
  for (int i = 0; i < 3000; ++i) {
    log_.WriteLog("tick\n", true);
    clock_.AdvanceSeconds(600);
  }
  EXPECT_EQ(log_.LineCount(), 400);
  EXPECT_EQ(log_.Lines().size(), 400u);
  int banners = 0;
  for (const std::string& l : log_.Lines()) banners += l.rfind("-- ", 0) == 0;
  // Every hour is a banner and six lines.
  EXPECT_NEAR(banners, 400 / 7, 1);
}

TEST_F(LogBufferTest, TextWithoutNewlineContinuesTheLineWithoutANewStamp) {
  g_bTimeStampLog = true;
  log_.WriteLog("first\n", true);
  log_.WriteLog("Sending", true);
  clock_.AdvanceSeconds(5);
  log_.WriteLog(" ... ", true);
  log_.WriteLog("done\nnext\n", true);
  ASSERT_EQ(log_.Lines().size(), 4u);  // banner, first, the continued line, next
  EXPECT_EQ(log_.Lines()[1], "10:22:59 first");
  EXPECT_EQ(log_.Lines()[2], "10:22:59 Sending ... done");
  EXPECT_EQ(log_.Lines()[3], "10:23:04 next");
}

TEST_F(LogBufferTest, OneBannerPerNewHourWithStampsAndNoneWithout) {
  g_bTimeStampLog = true;
  log_.WriteLog("a\n", true);
  clock_.AdvanceSeconds(30);
  log_.WriteLog("b\n", true);
  clock_.SetLocal(2004, 2, 5, 11, 0, 0);
  log_.WriteLog("c\n", true);
  g_bTimeStampLog = false;
  clock_.SetLocal(2004, 2, 5, 12, 0, 1);
  log_.WriteLog("d\n", true);
  EXPECT_EQ(seen_.text(),
            "-- Thu Feb  5 10:22:59 2004, TKZ compiled Feb  5 2004 10:22:59 -- \n"
            "10:22:59 a\n"
            "10:23:29 b\n"
            "-- Thu Feb  5 11:00:00 2004, TKZ compiled Feb  5 2004 10:22:59 -- \n"
            "11:00:00 c\n"
            "d\n");
}

TEST_F(LogBufferTest, DayFilesAcrossMidnightCloseTheOldAndStartTheNewAfresh) {
  WriteFile(log_.DayFilePath(kFriday), "last week's Friday\n");
  g_bTimeStampLog = true;
  g_bDiskLogActive = true;
  clock_.SetLocal(2004, 2, 5, 23, 59, 58);
  log_.WriteLog("before midnight\n", true);
  EXPECT_TRUE(log_.DayFileOpen());
  clock_.AdvanceSeconds(4);
  log_.WriteLog("after midnight\n", true);
  EXPECT_EQ(Day(kThursday),
            "-- Thu Feb  5 23:59:58 2004, TKZ compiled Feb  5 2004 10:22:59 --\x20\n"
            "23:59:58 before midnight\n");
  EXPECT_EQ(Day(kFriday),
            "-- Fri Feb  6 00:00:02 2004, TKZ compiled Feb  5 2004 10:22:59 --\x20\n"
            "00:00:02 after midnight\n");
}

TEST_F(LogBufferTest, RestartOnTheSameWeekdayAppendsToItsFile) {
  WriteFile(log_.DayFilePath(kThursday), "earlier today\n");
  g_bDiskLogActive = true;
  log_.WriteLog("restarted\n", true);
  EXPECT_EQ(Day(kThursday), "earlier today\nrestarted\n");
}

// Sets a file's modification time, in seconds since the epoch.
void SetModified(const std::filesystem::path& p, long long unixSeconds) {
  const timespec times[2] = {{static_cast<time_t>(unixSeconds), 0}, {static_cast<time_t>(unixSeconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

// A weekday's file last written before today's midnight holds an earlier
// week (the server was stopped at midnight, say, and restarts every night):
// it is started afresh when the server opens it; one written since
// midnight is today's and is appended to.
TEST_F(LogBufferTest, AWeekdaysFileFromAnEarlierWeekIsStartedAfreshWhenOpened) {
  clock_.SetLocal(2004, 2, 5, 0, 30, 0);  // Thursday 00:30
  const long long midnight = static_cast<long long>(clock_.Now()) - 30 * 60;
  struct Case {
    const char* what;
    long long modified;
    bool kept;
  } cases[] = {
      {"a week ago", midnight - 7 * 86400 + 3600, false},
      {"a second before midnight", midnight - 1, false},
      {"at midnight", midnight, true},
      {"since midnight", midnight + 60, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogBuffer log(clock_, dir_.path());
    WriteFile(log.DayFilePath(kThursday), "earlier\n");
    SetModified(log.DayFilePath(kThursday), c.modified);
    g_bDiskLogActive = true;
    log.WriteLog("started\n", true);
    EXPECT_EQ(Day(kThursday), std::string(c.kept ? "earlier\n" : "") + "started\n");
    g_bDiskLogActive = false;
  }
}

// A day file stops taking lines at its size limit: the line that would pass
// it is left out, with every line after it, and one warning says so at
// once (in the file as well); the next day's file takes lines again and the
// count of lines left out follows its first line.  At the stop the count is
// said even when no file took a line since.
TEST_F(LogBufferTest, ADayFileStopsAtItsSizeLimitAndTheLinesLeftOutAreCounted) {
  const std::string day = log_.DayFilePath(kThursday).string();
  const std::string warning = "Warning: The day log \"" + day +
                              "\" has reached its size limit of 1 KiB; the lines after this one are left out of "
                              "it (how many is said when a day log takes lines again, or at the stop).\n";
  // Lines of 100 bytes, each its own (a repeated line would be folded).
  auto line = [](int i) { return std::string(96, 'x') + std::to_string(100 + i) + "\n"; };
  log_.SetDayFileLimit(1024);
  g_bDiskLogActive = true;
  for (int i = 0; i < 12; ++i) log_.WriteLog(line(i), true);  // 10 fit
  EXPECT_EQ(Day(kThursday).size(), 1000 + warning.size());
  EXPECT_EQ(Day(kThursday).substr(1000), warning);
  EXPECT_EQ(log_.DayLinesLost(), 2u);
  log_.WriteLog("half ", true);  // a line begun past the limit is left out whole
  log_.WriteLog("a line\n", true);
  EXPECT_EQ(log_.DayLinesLost(), 3u);
  EXPECT_EQ(Day(kThursday).size(), 1000 + warning.size());
  // In the window the warning follows the first line left out.
  EXPECT_NE(seen_.text().find(line(10) + warning + line(11) + "half a line\n"), std::string::npos);

  clock_.SetLocal(2004, 2, 6, 0, 0, 1);
  log_.WriteLog("Friday\n", true);
  const std::string report =
      "Error: 3 log lines were not written to \"" + day + "\" (it reached its size limit of 1 KiB).\n";
  EXPECT_EQ(Day(kFriday), "Friday\n" + report);
  EXPECT_EQ(log_.DayLinesLost(), 0u);

  // Filled again on Friday; the stop says the count, which the file cannot take.
  for (int i = 0; i < 12; ++i) log_.WriteLog(line(i), true);
  const std::uint64_t lost = log_.DayLinesLost();
  EXPECT_GT(lost, 0u);
  seen_ = RecordingObserver();
  log_.SayLostDayLines();
  const std::string friday = log_.DayFilePath(kFriday).string();
  EXPECT_EQ(seen_.text(), "Error: " + std::to_string(lost) + " log lines were not written to \"" + friday +
                              "\" (it reached its size limit of 1 KiB).\n");
  log_.SetDayFileLimit(0);
  log_.WriteLog("no limit\n", true);
  EXPECT_NE(Day(kFriday).find("no limit\n"), std::string::npos);
}

// The size limit's exact edge: a line that ends at the limit is written, one
// that would pass it by a byte is left out; a line begun within the limit
// is finished across it; a limit of 1 is a limit and 0 is none.
TEST_F(LogBufferTest, ALineEndingAtTheLimitIsWrittenAndOneAByteOverIsLeftOut) {
  struct Case {
    std::uint64_t limit;
    std::vector<const char*> writes;
    const char* file;  // what the day file holds before any warning
    std::uint64_t lost;
  } cases[] = {
      {10, {"12345\n", "123\n"}, "12345\n123\n", 0},          // 6 + 4: at the limit
      {10, {"12345\n", "1234\n"}, "12345\n", 1},              // 6 + 5: one byte over
      {10, {"12345", "678901234\n", "x\n"}, "12345678901234\n", 1},  // begun within it
      {1, {"a\n"}, "", 1},
      {0, {"a line of no limit\n"}, "a line of no limit\n", 0},
  };
  g_bDiskLogActive = true;
  for (const Case& c : cases) {
    TempDir dir;
    LogBuffer log(clock_, dir.path());
    log.SetDayFileLimit(c.limit);
    for (const char* w : c.writes) log.WriteLog(w, true);
    const std::string day = ReadFile(log.DayFilePath(kThursday));
    const std::string rest = day.substr(std::min(day.size(), std::strlen(c.file)));
    EXPECT_EQ(day.substr(0, std::strlen(c.file)), c.file) << "limit " << c.limit;
    EXPECT_TRUE(rest.empty() || rest.rfind("Warning: The day log", 0) == 0) << "limit " << c.limit << ": " << day;
    EXPECT_EQ(log.DayLinesLost(), c.lost) << "limit " << c.limit << ": " << day;
  }
}

// Someone else cutting the file (logrotate's copytruncate) makes room again
// once the tick has looked at it.
TEST_F(LogBufferTest, ADayFileCutByAnotherProgramTakesLinesAgainAfterTheTick) {
  log_.SetDayFileLimit(300);
  g_bDiskLogActive = true;
  log_.WriteLog(std::string(299, 'x') + "\n", true);
  log_.WriteLog("lost\n", true);
  ASSERT_EQ(::truncate(log_.DayFilePath(kThursday).c_str(), 0), 0);
  log_.OnTimer();
  log_.WriteLog("kept\n", true);
  EXPECT_EQ(Day(kThursday).rfind("kept\nError: ", 0), 0u) << Day(kThursday);
}

// A day file deleted or moved away while it is open is noticed by the
// one-second tick and made again by its name, with a line saying so; a
// hang-up (ReopenDayFile) reopens it at once without a line.
TEST_F(LogBufferTest, ADayFileDeletedOrMovedAwayIsMadeAgainByTheTick) {
  const std::filesystem::path path = log_.DayFilePath(kThursday);
  const std::string said =
      "Warning: The day log \"" + path.string() + "\" was deleted or moved away while it was open; it is made again.\n";
  g_bDiskLogActive = true;
  log_.WriteLog("one\n", true);
  std::filesystem::remove(path);
  log_.OnTimer();
  EXPECT_EQ(Day(kThursday), said);
  log_.WriteLog("two\n", true);
  EXPECT_EQ(Day(kThursday), said + "two\n");

  std::filesystem::rename(path, dir_.path() / "Thursday.log.1");
  log_.OnTimer();
  log_.WriteLog("three\n", true);
  EXPECT_EQ(Day(kThursday), said + "three\n");
  EXPECT_EQ(ReadFile(dir_.path() / "Thursday.log.1"), said + "two\n");
  log_.OnTimer();  // the file is its name's again: nothing more is said
  EXPECT_EQ(Day(kThursday), said + "three\n");

  std::filesystem::rename(path, dir_.path() / "Thursday.log.2");
  log_.ReopenDayFile();
  log_.WriteLog("four\n", true);
  EXPECT_EQ(Day(kThursday), "four\n");
  EXPECT_EQ(ReadFile(dir_.path() / "Thursday.log.2"), said + "three\n");

  // Without disk logging nothing is made.
  log_.ApplyLogToDisk(false);
  std::filesystem::remove(path);
  log_.OnTimer();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(LogBufferTest, DiskLogOffAndOnAgainSameDayAppendsWithoutDeleting) {
  g_bDiskLogActive = true;
  log_.WriteLog("one\n", true);
  log_.ApplyLogToDisk(false);
  EXPECT_FALSE(log_.DayFileOpen());
  log_.WriteLog("window only\n", true);
  log_.ApplyLogToDisk(true);
  log_.WriteLog("two\n", true);
  EXPECT_EQ(Day(kThursday), "one\ntwo\n");
  EXPECT_EQ(seen_.text(), "one\nwindow only\ntwo\n");
}

TEST_F(LogBufferTest, DayFileHoldsEveryLineAsSoonAsItIsWritten) {
  g_bDiskLogActive = true;
  log_.WriteLog("first\n", true);
  EXPECT_EQ(Day(kThursday), "first\n");  // the file is still open
  log_.WriteLog("half a ", true);
  EXPECT_EQ(Day(kThursday), "first\nhalf a ");
}

// A day file that cannot be taken (whatever stands in its place) is skipped
// without waiting; the lines it lacks are counted and told once a line
// reaches it again.
TEST_F(LogBufferTest, UnopenableDayFileIsSkippedCountedAndRetried) {
  const std::filesystem::path day = log_.DayFilePath(kThursday);
  struct Case {
    const char* name;
    void (*make)(const std::filesystem::path&);
    const char* why;
  } cases[] = {
      {"a folder in the way", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); },
       "Is a directory"},
      {"a FIFO without a reader", [](const std::filesystem::path& p) { ::mkfifo(p.c_str(), 0600); },
       "No such device or address"},
      {"a link to a device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/null", p); },
       "not a regular file"},
  };
  g_bDiskLogActive = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make(day);
    seen_ = RecordingObserver();
    log_.WriteLog(std::string(c.name) + ": lost\n", true);
    log_.WriteLog("also lost\n", true);
    EXPECT_FALSE(log_.DayFileOpen());
    EXPECT_EQ(log_.DayLinesLost(), 2u);
    std::filesystem::remove(day);
    log_.WriteLog("kept\n", true);
    const std::string report = "Error: 2 log lines were not written to \"" + day.string() + "\" (" + c.why + ").\n";
    EXPECT_EQ(Day(kThursday), "kept\n" + report);
    EXPECT_EQ(seen_.text(), std::string(c.name) + ": lost\nalso lost\nkept\n" + report);
    EXPECT_EQ(log_.DayLinesLost(), 0u);
    log_.ApplyLogToDisk(false);
    std::filesystem::remove(day);
    log_.ApplyLogToDisk(true);
  }
}

// A disk that fills up: lines it cannot take are not written in part, they
// are counted; when it has room again, the count follows the first line
// that gets in, and nothing after it is torn.
TEST_F(LogBufferTest, LinesAFullDiskCannotTakeAreCountedAndToldWhenThereIsRoomAgain) {
  g_bDiskLogActive = true;
  log_.WriteLog("before\n", true);
  {
    drovana::test::FileSizeLimit full(7 + 12);  // "before\n" and 12 bytes more
    log_.WriteLog("line one\n", true);           // fits (9)
    log_.WriteLog("line two\n", true);           // cut at 3 bytes: taken back
    log_.WriteLog("half ", true);                // the start of a line
    log_.WriteLog("and its end\n", true);
    EXPECT_EQ(log_.DayLinesLost(), 2u);
  }
  log_.WriteLog("after\n", true);
  const std::string report = "Error: 2 log lines were not written to \"" +
                             log_.DayFilePath(kThursday).string() + "\" (File too large).\n";
  EXPECT_EQ(Day(kThursday), "before\nline one\nafter\n" + report);
  EXPECT_EQ(seen_.text(), "before\nline one\nline two\nhalf and its end\nafter\n" + report);
}

// The first few of a flood reach the window, the observers (standard
// output) and the day file at once; the rest only as one count per
// interval, also when the flood has stopped before the interval ends.
TEST_F(LogBufferTest, AFloodOfIdenticalLinesIsFoldedInTheWindowTheObserversAndTheDayFileAlike) {
  g_bDiskLogActive = true;
  g_bTimeStampLog = true;
  const std::string bad = "Error: bad datagram from 127.0.0.9.";
  for (int i = 0; i < 10000; ++i) {
    log_.WriteLog(bad + "\n", true);
    if (i == 5000) log_.WriteLog("other\n", true);
  }
  clock_.AdvanceMs(LogRepeats::kIntervalMs - 1);
  log_.OnTimer();
  const std::string first = "10:22:59 " + bad + "\n";
  const std::string banner = log_.Lines().front() + "\n";
  const std::string written = banner + first + first + first + "10:22:59 other\n";
  EXPECT_EQ(seen_.text(), written);
  EXPECT_EQ(Day(kThursday), written);
  clock_.AdvanceMs(1);
  log_.OnTimer();
  const std::string summary =
      "10:23:09 " + bad + " (the line of 10:22:59, repeated 9997 more times in 10 s)\n";
  EXPECT_EQ(seen_.text(), written + summary);
  EXPECT_EQ(Day(kThursday), written + summary);
  EXPECT_EQ(log_.Lines().back() + "\n", summary);
  // A quiet interval ends the flood: the line is a first again.
  clock_.AdvanceMs(LogRepeats::kIntervalMs);
  log_.OnTimer();
  log_.WriteLog(bad + "\n", true);
  EXPECT_EQ(Day(kThursday), written + summary + "10:23:19 " + bad + "\n");
}

// Another thread's flood waits in the queue as one line and its count, and
// is folded when it is drained; the order of what was queued is kept.
TEST_F(LogBufferTest, AFloodQueuedByAnotherThreadWaitsAsOneLineAndIsFoldedWhenDrained) {
  std::thread comm([this] {
    log_.Queue("start\n");
    for (int i = 0; i < 100000; ++i) log_.Queue("node 3: bad event\n");
    log_.Queue("half ");
    log_.Queue("half ");
    log_.Queue("end\n");
    log_.Queue("node 3: bad event\n");
  });
  comm.join();
  EXPECT_EQ(log_.QueuedCount(), 6u);
  log_.OnDrainQueue();
  log_.FlushRepeats();
  EXPECT_EQ(seen_.text(),
            "start\nnode 3: bad event\nhalf half end\n"
            "node 3: bad event (repeated 100000 more times in 1 s)\n");
}

// Blank lines and pieces of lines are never folded: a report's layout stays.
TEST_F(LogBufferTest, BlankLinesAndLinesWrittenInPiecesAreNotFolded) {
  for (int i = 0; i < 5; ++i) log_.WriteLog("\n", true);
  for (int i = 0; i < 5; ++i) {
    log_.WriteLog("rack ", true);
    log_.WriteLog("up\n", true);
  }
  log_.FlushRepeats();
  EXPECT_EQ(seen_.text(), "\n\n\n\n\nrack up\nrack up\nrack up\nrack up\nrack up\n");
}

TEST_F(LogBufferTest, ClearEmptiesTheWindowAndCopyAllGivesItsText) {
  log_.WriteLog("a\nb\nhalf", true);
  EXPECT_EQ(log_.CopyAllText(), "a\nb\nhalf");
  log_.Clear();
  EXPECT_EQ(log_.CopyAllText(), "");
  EXPECT_EQ(log_.LineCount(), 0);
  EXPECT_EQ(seen_.cleared(), 1);
  log_.WriteLog(" rest\nc\n", true);
  EXPECT_EQ(log_.CopyAllText(), " rest\nc\n");
}

TEST_F(LogBufferTest, QueuedLinesComeBeforeTheNextDirectLine) {
  int posts = 0;
  log_.SetDrainPoster([&] { return ++posts, true; });
  log_.Queue("q1\n");
  log_.Queue("q2\n");
  EXPECT_EQ(posts, 1);  // one request while the queue is not empty
  log_.WriteLog("direct\n", true);
  EXPECT_EQ(seen_.text(), "q1\nq2\ndirect\n");
  log_.OnDrainQueue();  // the posted drain finds nothing left
  EXPECT_EQ(seen_.text(), "q1\nq2\ndirect\n");
  log_.Queue("q3\n");
  EXPECT_EQ(posts, 2);
}

TEST_F(LogBufferTest, LineQueuedBeforeTheWindowExistsIsShownByTheNextQueuedLine) {
  log_.Queue("early\n");  // no way to ask for a drain yet
  int posts = 0;
  log_.SetDrainPoster([&] { return ++posts, true; });
  log_.Queue("later\n");
  EXPECT_EQ(posts, 1);
  log_.OnDrainQueue();
  EXPECT_EQ(seen_.text(), "early\nlater\n");
}

TEST_F(LogBufferTest, FailedDrainRequestIsRepeatedByTheNextQueuedLine) {
  bool deliver = false;
  int posts = 0;
  log_.SetDrainPoster([&] { return ++posts, deliver; });
  log_.Queue("a\n");
  deliver = true;
  log_.Queue("b\n");
  EXPECT_EQ(posts, 2);
  log_.Queue("c\n");
  EXPECT_EQ(posts, 2);
  log_.OnDrainQueue();
  EXPECT_EQ(seen_.text(), "a\nb\nc\n");
}

TEST_F(LogBufferTest, LogPrintfCutsLongLinesButKeepsTheirEnd) {
  const std::string big(3000, 'x');
  LogPrintf("%s\n", big.c_str());
  LogPrintf("%s", big.c_str());
  ASSERT_EQ(log_.Lines().size(), 1u);
  EXPECT_EQ(log_.Lines()[0].size(), kLogLineMax - 2);
  EXPECT_EQ(log_.CurrentLine().size(), kLogLineMax - 1);
}

// A display switch's lines reach the journal at the debug priority <7>,
// also when another thread logs them, and so does the summary of a flood of
// them; an error among them keeps its own priority, and the lines around
// them stay info.
TEST_F(LogBufferTest, ADisplaySwitchsLinesReachTheJournalAtTheDebugPriority) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    StreamEcho journal(f, true);
    log_.AddObserver(&journal);
    const std::atomic<bool> on{true}, off{false};
    LogPrintf("plain\n");
    if (const DebugLines debug{on}; debug) {
      LogPrintf("a debug ");
      LogPrintf("line\n");
      LogPrintf("Error: in a debug block\n");
    }
    if (const DebugLines debug{off}; debug) LogPrintf("never\n");
    LogPrintf("after\n");
    std::thread([&] {
      if (const DebugLines debug{on}; debug) LogPrintfQueued("queued debug\n");
      LogPrintfQueued("queued plain\n");
    }).join();
    log_.OnDrainQueue();
    // A flood's summary is of the kind of the line it counts.
    for (int i = 0; i < 5; ++i) {
      if (const DebugLines debug{on}; debug) LogPrintf("debug flood\n");
      LogPrintf("plain flood\n");
    }
    clock_.AdvanceMs(LogRepeats::kIntervalMs);
    log_.OnTimer();
    log_.RemoveObserver(&journal);
  }
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[512];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  std::string floods;
  for (std::uint64_t i = 0; i < LogRepeats::kBurst; ++i) floods += "<7>debug flood\n<6>plain flood\n";
  const std::string more = std::to_string(5 - LogRepeats::kBurst);
  EXPECT_EQ(text, "<6>plain\n<7>a debug line\n<3>Error: in a debug block\n<6>after\n<7>queued debug\n<6>queued plain\n" +
                      floods + "<7>debug flood (repeated " + more + " more times in 10 s)\n<6>plain flood (repeated " +
                      more + " more times in 10 s)\n");
}

TEST_F(LogBufferTest, NothingIsLoggedOnceTheViewIsGone) {
  {
    platform::time::FakeClock clock;
    LogBuffer other(clock);
    EXPECT_EQ(g_pLogView.load(), &other);
  }
  EXPECT_EQ(g_pLogView.load(), nullptr);
  LogPrintf("dropped\n");
  LogPrintfQueued("dropped\n");
  EXPECT_EQ(seen_.text(), "");
  // Switching disk logging before a view exists still sets the flag.
  SetLogToDisk(true);
  EXPECT_TRUE(g_bDiskLogActive.load());
}

}  // namespace
