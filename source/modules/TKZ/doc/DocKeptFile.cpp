// The kept-writes file at the open and the close: what a run could not
// write into the database is saved when it closes and written by the next
// open (KeptWritesFile.h).
#include <cstdio>

#include "App.h"
#include "Doc.h"
#include "KeptWritesFile.h"
#include "LogSink.h"
#include "platform/time/clock.h"

std::string CTKZDoc::KeptWritesPath() const {
  return KeptWritesFileFor(m_Database ? m_Database->Path() : g_strDatabaseFile);
}

void CTKZDoc::ApplyKeptWritesFile() {
  const std::string path = KeptWritesPath();
  KeptWrites saved;
  std::string why;
  switch (LoadKeptWritesFile(path, saved, why)) {
    case KeptFileRead::kNone: return;
    case KeptFileRead::kRefused: {
      // Nothing of it is applied; it stays for the operator, out of the way
      // of the next close.
      const std::string aside = path + ".refused";
      if (std::rename(path.c_str(), aside.c_str()) == 0)
        LogPrintf("Error: The kept database writes in \"%s\" are not applied: %s. The file is moved to \"%s\".\n",
                  path.c_str(), why.c_str(), aside.c_str());
      else
        LogPrintf("Error: The kept database writes in \"%s\" are not applied: %s.\n", path.c_str(), why.c_str());
      return;
    }
    case KeptFileRead::kRead: break;
  }
  const size_t n = saved.size();
  LogPrintf("Writing %zu database write(s) that an earlier run of TKZ kept in \"%s\".\n", n, path.c_str());
  // Nothing of this run is kept yet.
  m_Kept = std::move(saved);
  m_Kept.sinceMs = TheClock().MonotonicMs();
  m_Kept.keptCount = n;
  m_bKeptFileOnDisk = true;
  // The file goes once all of it has landed (RetryKeptWrites); until then
  // it stays, so that a stop before that loses nothing.
  RetryKeptWrites();
}

void CTKZDoc::DropKeptWritesFile() {
  if (!m_bKeptFileOnDisk) return;
  std::string why;
  if (RemoveKeptWritesFile(KeptWritesPath(), why))
    m_bKeptFileOnDisk = false;
  else
    LogPrintf("Error: \"%s\" could not be removed (%s).\n", KeptWritesPath().c_str(), why.c_str());
}

void CTKZDoc::SaveKeptWrites() {
  // Node and rack states are not saved: the next start marks all offline.
  // What racks reported is not saved from a replaced database: the next
  // start would write it into whatever took its place.
  if (m_bDatabaseReplaced) {
    for (const KeptWrites::RelayCycles& kept : m_Kept.relayCycles) {
      LogPrintf("Error: Request %d: what it would store is dropped: the database was replaced while TKZ ran.\n",
                kept.rid);
      NotStored(kept.rid, kept.rack);
    }
    m_Kept.relayCycles.clear();
  }
  size_t records = 0;
  const std::string bytes = EncodeKeptWrites(m_Kept, &records);
  const std::string path = KeptWritesPath();
  std::string why;
  if (records == 0) {
    DropKeptWritesFile();
    return;
  }
  if (SaveKeptWritesFile(path, bytes, why)) {
    m_bKeptFileOnDisk = true;
    LogPrintf("%zu kept database write(s) are saved in \"%s\": the next start of TKZ writes them.\n", records,
              path.c_str());
  } else {
    LogPrintf("Error: %zu kept database write(s) are lost: they could not be saved in \"%s\" (%s).\n", records,
              path.c_str(), why.c_str());
  }
}
