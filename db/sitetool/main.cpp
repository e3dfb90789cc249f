// drovana-site: creates a new site directory for the communications server,
// writes requests for the server and shows the plant's status.
//   drovana-site DIR --operator OPERATOR [--password PASSWORD] [--name NAME] [--seed FILE]
//                [--pg CONNINFO]
//   drovana-site request DIR TYPE [--subtype N] [--zone N] [--param N=V ...]
//                [--wait SECONDS] [--name NAME]
//   drovana-site status DIR [--name NAME]
//   drovana-site operator add|remove|passwd DIR OPERATOR [--name NAME]
//   drovana-site upgrade --pg CONNINFO [--name NAME]
//   drovana-site --help | --version
// Without --password the password is read from the terminal without echo
// (asked twice), or as one line from standard input when that is not a
// terminal.  An existing site is never overwritten.
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "conninfo.h"
#include "drovana_db/schema.h"
#include "operator_command.h"
#include "pgsite.h"
#include "request.h"
#include "serverlock.h"
#include "site.h"
#include "status.h"

namespace {

#ifndef DROVANA_VERSION
// Used when the build gives no version, so --version still prints a line.
#define DROVANA_VERSION "unknown"
#endif

// The usage of every command: on standard output when asked for (--help),
// on standard error after a bad argument.
void Usage(std::ostream& out = std::cerr) {
  out << "usage: drovana-site DIR --operator OPERATOR [--password PASSWORD] [--name NAME] [--seed FILE]\n"
               "                    [--pg CONNINFO]\n"
               "  Creates DIR/NAME.mdb (the database) and DIR/NAME.mdw (the workgroup) with the\n"
               "  server's account and the operator OPERATOR in \"Administrators\". NAME defaults\n"
               "  to drovana. Without --password the password is read without echo. --seed applies\n"
               "  the SQL of FILE to the new database in the schema's transaction. --pg makes the\n"
               "  database in the empty PostgreSQL database CONNINFO names (no password in it), with\n"
               "  the roles NAME_server and NAME_client, and DIR/NAME.pg in place of NAME.mdb.\n"
               "usage: drovana-site request DIR TYPE [--subtype N] [--zone N] [--param N=V ...]\n"
               "                    [--wait SECONDS] [--name NAME]\n"
               "  Writes a request for the server (RequestState 0) and prints its RID. With --wait\n"
               "  it waits for the result and prints it: exit 0 succeeded, 1 failed or cancelled,\n"
               "  2 no result in time, 3 bad arguments or database error.\n"
               "usage: drovana-site status DIR [--name NAME]\n"
               "  Says whether a server runs on the site, then prints the nodes' and racks'\n"
               "  status as the server last wrote it.\n"
            << drovana::site::kOperatorUsage
            << "usage: drovana-site upgrade --pg CONNINFO [--name NAME]\n"
               "  Gives the site NAME in the PostgreSQL database CONNINFO names the roles, rights\n"
               "  and rules of this version (run by the database's owner; running it again\n"
               "  changes nothing).\n"
               "usage: drovana-site --help | --version\n";
}

// One line that says what is wrong with the command line, then the usage.
void BadArguments(const std::string& why) {
  std::cerr << "drovana-site: " << why << "\n";
  Usage();
}

bool IsHelp(const std::string& a) { return a == "-h" || a == "--help"; }

// An option's name, or a negative number (a request type or value).
bool LooksLikeOption(const std::string& a) {
  // A dash followed by a digit, as in -5, is a negative number and is treated as a positional
  // argument; a lone "-" is not an option either.
  return a.size() > 1 && a[0] == '-' && !(a[1] >= '0' && a[1] <= '9');
}

// Exit codes of the request and status commands.
constexpr int kExitSucceeded = 0;
constexpr int kExitFailed = 1;
constexpr int kExitTimedOut = 2;
// kExitError covers both bad arguments and database errors, which is the exit 3 that the usage
// text gives.
constexpr int kExitError = 3;

// Parses a whole decimal number within lo to hi; an empty string, trailing text such as "12x",
// overflow (errno ERANGE) or a value out of range gives false and leaves out untouched.
bool ParseLong(const std::string& s, long lo, long hi, long* out) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

std::string HostName() {
  char host[256] = {};
  // Reads at most 255 characters into a zeroed buffer, so the name stays terminated even when
  // gethostname truncates it; an error gives an empty name.
  if (gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

void PrintResult(const drovana::site::RequestResult& r) {
  std::cout << "RID " << r.rid << ": RequestState " << r.state << " ("
            << drovana::site::RequestStateName(r.state) << "): " << r.diagnostic << "\n";
}

// The first positional argument is the site directory and the second the request type, with
// options anywhere. The function writes the row and prints its RID; with --wait it polls until the
// request ends or time runs out, and maps the outcome to an exit code.
int RequestMain(int argc, char** argv) {
  using namespace drovana::site;
  std::string dir, name = "drovana";
  RequestSpec spec;
  bool have_type = false;
  long wait_seconds = -1;
  // Starts at 2, past the program name and the word "request".
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    long v = 0;
    if (IsHelp(a)) {
      Usage(std::cout);
      return kExitSucceeded;
    } else if (a == "--subtype" || a == "--zone") {
      // Both options take any 32-bit value; the ternary picks which field of spec receives it.
      if (!has_value || !ParseLong(argv[++i], INT32_MIN, INT32_MAX, &v)) {
        BadArguments(a + " needs a whole number from -2147483648 to 2147483647.");
        return kExitError;
      }
      (a == "--subtype" ? spec.subtype : spec.zone) = static_cast<int32_t>(v);
    } else if (a == "--wait") {
      if (!has_value || !ParseLong(argv[++i], 0, 86400, &wait_seconds)) {
        BadArguments("--wait needs a number of seconds from 0 to 86400.");
        return kExitError;
      }
    } else if (a == "--name") {
      if (!has_value) {
        BadArguments("--name needs the site's name (the files' stem).");
        return kExitError;
      }
      name = argv[++i];
    } else if (a == "--param") {
      if (!has_value) {
        BadArguments("--param needs N=VALUE.");
        return kExitError;
      }
      try {
        spec.params.push_back(ParseParam(argv[++i]));
      } catch (const SiteError& e) {
        std::cerr << "drovana-site: " << e.what() << "\n";
        return kExitError;
      }
    } else if (LooksLikeOption(a)) {
      BadArguments("unknown option \"" + a + "\".");
      return kExitError;
    } else if (a.empty()) {
      BadArguments("an argument is empty.");
      return kExitError;
    } else if (dir.empty()) {
      dir = a;
    } else if (!have_type) {
      // RequestType is 16-bit, from -32768 to 32767; negative types reach here because
      // LooksLikeOption lets them through.
      if (!ParseLong(a, INT16_MIN, INT16_MAX, &v)) {
        BadArguments("the request TYPE is a whole number from -32768 to 32767 (\"" + a + "\" is not).");
        return kExitError;
      }
      spec.type = static_cast<int16_t>(v);
      have_type = true;
    } else {
      BadArguments("bad argument \"" + a + "\": the site directory and the request type are given already.");
      return kExitError;
    }
  }
  if (dir.empty() || !have_type) {
    BadArguments(dir.empty() ? "request needs a site directory and a request TYPE."
                             : "request needs a request TYPE after the site directory.");
    return kExitError;
  }
  // The row names the PC it came from; an unreadable host name leaves it empty.
  spec.requestPc = HostName();
  try {
    RequestDb db(dir, name);
    const int64_t rid = db.Insert(spec);
    std::cout << "RID " << rid << ": written (RequestType " << spec.type << ", RequestSubType "
              << spec.subtype << ", ZoneID " << spec.zone << ", " << spec.params.size()
              << " parameter(s)).\n";
    // Flushed so that whoever reads the output sees the RID at once, before a wait that may last
    // up to --wait seconds.
    std::cout.flush();
    if (wait_seconds < 0) return kExitSucceeded;
    RequestResult last;
    last.rid = rid;
    const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); };
    // The count passed is wait_seconds * 10 + 1 with a 100 ms pause: --wait 3 gives 31, and 30
    // pauses of 100 ms make up the 3 s.
    switch (WaitForRequest(db, rid, wait_seconds * 10 + 1, pause, &last)) {
      case WaitOutcome::kSucceeded:
        PrintResult(last);
        return kExitSucceeded;
      case WaitOutcome::kFailed:
        PrintResult(last);
        return kExitFailed;
      // The row vanished before it reached a final state; this is reported as an error (exit 3),
      // not as a failed request.
      case WaitOutcome::kGone:
        std::cerr << "drovana-site: request " << rid << " was removed before it ended.\n";
        return kExitError;
      case WaitOutcome::kTimedOut:
        // The last state read is printed with its name, so the caller sees where the request
        // stood.
        std::cout << "RID " << rid << ": no result after " << wait_seconds << " s, RequestState "
                  << last.state << " (" << RequestStateName(last.state) << ").\n";
        return kExitTimedOut;
    }
  } catch (const std::exception& e) {
    std::cerr << "drovana-site: " << e.what() << "\n";
  }
  // Reached after an exception, or after an outcome that the switch does not name.
  return kExitError;
}

// Takes one site directory and --name, then prints the server line followed by the plant's node
// and rack status.
int StatusMain(int argc, char** argv) {
  using namespace drovana::site;
  std::string dir, name = "drovana";
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (IsHelp(a)) {
      Usage(std::cout);
      return kExitSucceeded;
    } else if (a == "--name") {
      if (i + 1 >= argc) {
        BadArguments("--name needs the site's name (the files' stem).");
        return kExitError;
      }
      name = argv[++i];
    } else if (a.empty()) {
      BadArguments("an argument is empty.");
      return kExitError;
    } else if (a[0] == '-') {
      BadArguments("unknown option \"" + a + "\".");
      return kExitError;
    } else if (dir.empty()) {
      dir = a;
    } else {
      BadArguments("bad argument \"" + a + "\": the site directory is given already.");
      return kExitError;
    }
  }
  if (dir.empty()) {
    BadArguments("status needs a site directory.");
    return kExitError;
  }
  try {
    // Opened first, so a site that cannot be opened fails before the server line is printed.
    RequestDb db(dir, name);
    // On a database server the lock is the server's session's, seen from
    // every PC; an SQLite site's is the file beside it.
    const bool onServer = LocateSite(dir, name).backend == SiteBackend::kPostgres;
    std::cout << ServerLine(onServer ? FindServerInDatabase(db.connection()) : FindServer(dir, name)) << "\n";
    PrintPlantStatus(db, std::cout);
    return kExitSucceeded;
  } catch (const std::exception& e) {
    std::cerr << "drovana-site: " << e.what() << "\n";
  }
  return kExitError;
}

void PrintWarning(const std::string& what) { std::cerr << "drovana-site: warning: " << what << "\n"; }

// --pg is required and --name optional; anything else is a bad argument (exit 2). The connection
// string is checked before any database is touched, and a failed upgrade exits 1.
int UpgradeMain(int argc, char** argv) {
  std::string conninfo, name = "drovana";
  bool have_pg = false;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (IsHelp(a)) {
      Usage(std::cout);
      return 0;
    } else if (a == "--pg" || a == "--name") {
      if (i + 1 >= argc) {
        BadArguments(a + " needs a value.");
        return 2;
      }
      (a == "--pg" ? conninfo : name) = argv[++i];
      // Tracked separately so that --pg '' still counts as given and is then refused by Parse as
      // empty.
      have_pg = have_pg || a == "--pg";
    } else {
      BadArguments("bad argument \"" + a + "\": upgrade takes --pg CONNINFO and --name NAME.");
      return 2;
    }
  }
  if (!have_pg) {
    BadArguments("upgrade needs --pg CONNINFO: the database owner's connection to the site's database.");
    return 2;
  }
  try {
    // Validation only: the parsed pairs are dropped, and UpgradePgSite gets the text as given.
    drovana::site::Conninfo::Parse(conninfo);
  } catch (const drovana::site::SiteError& e) {
    BadArguments(std::string("--pg: ") + e.what());
    return 2;
  }
  try {
    drovana::site::UpgradePgSite(conninfo, name, PrintWarning);
  } catch (const std::exception& e) {
    std::cerr << "drovana-site: " << e.what() << "\n";
    return 1;
  }
  std::cout << "Upgraded site " << name << ": the roles " << drovana::site::ServerRole(name) << ", "
            << drovana::site::ClientRole(name) << " and " << drovana::site::TerminateRole(name)
            << " have the rights and rules of this version.\n";
  return 0;
}

// Reads one line into out without its newline or a trailing CR, and returns false for a line over
// 4097 characters. It returns true when a line was read, even an empty one ended by a newline, and
// false at end of input with nothing read.
bool ReadLine(FILE* in, std::string& out) {
  out.clear();
  int c;
  while ((c = std::fgetc(in)) != EOF && c != '\n') {
    if (out.size() > 4096) return false;
    out += static_cast<char>(c);
  }
  if (!out.empty() && out.back() == '\r') out.pop_back();
  return c != EOF || !out.empty();
}

bool ReadHidden(const char* prompt, std::string& out) {
  // /dev/tty is opened directly, so the prompt and the typed password use the terminal even when
  // the standard streams are redirected.
  FILE* tty = std::fopen("/dev/tty", "r+");
  if (!tty) return false;
  std::fputs(prompt, tty);
  std::fflush(tty);
  termios old {};
  const int fd = fileno(tty);
  // Echo is turned off only when the terminal's settings can be read, and is restored after the
  // line; TCSAFLUSH drops input typed before each switch.
  const bool have = tcgetattr(fd, &old) == 0;
  if (have) {
    termios quiet = old;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  bool ok = ReadLine(tty, out);
  if (have) tcsetattr(fd, TCSAFLUSH, &old);
  // The typed newline was not echoed, so one is written to put the next output on its own line.
  std::fputs("\n", tty);
  std::fclose(tty);
  return ok;
}

bool ReadPassword(std::string& out) {
  // When standard input is not a terminal, one line is taken without confirmation, so scripts can
  // pipe the password in.
  if (!isatty(STDIN_FILENO)) return ReadLine(stdin, out);
  std::string again;
  if (!ReadHidden("Operator password: ", out) || !ReadHidden("Again: ", again)) return false;
  bool same = out == again;
  // The confirming copy is wiped here; out is left to the caller.
  explicit_bzero(again.data(), again.size());
  if (!same) std::cerr << "drovana-site: the two passwords differ.\n";
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  // Only the exact form "drovana-site --version" is accepted; the exit status reports whether the
  // line could be written.
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "drovana-site " DROVANA_VERSION " (Drovana Communications System)\n";
    return std::cout.flush() ? 0 : 1;
  }
  // A site directory named like a command is given as ./request.
  if (argc >= 2 && std::string(argv[1]) == "request") return RequestMain(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "status") return StatusMain(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "upgrade") return UpgradeMain(argc, argv);
  if (argc >= 2 && std::string(argv[1]) == "operator")
    return drovana::site::OperatorMain(argc, argv, [](std::string& pw) { return ReadPassword(pw); });
  drovana::site::SiteOptions o;
  std::string seed_path, pg_conninfo;
  bool have_password = false, on_pg = false;
  // Bad arguments: exit status 2.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Takes the next argument as the option's value; returns false when the option is the last
    // argument.
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) return false;
      into = argv[++i];
      return true;
    };
    bool ok = true;
    // In the chains below, a single assignment both records that --password or --pg was given and
    // reports whether a value followed it.
    if (a == "--operator") ok = value(o.operator_name);
    else if (a == "--password") ok = have_password = value(o.operator_password);
    else if (a == "--name") ok = value(o.name);
    else if (a == "--seed") ok = value(seed_path);
    else if (a == "--pg") ok = on_pg = value(pg_conninfo);
    else if (IsHelp(a)) {
      Usage(std::cout);
      return 0;
    } else if (a.empty()) {
      BadArguments("an argument is empty.");
      return 2;
    } else if (a[0] == '-') {
      BadArguments("unknown option \"" + a + "\".");
      return 2;
    } else if (o.dir.empty()) {
      o.dir = a;
    } else {
      BadArguments("bad argument \"" + a + "\": the site directory " + o.dir + " is given already.");
      return 2;
    }
    if (!ok) {
      BadArguments(a + " needs a value.");
      return 2;
    }
  }
  // The directory and the operator are required; the password may still come from the terminal or
  // from standard input below.
  if (o.dir.empty() || o.operator_name.empty()) {
    BadArguments(o.dir.empty() ? "no site directory given."
                               : "--operator OPERATOR is required: the first operator's account.");
    return 2;
  }
  if (on_pg) {
    // Refused before a password is asked; the refusal never repeats it.
    try {
      drovana::site::Conninfo::Parse(pg_conninfo);
    } catch (const drovana::site::SiteError& e) {
      BadArguments(std::string("--pg: ") + e.what());
      return 2;
    }
  }
  // ReadPassword fails at end of input with nothing read, on a line that is too long, or when the
  // two entries differ.
  if (!have_password && !ReadPassword(o.operator_password)) {
    std::cerr << "drovana-site: no password read.\n";
    return 2;
  }
  // A name or an operator the site would refuse is a bad argument too.
  try {
    drovana::site::CheckSiteOptions(o);
  } catch (const drovana::site::SiteError& e) {
    // Once read, the password is wiped before every return: here, on a creation error, and after
    // success.
    explicit_bzero(o.operator_password.data(), o.operator_password.size());
    BadArguments(e.what());
    return 2;
  }
  try {
    if (!seed_path.empty()) {
      // The seed file is read before anything is created, so an unreadable file leaves no partial
      // site.
      o.seed_sql = drovana::site::ReadSeedFile(seed_path);
      o.seed_name = seed_path;
    }
    if (on_pg) {
      drovana::site::PgSiteOptions pg;
      // pg.site is a copy of o, password included; that copy is wiped after CreatePgSite returns,
      // and o's own copy is wiped below.
      pg.site = o;
      pg.conninfo = pg_conninfo;
      pg.schema_sql = drovana::db::PgSchemaSql();
      pg.warn = PrintWarning;
      drovana::site::CreatePgSite(pg);
      explicit_bzero(pg.site.operator_password.data(), pg.site.operator_password.size());
    } else {
      drovana::site::CreateSite(o);
    }
  } catch (const std::exception& e) {
    explicit_bzero(o.operator_password.data(), o.operator_password.size());
    std::cerr << "drovana-site: " << e.what() << "\n";
    return 1;
  }
  explicit_bzero(o.operator_password.data(), o.operator_password.size());
  // The summary names NAME.pg or NAME.mdb beside NAME.mdw, and the seed file when one was applied.
  std::cout << "Created site " << o.dir << ": " << o.name << (on_pg ? ".pg" : ".mdb") << " and " << o.name
            << ".mdw, operator " << o.operator_name << " in Administrators"
            << (seed_path.empty() ? std::string() : ", seeded from " + seed_path) << ".\n";
  // On PostgreSQL the roles are made without passwords, so the message tells how to let them log
  // in.
  if (on_pg)
    std::cout << "The database has the roles " << drovana::site::ServerRole(o.name) << " (the server's, through "
              << o.name << ".pg) and " << drovana::site::ClientRole(o.name)
              << " (other PCs' programs), both without a password: give each one with psql's \\password, "
                 "or let it in by peer or certificate authentication; and "
              << drovana::site::TerminateRole(o.name) << " (no login), which lets a client role it is granted to "
              << "ask the server to end.\n";
  return 0;
}
