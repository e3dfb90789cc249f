// Writes the database did not take: kept, and tried again at every tick
// until they land (DocKeptWrites.h).
#include "DocKeptWrites.h"

#include <cstring>
#include <string_view>

#include "Doc.h"
#include "KeptWritesFile.h"
#include "TextField.h"
#include "LogSink.h"
#include "platform/time/clock.h"

bool WriteCanLandLater(const dao::Error& e) {
  switch (e.number()) {
    case dao::kErrNoCurrentRecord:
    case dao::kErrRecordDeleted:
    case dao::kErrDuplicateKey:
    case dao::kErrFieldTooSmall:
    case dao::kErrNullValue:
    case dao::kErrValidation:
    case dao::kErrConversion:
    case dao::kErrInvalidArgument:
    case dao::kErrNotInUpdate:
    case dao::kErrItemNotFound:
    case dao::kErrUnknownField:
    case dao::kErrUnknownTable:
      return false;
    default:
      return true;
  }
}

KeptWrites::Fault KeptWrites::Fault::Of(const FaultRecord& r) {
  Fault f;
  f.record = r;
  for (size_t i = 0; i < f.texts.size(); ++i) {
    if (r.args[i].kind != FaultArg::Kind::kText) continue;
    f.texts[i] = r.args[i].text != nullptr ? r.args[i].text : "";
    f.record.args[i].text = nullptr;
  }
  return f;
}

KeptWrites::Fault KeptWrites::Fault::DeleteOf(int32_t rack) {
  Fault f;
  f.deleteRack = true;
  f.rack = rack;
  return f;
}

FaultRecord KeptWrites::Fault::Record() const {
  FaultRecord r = record;
  for (size_t i = 0; i < texts.size(); ++i)
    if (r.args[i].kind == FaultArg::Kind::kText) r.args[i].text = texts[i].c_str();
  return r;
}

namespace {

// The row shows the result already (written by an earlier try, or by the
// run that saved it in the kept-writes file before it stopped).
bool RowHolds(const TKZRequestRow& row, const KeptWrites::RequestResult& result) {
  char text[kRequestDiagnosticSize];
  CopyFieldText(text, sizeof text, result.text);
  return row.RequestState == result.state &&
         std::string_view(row.RequestDiagnostic, strnlen(row.RequestDiagnostic, sizeof row.RequestDiagnostic)) ==
             std::string_view(text);
}

}  // namespace

void CTKZDoc::NoteKept(const dao::Error& e) {
  if (e.code() == dao::Code(dao::kErrLocked)) m_nLockMetMs = TheClock().MonotonicMs();
  // Nothing is tried again in a replaced database: what is kept of it waits
  // for the close (SaveKeptWrites), and the replacement has been said.
  if (m_Kept.empty() && e.code() != kDocReplacedCode) {
    m_Kept.sinceMs = TheClock().MonotonicMs();
    m_Kept.keptCount = 0;
    m_Kept.faultsDropped = 0;
    LogPrintf("The database does not take writes now (error %d): they are kept and tried again every second.\n",
              e.number());
  }
  ++m_Kept.keptCount;
}

void CTKZDoc::KeepRequestResult(int32_t rid, int16_t state, const std::string& text, const dao::Error& e) {
  if (!WriteCanLandLater(e)) {
    m_Kept.requests.erase(rid);
    LogPrintf("Error: The result of request %d cannot be written (error %d): its row is gone or refuses it.\n", rid,
              e.number());
    return;
  }
  NoteKept(e);
  m_Kept.requests[rid] = {state, text};
}

template <class V>
void CTKZDoc::KeepLatest(std::map<int32_t, V>& kept, int32_t key, V value, const dao::Error& e) {
  if (!WriteCanLandLater(e)) {
    kept.erase(key);
    return;
  }
  NoteKept(e);
  kept[key] = std::move(value);
}
template void CTKZDoc::KeepLatest(std::map<int32_t, int16_t>&, int32_t, int16_t, const dao::Error&);
template void CTKZDoc::KeepLatest(std::map<int32_t, std::string>&, int32_t, std::string, const dao::Error&);

void CTKZDoc::NotStored(int32_t rid, int32_t rack) {
  auto it = m_Kept.requests.find(rid);
  if (it == m_Kept.requests.end()) return;
  it->second = {REQUEST_STATE_FAILED, "Error: The relay cycle counts of rack " + std::to_string(rack) +
                                          " were not stored; ask for them again."};
}

bool CTKZDoc::RetryKeptWrites() {
  if (m_Kept.empty()) {
    // Landed, or made void by newer writes that landed: the file must not
    // bring them back at the next start.
    DropKeptWritesFile();
    return true;
  }
  // A replaced database takes none of them: they are saved at the close.
  if (!m_Database || m_bDatabaseReplaced) return false;
  m_bRetryingKept = true;
  struct Done {
    bool& flag;
    ~Done() { flag = false; }
  } done{m_bRetryingKept};

  // Each category in turn; the first write the database still refuses ends
  // the pass (the others would meet the same refusal, each after the busy
  // time-out).  What racks reported goes before the results kept with it.
  while (!m_Kept.relayCycles.empty()) {
    const KeptWrites::RelayCycles& kept = m_Kept.relayCycles.front();
    try {
      TKZRequestRow row{};
      m_qdRequestRID->SetParameter("ValueRID", kept.rid);
      dao::Recordset rs = m_qdRequestRID->OpenRecordset();
      rs.ReadRow(&row, sizeof row, kRequestRowBindings);
      // Only where its request is still in process: a row ended meanwhile
      // (or a database put in place since) is not the one it belongs to.
      if (row.RequestState == REQUEST_STATE_IN_PROCESS)
        WriteRelayCycles(kept.rack, kept.first, kept.counts);
      else
        LogPrintf("Error: The kept relay cycle counts of rack %d are not written: request %d is no longer in "
                  "process.\n",
                  kept.rack, kept.rid);
    } catch (const dao::Error& e) {
      if (WriteCanLandLater(e)) return false;
      LogPrintf("Error: The kept relay cycle counts of rack %d for request %d cannot be written (error %d): %s\n",
                kept.rack, kept.rid, e.number(), e.what());
      NotStored(kept.rid, kept.rack);
    }
    m_Kept.relayCycles.pop_front();
  }
  for (auto it = m_Kept.requests.begin(); it != m_Kept.requests.end();) {
    try {
      TKZRequestRow row{};
      if (!WriteRequestResult(row, it->first, it->second.state, it->second.text, true) &&
          !RowHolds(row, it->second))
        LogPrintf("Error: The kept result of request %d is not written: another program has changed its row.\n",
                  it->first);
    } catch (const dao::Error& e) {
      if (WriteCanLandLater(e)) return false;
      LogPrintf("Error: The result of request %d cannot be written (error %d): its row is gone or refuses it.\n",
                it->first, e.number());
    }
    it = m_Kept.requests.erase(it);
  }
  for (auto it = m_Kept.schedules.begin(); it != m_Kept.schedules.end();) {
    try {
      WriteScheduleRow(it->first, it->second);
    } catch (const dao::Error& e) {
      if (WriteCanLandLater(e)) return false;
      LogPrintf("Error: The result of scheduled event %d cannot be written (error %d): its row is gone or refuses "
                "it.\n",
                it->first, e.number());
    }
    it = m_Kept.schedules.erase(it);
  }
  for (auto* kept : {&m_Kept.nodeStatus, &m_Kept.rackStatus}) {
    for (auto it = kept->begin(); it != kept->end();) {
      try {
        if (kept == &m_Kept.nodeStatus)
          WriteNodeConnect(it->first, it->second);
        else
          WriteRackConnect(it->first, it->second);
      } catch (const dao::Error& e) {
        if (WriteCanLandLater(e)) return false;
        LogDbError(kept == &m_Kept.nodeStatus ? kDocLineNodeStatus : kDocLineRackStatus, e);
      }
      it = kept->erase(it);
    }
  }
  for (auto it = m_Kept.rackVersions.begin(); it != m_Kept.rackVersions.end();) {
    try {
      WriteRackStatusField(it->first, "SoftwareVersion", it->second);
    } catch (const dao::Error& e) {
      if (WriteCanLandLater(e)) return false;
      LogPrintf("Error: The software version of rack %d cannot be written (error %d): %s\n", it->first, e.number(),
                e.what());
    }
    it = m_Kept.rackVersions.erase(it);
  }
  if (!FlushKeptFaults()) return false;
  // Whatever the kept-writes file of an earlier run held has landed.
  DropKeptWritesFile();

  const int64_t seconds = (TheClock().MonotonicMs() - m_Kept.sinceMs + 500) / 1000;
  LogPrintf("Every kept database write is written now (%zu kept, the first %lld s ago).\n", m_Kept.keptCount,
            static_cast<long long>(seconds));
  if (m_Kept.faultsDropped > 0)
    LogPrintf("Error: %zu kept fault records were dropped: more than %zu waited for the database.\n",
              m_Kept.faultsDropped, kKeptFaultsMax);
  m_Kept.faultsDropped = 0;
  return true;
}
