/*
 * Tells whether a TKZ_App server holds a site and turns the answer into the first sentence of the
 * status. For a site directory it probes the flock on the database file's ".lock" file. For a site
 * on PostgreSQL it looks for the server's advisory lock in pg_locks and then reads the
 * sysServerHolder row. Neither probe waits or takes anything from the server.
 */
#include "serverlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>

#include "dao/variant.h"
#include "drovana_db/schema.h"
#include "siteconn.h"

namespace drovana::site {
namespace {

// The process id the holder wrote: decimal digits and a newline; anything
// else names nobody.
pid_t ReadPid(int fd) {
  char text[24] = {};
  const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
  if (n <= 0) return 0;
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(text, &end, 10);
  // Empty text, no leading digits, or a value outside 1 to 0x3FFFFFFF all give 0, which ServerLine
  // shows as no process.
  if (errno != 0 || end == text || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

ServerOnSite FindServer(const std::string& dir, const std::string& name) {
  ServerOnSite out;
  // The server locks its database file's name with ".lock": NAME.pg on a
  // site whose database is on a PostgreSQL server.
  struct stat st {};
  // A directory holding both files, only NAME.mdb, or neither is probed at NAME.mdb.lock.
  const bool on_pg = ::stat((dir + "/" + name + ".pg").c_str(), &st) == 0 &&
                     ::stat((dir + "/" + name + ".mdb").c_str(), &st) != 0;
  const std::string path = dir + "/" + name + (on_pg ? ".pg" : ".mdb") + ".lock";
  // O_NOFOLLOW makes a symbolic link at the lock path fail to open, and that failure is reported
  // as kUnknown with its reason.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.state = ServerOnSite::State::kNotRunning;  // no server has ever run here
    } else {
      out.why = path + ": " + std::strerror(errno);
    }
    return out;
  }
  // A shared lock can be had only while no process holds the exclusive one, so success means no
  // server is running, and the lock is given back at once.
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
    out.state = ServerOnSite::State::kNotRunning;
  } else if (errno == EWOULDBLOCK) {
    out.state = ServerOnSite::State::kRunning;
    out.pid = ReadPid(fd);
  } else {
    out.why = path + ": " + std::strerror(errno);
  }
  ::close(fd);
  return out;
}

ServerOnSite FindServerInDatabase(SiteConnection& db) {
  ServerOnSite out;
  out.state = ServerOnSite::State::kNotRunning;
  const std::string key = std::to_string(drovana::db::kServerLockKey);
  try {
    bool held = false;
    // pg_locks lists the locks of every database on the server, so the row must also belong to the
    // current database.
    db.Run("SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND granted AND classid = 0 AND objsubid = 1 "
           "AND objid = " + key + " AND database = (SELECT oid FROM pg_database WHERE datname = current_database())",
           {}, [&](const SqlRow&) { held = true; });
    if (!held) return out;
    out.state = ServerOnSite::State::kRunning;
    // If this query throws, the catch below reports kUnknown even though the lock was seen.
    db.Run("SELECT Host, ProcessID, Since FROM sysServerHolder WHERE HolderID = 1", {}, [&](const SqlRow& row) {
      if (row.size() < 3) return;
      out.host = row[0].text.substr(0, 255);
      const int64_t pid = row[1].Int();
      out.pid = pid > 0 && pid <= 0x3FFFFFFF ? static_cast<pid_t>(pid) : 0;
      char* end = nullptr;
      const double days = std::strtod(row[2].text.c_str(), &end);
      // since is filled only when the text begins with a positive day count below the bound;
      // otherwise it stays empty and ServerLine leaves it out.
      if (end != row[2].text.c_str() && days > 0 && days < 2958466) {
        const dao::LocalDateTime t = dao::FromOleDate(dao::OleDate{days});
        char text[32];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        out.since = text;
      }
    });
  } catch (const std::exception& e) {
    out.state = ServerOnSite::State::kUnknown;
    out.why = e.what();
  }
  return out;
}

std::string ServerLine(const ServerOnSite& server) {
  switch (server.state) {
    case ServerOnSite::State::kRunning:
      // Example: host "pc1", process 412 and no since give "TKZ_App (host pc1, process 412) is
      // running on this site."
      if (!server.host.empty())
        return "TKZ_App (host " + server.host + ", process " + std::to_string(server.pid) +
               (server.since.empty() ? "" : ", since " + server.since) + ") is running on this site.";
      return server.pid > 0 ? "TKZ_App (process " + std::to_string(server.pid) + ") is running on this site."
                            : "TKZ_App is running on this site.";
    case ServerOnSite::State::kNotRunning:
      return "No TKZ_App is running on this site; the status below is the last one written.";
    case ServerOnSite::State::kUnknown:
      break;
  }
  // kUnknown, and any state the switch does not return for, ends here with the reason in
  // parentheses.
  return "Whether a TKZ_App is running on this site cannot be told (" + server.why +
         "); the status below is the last one written.";
}

}  // namespace drovana::site
