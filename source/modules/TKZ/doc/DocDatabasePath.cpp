// The database deleted or replaced under the running server: noticed at the
// one-second tick, the server stops so that a service manager starts it
// again on the database now at the path.  Reopening in place would leave
// the requests in process with rows in a file no longer there, and their
// results would go nowhere; a new start claims and ends them in order.
#include "Doc.h"
#include "KeptWritesFile.h"
#include "LogSink.h"
#include "platform/time/clock.h"

bool CTKZDoc::DatabaseStillInPlace() {
  if (m_bDatabaseReplaced) return false;
  if (SiteLostToAnother()) return false;
  if (!m_Database || m_Database->StillAtItsPath()) return true;
  m_bDatabaseReplaced = true;
  // From here on the database itself refuses every write, whoever makes it.
  m_Database->RefuseWrites(dao::Error(kDocReplacedCode, kDocReplacedText));
  LogPrintf("Error: The database \"%s\" was deleted or replaced while TKZ ran. TKZ stops (exit status 1) and "
            "writes nothing more into it; the results still to come are saved for the next start.\n",
            AbsolutePath(m_Database->Path()).c_str());
  // A termination waiting for the shutdown has asked for it already.
  if (m_pTerminateRequest == nullptr && !Comm().PostShutdown())
    LogPrintf("Error: The communications could not be asked to shut down: TKZ must be stopped by hand.\n");
  return false;
}

bool CTKZDoc::WritesHeld() const {
  return !m_bRetryingKept && m_nLockMetMs >= 0 && TheClock().MonotonicMs() - m_nLockMetMs < kDocLockHoldMs;
}

void CTKZDoc::RefuseWriteIfHeld() const {
  if (WritesHeld())
    throw dao::Error(kDocHeldLockCode,
                     "The database was locked by another program less than a second ago; the write is kept.");
}
