#include "serverlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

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
  if (errno != 0 || end == text || pid <= 0 || pid > 0x3FFFFFFF) return 0;
  return static_cast<pid_t>(pid);
}

}  // namespace

ServerOnSite FindServer(const std::string& dir, const std::string& name) {
  ServerOnSite out;
  // The server locks its database file's name with ".lock": NAME.pg on a
  // site whose database is on a PostgreSQL server.
  struct stat st {};
  const bool on_pg = ::stat((dir + "/" + name + ".pg").c_str(), &st) == 0 &&
                     ::stat((dir + "/" + name + ".mdb").c_str(), &st) != 0;
  const std::string path = dir + "/" + name + (on_pg ? ".pg" : ".mdb") + ".lock";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      out.state = ServerOnSite::State::kNotRunning;  // no server has ever run here
    } else {
      out.why = path + ": " + std::strerror(errno);
    }
    return out;
  }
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

std::string ServerLine(const ServerOnSite& server) {
  switch (server.state) {
    case ServerOnSite::State::kRunning:
      return server.pid > 0 ? "TKZ_App (process " + std::to_string(server.pid) + ") is running on this site."
                            : "TKZ_App is running on this site.";
    case ServerOnSite::State::kNotRunning:
      return "No TKZ_App is running on this site; the status below is the last one written.";
    case ServerOnSite::State::kUnknown:
      break;
  }
  return "Whether a TKZ_App is running on this site cannot be told (" + server.why +
         "); the status below is the last one written.";
}

}  // namespace drovana::site
