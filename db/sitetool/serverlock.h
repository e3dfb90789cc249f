// Whether a server holds a site.  While it runs, TKZ_App keeps an exclusive
// lock (flock) on "<NAME>.mdb.lock" in the site directory and writes its
// process id into that file; the kernel lets go of the lock however the
// process ends, while the file stays with the last holder's id.  So the
// lock, not the file, says whether a server runs.
//
// The probe takes a shared lock for as long as two system calls last and
// lets go of it at once; it never waits.
#pragma once

#include <string>
#include <sys/types.h>

namespace drovana::site {

struct ServerOnSite {
  enum class State { kRunning, kNotRunning, kUnknown };
  State state = State::kUnknown;
  pid_t pid = 0;       // kRunning: the holder's process id (0 when the file names none)
  std::string why;     // kUnknown: why the lock could not be looked at
  std::string host;    // kRunning on a database server: the holder's host
  std::string since;   // and since when ("YYYY-MM-DD hh:mm:ss", local time)
};

ServerOnSite FindServer(const std::string& dir, const std::string& name);

class SiteConnection;
// A site whose database is on a PostgreSQL server: the server's session
// lock seen in pg_locks (which every role may read), with the holder's row
// (sysServerHolder), so that every PC, and the client role, see the same.
ServerOnSite FindServerInDatabase(SiteConnection& db);

// The first line of the status: "TKZ_App (process N) is running on this
// site." or "No TKZ_App is running on this site; the status below is the
// last one written."
std::string ServerLine(const ServerOnSite& server);

}  // namespace drovana::site
