// Syslog severities of the server's log lines, for a journal that reads
// standard output (systemd's journald takes a leading "<N>" as the line's
// priority, so that `journalctl -p err` finds the errors):
//   <3> error     a line that says "Error" ("Error: ...", "NODE1: Error: ...",
//                 "doc#123: Error 3260 : ..."), and the IPC library's error
//                 reports ("IpcAssert: file: ..., ErrCode: ...")
//   <4> warning   a line that says "Warning: ..."
//   <6> info      every other line
//   <7> debug     a line of a display switch (DebugLines.h) that is neither
//                 an error nor a warning
// A fold's summary ("<line> (repeated N more times in 10 s)") begins with
// its line and so has its severity.
#pragma once

#include <string_view>

inline constexpr int kSyslogError = 3;
inline constexpr int kSyslogWarning = 4;
inline constexpr int kSyslogInfo = 6;
inline constexpr int kSyslogDebug = 7;

// The severity of one line (without its newline), a leading "HH:MM:SS "
// time stamp passed over.
int LineSeverity(std::string_view line);

// True when `journalStream` (JOURNAL_STREAM: "<device>:<inode>") names the
// file open on the descriptor: its lines then reach the journal.
bool IsJournalStream(int fd, const char* journalStream);
