// One server per site whose database is on a database server: the server's
// connection holds the database's session lock, with a row naming it
// (sysServerHolder: host, process, start, the token of this run), taken
// before the open writes anything and again on every new session before
// any statement of it.  An SQLite site's lock is the file beside it.
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <climits>
#include <cstdio>
#include <fstream>
#include <random>
#include <thread>

#include "Doc.h"
#include "App.h"
#include "LogSink.h"
#include "drovana_db/schema.h"
#include "platform/time/clock.h"

namespace {

std::string NewRunToken() {
  std::random_device rd;
  char text[40];
  std::snprintf(text, sizeof text, "%08x%08x-%ld", rd(), rd(), static_cast<long>(::getpid()));
  return text;
}

std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "unknown host";
  return name;
}

}  // namespace

std::string CTKZDoc::SiteHolder::Text() const {
  if (host.empty()) return "another TKZ_App";
  std::string text = "TKZ_App on " + host + ", process " + std::to_string(pid);
  if (since > 0) {
    const dao::LocalDateTime t = dao::FromOleDate(dao::OleDate{since});
    char when[40];
    std::snprintf(when, sizeof when, ", since %04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour,
                  t.minute, t.second);
    text += when;
  }
  return text;
}

CTKZDoc::SiteHolder CTKZDoc::ReadSiteHolder(dao::Database& db) {
#pragma pack(push, 1)
  struct Row {
    char host[256];
    int32_t pid;
    double since;
    char token[65];
  };
#pragma pack(pop)
  static constexpr dao::Binding kBindings[] = {
      {"Host", dao::BindType::kText, offsetof(Row, host), sizeof(Row::host)},
      {"ProcessID", dao::BindType::kI32, offsetof(Row, pid), 4},
      {"Since", dao::BindType::kDate, offsetof(Row, since), 8},
      {"RunToken", dao::BindType::kText, offsetof(Row, token), sizeof(Row::token)},
  };
  SiteHolder h;
  dao::Recordset rs = db.OpenRecordset("SELECT Host, ProcessID, Since, RunToken FROM sysServerHolder");
  if (rs.IsEOF()) return h;
  Row row{};
  rs.ReadRow(&row, sizeof row, kBindings);
  h.host = row.host;
  h.pid = row.pid;
  h.since = row.since;
  h.token = row.token;
  return h;
}

void CTKZDoc::WriteHolderRow(dao::Database& db) {
  try {
    db.Execute("DELETE FROM sysServerHolder");
    dao::QueryDef insert = db.TemporaryQueryDef(
        "INSERT INTO sysServerHolder (HolderID, Host, ProcessID, Since, RunToken) "
        "VALUES (1, [ValueHost], [ValuePid], [ValueSince], [ValueToken])");
    insert.SetParameter("ValueHost", HostName().substr(0, 255));
    insert.SetParameter("ValuePid", static_cast<int32_t>(::getpid()));
    insert.SetParameter("ValueSince", dao::OleDate{platform::time::ToOleDate(TheClock().Local())});
    insert.SetParameter("ValueToken", m_strRunToken);
    insert.Execute();
    m_bHolderRowPending = false;
  } catch (const dao::Error& e) {
    // The lock is held all the same; the row that names this server for
    // the other PCs is written as soon as the database takes it.
    if (e.number() == dao::kErrConnection) throw;
    if (!m_bHolderRowLogged)
      LogPrintf("The row naming this server as the site's holder is not written yet (error %d); it is tried again "
                "every second.\n", e.number());
    m_bHolderRowLogged = true;
  }
}

void CTKZDoc::HoldSiteOnSession(dao::Database& db) {
  if (!db.HasSessions()) return;
  bool taken = db.TakeSessionLock(drovana::db::kServerLockKey);
  // At the start, the session of a server that has just ended may still be
  // on its way out on the database server: it is given a moment.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kDocSiteLockStartWaitMs);
  while (!taken && m_strRunToken.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    taken = db.TakeSessionLock(drovana::db::kServerLockKey);
  }
  if (taken) {
    if (m_strRunToken.empty()) {
      // The first session of this run: the row names it.
      m_strRunToken = NewRunToken();
      m_bHolderRowPending = true;
    }
    if (m_bHolderRowPending) WriteHolderRow(db);
    if (m_bAwaitingOwnSession) {
      m_bAwaitingOwnSession = false;
      LogPrintf("The site's lock is this server's again: the database is written again.\n");
    }
    return;
  }
  const SiteHolder holder = ReadSiteHolder(db);
  if (!m_strRunToken.empty() && holder.token == m_strRunToken) {
    // This run's own earlier session, which a stopped server process or a
    // cut network leaves holding the lock: it is ended, and until the lock
    // is back nothing is written (the writes are kept).
    const int64_t pid = db.SessionLockHolder(drovana::db::kServerLockKey);
    const bool ended = pid > 0 && db.EndSession(pid);
    if (!m_bAwaitingOwnSession)
      LogPrintf("The site's lock is still held by this server's earlier session with the database (server process "
                "%lld)%s; nothing is written until the lock is back.\n",
                static_cast<long long>(pid), ended ? ", which is ended" : ", which cannot be ended yet");
    m_bAwaitingOwnSession = true;
    throw dao::Error(dao::kErrConnection, "The site's lock is held by this server's earlier session.");
  }
  m_bSiteTaken = true;
  m_SiteHolder = holder;
  throw dao::Error(dao::kErrConnection, "The site is held by " + holder.Text() + ".");
}

bool CTKZDoc::HoldSite() {
  try {
    m_Database->SetSessionSetup([this](dao::Database& db) { HoldSiteOnSession(db); });
    return true;
  } catch (const dao::Error&) {
    if (!m_bSiteTaken) throw;
  }
  std::string text = "Error: " + m_SiteHolder.Text() + " is already serving the database \"" + g_strDatabaseFile +
                     "\".\nOnly one server may run on a site; this one does not start (exit status " +
                     std::to_string(kDocSiteHeldExit) + ").";
  LogPrintf("%s\n", text.c_str());
  ShowSiteStop(text);
  return false;
}

bool CTKZDoc::SiteLostToAnother() {
  if (!m_bSiteTaken || m_bDatabaseReplaced) return false;
  m_bDatabaseReplaced = true;
  m_Database->RefuseWrites(dao::Error(kDocReplacedCode, "Another TKZ_App holds the site; the write is kept."));
  LogPrintf("Error: %s holds the site now. TKZ stops (exit status %d) and writes nothing more into the "
            "database; the results still to come are saved for a later start.\n",
            m_SiteHolder.Text().c_str(), kDocSiteHeldExit);
  if (m_pTerminateRequest == nullptr && !Comm().PostShutdown())
    LogPrintf("Error: The communications could not be asked to shut down: TKZ must be stopped by hand.\n");
  return true;
}
