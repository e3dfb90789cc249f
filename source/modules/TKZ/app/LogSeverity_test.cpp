/*
 * Checks the text rules of LineSeverity against a table, the journal check of IsJournalStream
 * against a temporary file's own device and inode, and how StreamEcho and StreamMessageBox put
 * "<N>" before each line. Output goes to tmpfile streams and is read back from their start. The
 * echo is destroyed before its file is read back, because it writes its unfinished line only then.
 */
#include "LogSeverity.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "LogBuffer.h"
#include "MessageBox.h"

namespace {

// Each row pairs a line with its expected severity, including a time-stamped line, a summary line
// and the empty line.
TEST(LogSeverity, ErrorsAndWarningsAreKnownByWhatTheLineSays) {
  struct Case {
    const char* line;
    int severity;
  } cases[] = {
      {"Error: Unable to open \"drovana.mdb\".", kSyslogError},
      {"10:22:59 Error: 3 log lines were not written to \"Thursday.log\" (File too large).", kSyslogError},
      {"NODE1: Error: Timeout waiting for response on port 2.", kSyslogError},
      {"doc#1234: Error 3260 : database is locked", kSyslogError},
      {"DBExceptionDiag Error: Doc#12: 3022:Duplicate key", kSyslogError},
      {"Error: x (repeated 12 more times in 10 s)", kSyslogError},
      {"10:22:59 IpcAssert: file: ipcnet, line: 341, ErrCode: 36, Svr: 1, hTargetSvr: 1, from 10.0.0.9:2510",
       kSyslogError},
      {"Warning: The day log \"Friday.log\" was deleted or moved away while it was open; it is made again.",
       kSyslogWarning},
      {"10:22:59 Warning: x", kSyslogWarning},
      {"Initializing IPC", kSyslogInfo},
      {"-- Thu Feb  5 10:22:59 2004, TKZ compiled Feb  5 2004 10:22:59 -- ", kSyslogInfo},
      {"Rack 5 is up, requesting version information.", kSyslogInfo},
      {"", kSyslogInfo},
  };
  // The line is streamed as the failure message, so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(LineSeverity(c.line), c.severity) << c.line;
}

TEST(LogSeverity, OnlyTheStreamJournalStreamNamesIsTheJournals) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  struct stat st {};
  ASSERT_EQ(::fstat(fileno(f), &st), 0);
  // The file's own "<device>:<inode>" is the one value that must match.
  const std::string mine = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  EXPECT_TRUE(IsJournalStream(fileno(f), mine.c_str()));
  // Same device with the next inode must not match.
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  const std::string trailing = mine + "x";
  for (const char* bad : {other.c_str(), "", "12", "1:2:3", "x:y", trailing.c_str()})
    EXPECT_FALSE(IsJournalStream(fileno(f), bad)) << bad;
  EXPECT_FALSE(IsJournalStream(fileno(f), nullptr));
  // A valid value with an invalid descriptor fails through fstat.
  EXPECT_FALSE(IsJournalStream(-1, mine.c_str()));
  std::fclose(f);
}

// Flushes the writes and reads the whole file from the start, leaving the position at its end.
std::string ReadBack(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  return text;
}

// For the journal each line goes out whole behind its severity, however it
// was written; a line past the bound goes in pieces; plain, the text is
// passed on as it comes.
TEST(LogSeverity, TheEchoToTheJournalPutsEachLineBehindItsSeverity) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    StreamEcho echo(f, true);
    // The time stamp and "Initializing" are held until a newline ends their line, so the first
    // read back shows only the finished error line.
    echo.OnText("10:22:59 ");
    echo.OnText("Error: one\nInitializing");
    EXPECT_EQ(ReadBack(f), "<3>10:22:59 Error: one\n");
    // On an update stream, reading must be followed by a positioning call before writing, hence
    // the seek back to the end.
    std::fseek(f, 0, SEEK_END);
    echo.OnText(" IPC\nWarning: two\n");
    // A line longer than kMaxHeldLine is expected in two pieces: kMaxHeldLine 'x's, then the
    // remaining five, each with its own "<6>".
    echo.OnText(std::string(StreamEcho::kMaxHeldLine + 5, 'x') + "\n");
    // An unfinished line is expected to come out when the echo is destroyed, given "<6>" and a
    // newline.
    echo.OnText("unfinished");
  }
  const std::string longPiece(StreamEcho::kMaxHeldLine, 'x');
  EXPECT_EQ(ReadBack(f), "<3>10:22:59 Error: one\n<6>Initializing IPC\n<4>Warning: two\n<6>" + longPiece +
                             "\n<6>xxxxx\n<6>unfinished\n");
  std::fclose(f);

  f = std::tmpfile();
  {
    // Without severities the text is expected byte for byte, a missing final newline included.
    StreamEcho plain(f);
    plain.OnText("Error: one\nhalf");
  }
  EXPECT_EQ(ReadBack(f), "Error: one\nhalf");
  std::fclose(f);
}

// Each line of a multi-line message gets the icon's severity, so the usage line is "<3>" too.
TEST(LogSeverity, AMessageBoxToTheJournalPutsEachLineBehindTheIconsSeverity) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  StreamMessageBox box(f, true);
  box.Show("Error: Database subdirectory not specified.\n  Usage: TKZ_App <Database subdirectory>\n",
           MessageBoxPort::Icon::kStop);
  box.Show("Warning: w", MessageBoxPort::Icon::kWarning);
  box.Show("note", MessageBoxPort::Icon::kInformation);
  EXPECT_EQ(ReadBack(f),
            "<3>Error: Database subdirectory not specified.\n<3>  Usage: TKZ_App <Database subdirectory>\n"
            "<4>Warning: w\n<6>note\n");
  std::fclose(f);
}

}  // namespace
