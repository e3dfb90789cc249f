/*
 * Answers a lone --help or --version argument with text instead of serving a site. AskedForInfo
 * sorts the arguments into an InfoRequest, and UsageText or VersionText gives the text to print.
 * The version joins the build's DROVANA_VERSION macro with kVersionText and kBuildDate from
 * BuildStamp.h.
 */
#include "ProgramInfo.h"

#include <cstring>

#include "BuildStamp.h"

#ifndef DROVANA_VERSION
// Used when the build defines no version, so VersionText still compiles and prints "TKZ_App
// unknown (...)".
#define DROVANA_VERSION "unknown"
#endif

InfoRequest AskedForInfo(int argc, const char* const* argv) {
  // Only exactly one argument can ask, so "TKZ_App site --help" gives kNone. The null check keeps
  // strcmp off a missing argument.
  if (argc != 2 || argv[1] == nullptr) return InfoRequest::kNone;
  // The match is exact: "-h" or "--helpme" gives kNone and is taken as a directory name.
  if (std::strcmp(argv[1], "--help") == 0) return InfoRequest::kHelp;
  if (std::strcmp(argv[1], "--version") == 0) return InfoRequest::kVersion;
  return InfoRequest::kNone;
}

std::string UsageText() {
  // Adjacent literals join at compile time into one string. The "./--help" advice works because
  // AskedForInfo compares the whole argument, so "./--help" never matches.
  return "Usage: TKZ_App <database subdirectory> [<database name>]\n"
         "       TKZ_App --help | --version\n"
         "\n"
         "The communications server of the Drovana Communications System. It changes\n"
         "into the database subdirectory and serves drovana.mdb and drovana.mdw there,\n"
         "or <name>.mdb and <name>.mdw (cut at the first '.'; the Calvera titles) when\n"
         "a name is given. A site whose database is on a PostgreSQL server holds\n"
         "<name>.pg, the database's connection string, in place of <name>.mdb.\n"
         "A directory called --help or --version is given as ./--help.\n"
         "\n"
         "Options:\n"
         "  --help       print this text and exit\n"
         "  --version    print the version of this build and exit\n"
         "\n"
         "Environment:\n"
         "  DROVANA_HEADLESS=1            no window: log lines on standard output,\n"
         "                                messages on standard error\n"
         "  DROVANA_NET_ADDR=A.B.C.D      this PC's own IPv4 address\n"
         "  DROVANA_NET_BIND_OWN=1        bind the port-2510 socket to that address\n"
         "  DROVANA_NET_BCAST_TO=A,B,...  send broadcasts as copies to these addresses\n"
         "  DROVANA_COM1..DROVANA_COM3    the device of each COM port, or none\n"
         "  DROVANA_LOG_MAX_SIZE=N[K|M|G] size limit of each day log (default 64M)\n"
         "  XDG_CONFIG_HOME, HOME         where the settings file lives\n"
         "  TZ, LC_ALL, LC_TIME, LANG     local time and dates of the log\n"
         "  PGPASSFILE, PGSSLMODE, ...    libpq's own, for a site on PostgreSQL\n"
         "  NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID\n"
         "                                set by systemd: readiness, stopping and the\n"
         "                                watchdog are told to it\n"
         "  JOURNAL_STREAM                set by systemd: lines on standard output carry\n"
         "                                syslog severities (<3> errors, <4> warnings,\n"
         "                                <7> the display switches' debug lines)\n"
         "\n"
         "Signals: SIGTERM, SIGINT and SIGQUIT stop the server in order (a second one\n"
         "stops communications at once); SIGHUP reopens the day log.\n"
         "\n"
         "Exit status: 0 after an ordered stop (and after --help or --version); 1 when\n"
         "start-up fails or the stop was forced.\n";
}

std::string VersionText() {
  // The std::string first operand makes every later + a string append rather than pointer
  // arithmetic on literals. Without a build version the first line reads "TKZ_App unknown (Drovana
  // Communications System)".
  return std::string("TKZ_App ") + DROVANA_VERSION +
         " (Drovana Communications System)\n"
         "Drovana Communications Server, " +
         kVersionText + ", Built on: " + kBuildDate + "\n";
}
