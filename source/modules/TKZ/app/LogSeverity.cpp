/*
 * Gives a log line its syslog severity from what its text says, after any "HH:MM:SS " prefix, and
 * tells whether a descriptor is the stream that JOURNAL_STREAM names by comparing the device and
 * inode that fstat reports.
 */
#include "LogSeverity.h"

#include <sys/stat.h>

#include <cstdio>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view WithoutTimeStamp(std::string_view line) {
  // Exactly two digits per field and a trailing space: "1:02:03 " is left in place.
  if (line.size() >= 9 && IsDigit(line[0]) && IsDigit(line[1]) && line[2] == ':' &&
      IsDigit(line[3]) && IsDigit(line[4]) && line[5] == ':' && IsDigit(line[6]) &&
      IsDigit(line[7]) && line[8] == ' ')
    line.remove_prefix(9);
  return line;
}

}  // namespace

int LineSeverity(std::string_view line) {
  line = WithoutTimeStamp(line);
  // Errors are checked before warnings, so a line saying both is an error.
  if (line.starts_with("Error") || line.starts_with("IpcAssert:") ||
      line.find("Error:") != std::string_view::npos ||
      line.find(": Error ") != std::string_view::npos)
    return kSyslogError;
  if (line.starts_with("Warning") || line.find("Warning:") != std::string_view::npos)
    return kSyslogWarning;
  return kSyslogInfo;
}

bool IsJournalStream(int fd, const char* journalStream) {
  if (journalStream == nullptr || *journalStream == '\0') return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  // The trailing %c makes any extra text count as a third field: "12:34x" and "1:2:3" give 3, and
  // "12" gives 1, all false.
  if (std::sscanf(journalStream, "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  struct stat st {};
  // A closed or invalid descriptor such as -1 fails here and gives false.
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev &&
         static_cast<unsigned long long>(st.st_ino) == ino;
}
