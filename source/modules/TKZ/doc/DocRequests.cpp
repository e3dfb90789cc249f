// The request engine: the poll of pending request rows and their dispatch on
// the table of request types (DocRequestTypes.h), the in-process requests
// and their rack messages, the response routing, completion and the
// write-back of a request's row; the refresh of the resident tables (type 4)
// and the termination request (type 7).
#include <algorithm>
#include <climits>
#include <map>
#include <utility>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "App.h"
#include "DebugLines.h"
#include "DisplayFlags.h"
#include "Doc.h"
#include "DocRequestTypes.h"
#include "LogSink.h"
#include "RackMsg.h"
#include "RcCodes.h"
#include "TextField.h"
#include "platform/time/clock.h"

namespace {

// Re-entry counter of the timer callback (process-wide).
int s_nTimerReentry = 0;

struct ReentryGuard {
  ReentryGuard() { ++s_nTimerReentry; }
  ~ReentryGuard() { --s_nTimerReentry; }
  ReentryGuard(const ReentryGuard&) = delete;
  ReentryGuard& operator=(const ReentryGuard&) = delete;
};

}  // namespace

int CTKZDoc::OnTimerCallback(void* ctx, uint32_t /*timerId*/) {
  auto* doc = static_cast<CTKZDoc*>(ctx);
  const bool first = s_nTimerReentry == 0;
  ReentryGuard guard;
  // Nothing new is taken from a database that is no longer at its path.
  if (first && doc != nullptr && doc->DatabaseStillInPlace()) {
    doc->PollRequests();
    doc->RunDueEvents();
  }
  return 0;
}

uint8_t CTKZDoc::OnIdleCallback(void* ctx) {
  auto* doc = static_cast<CTKZDoc*>(ctx);
  if (doc == nullptr || !doc->m_bPollMore || s_nTimerReentry != 0) return 0;
  ReentryGuard guard;
  if (doc->DatabaseStillInPlace()) doc->DrainSlice();
  return doc->m_bPollMore ? 1 : 0;
}

void CTKZDoc::PollRequests() {
  if (m_bHolderRowPending && m_Database && !m_bDatabaseReplaced) {
    try {
      WriteHolderRow(*m_Database);
    } catch (const dao::Error&) {
      // a lost connection: the next session's step writes it
    }
  }
  RetryKeptWrites();
  DrainSlice();
}

void CTKZDoc::DrainSlice() {
  m_bPollMore = false;
  if (!m_Database || !m_qdRequestRID || m_bDatabaseReplaced) return;
  if (m_bClaimReplyLost && !SettleLostClaims()) return;
  const int64_t start = TheClock().MonotonicMs();
  size_t done = 0;
  std::vector<TKZRequestRow> rows(kDocClaimRows);
  std::vector<int64_t> keys;
  while (done < kDocSliceRows) {
    // Once a stop has begun no request is taken: what is pending waits for
    // the next start rather than holding the stop up (or being ended failed
    // by it).
    if ((m_Ports.app != nullptr ? *m_Ports.app : theApp).StopBegun()) return;
    // Rows beyond the bound on requests in process stay pending until a
    // request ends and makes room.
    if (m_ReqMap.size() >= kDocRequestsInProcessMax) {
      m_bRoomWanted = true;
      return;
    }
    const size_t room = kDocRequestsInProcessMax - m_ReqMap.size();
    const size_t want = std::min({kDocClaimRows, room, kDocSliceRows - done});
    size_t claimed = 0;
    try {
      claimed = m_Database->ClaimRows("tblTKZRequest", "RID", "RequestState", REQUEST_STATE_PENDING,
                                      REQUEST_STATE_IN_PROCESS, want, rows.data(), sizeof(TKZRequestRow),
                                      kRequestRowBindings, keys, ClaimAfter());
    } catch (const dao::Error& e) {
      // A row that refuses the change for good would refuse every claim
      // that takes it along: it is found and passed over from now on.
      if (!WriteCanLandLater(e) && PassOverRefusingRow()) continue;
      LogDbError(kDocLinePollRequests, e);
      // The claim may have landed with its reply lost: whatever it took is
      // settled once the database answers again.
      if (e.code() == dao::Code(dao::kErrConnection)) m_bClaimReplyLost = true;
      return;
    }
    // The next claim goes on above the last (the index leads it there, past
    // the rows done meanwhile); one that finds fewer than it wants sends the
    // next poll back to the lowest pending row.
    if (claimed < want)
      m_ClaimCursor.reset();
    else
      m_ClaimCursor = keys.back();
    m_SliceResults.clear();
    for (size_t i = 0; i < claimed; ++i) DispatchClaimed(rows[i], keys[i]);
    const bool written = WriteSliceResults();
    done += claimed;
    if (!written || claimed < want) return;
    if (TheClock().MonotonicMs() - start >= kDocSliceMs) break;
  }
  // More may wait: the next slice runs once the main loop has done what
  // waits for it meanwhile.
  m_bPollMore = true;
}

std::optional<int64_t> CTKZDoc::ClaimAfter() const {
  if (m_ClaimFloor && m_ClaimCursor) return std::max(*m_ClaimFloor, *m_ClaimCursor);
  return m_ClaimCursor ? m_ClaimCursor : m_ClaimFloor;
}

bool CTKZDoc::PassOverRefusingRow() {
  m_ClaimCursor.reset();
  std::vector<TKZRequestRow> row(1);
  std::vector<int64_t> key;
  try {
    // The lowest pending row alone: when it is claimed, the refusal was a
    // row's behind it, which a later claim meets alone in turn.
    if (m_Database->ClaimRows("tblTKZRequest", "RID", "RequestState", REQUEST_STATE_PENDING,
                              REQUEST_STATE_IN_PROCESS, 1, row.data(), sizeof(TKZRequestRow), kRequestRowBindings,
                              key, m_ClaimFloor) == 1) {
      m_SliceResults.clear();
      DispatchClaimed(row[0], key[0]);
      WriteSliceResults();
      return true;
    }
    return false;
  } catch (const dao::Error& e) {
    if (WriteCanLandLater(e)) return false;
  }
  try {
    std::string sql = "SELECT RID FROM tblTKZRequest WHERE RequestState = 0";
    if (m_ClaimFloor) sql += " AND RID > " + std::to_string(*m_ClaimFloor);
    dao::Recordset rs = m_Database->OpenRecordset(sql + " ORDER BY RID");
    if (rs.IsEOF()) return false;
    const int64_t rid = rs.GetField("RID").AsInt();
    m_ClaimFloor = rid;
    if (rid < 1 || rid > INT32_MAX)
      LogPrintf("Error: Request row with RID %lld refused: a RID must lie in 1 to 2147483647.\n",
                static_cast<long long>(rid));
    else
      LogPrintf("Error: Request row with RID %lld refuses to be taken; it is passed over.\n",
                static_cast<long long>(rid));
    return true;
  } catch (const dao::Error&) {
    return false;  // the claim's own error is what the poll says
  }
}

bool CTKZDoc::SettleLostClaims() {
  // Every row in state 3 that no request of this run holds and whose result
  // is not kept was taken by a claim whose reply never came: it is ended as
  // the open ends an earlier run's rows, never run.
  std::set<int64_t> ours;
  for (const auto& [num, request] : m_ReqMap)
    if ((request->flags & REQ_FLAG_SCHEDULED) == 0) ours.insert(request->RID);
  for (const auto& [rid, result] : m_Kept.requests) ours.insert(rid);
  std::vector<int64_t> lost;
  try {
    dao::Recordset rs = m_Database->OpenRecordset("SELECT RID FROM tblTKZRequest WHERE RequestState = 3");
    for (; !rs.IsEOF(); rs.MoveNext()) {
      const int64_t rid = rs.GetField("RID").AsInt();
      if (ours.count(rid) == 0) lost.push_back(rid);
    }
    m_SliceResults.clear();
    for (int64_t rid : lost) m_SliceResults.push_back({rid, REQUEST_STATE_FAILED, kDocLeftInProcessText});
    if (!WriteSliceResults()) return false;
  } catch (const dao::Error& e) {
    LogDbError(kDocLinePollRequests, e);
    return false;
  }
  m_bClaimReplyLost = false;
  if (!lost.empty())
    LogPrintf("Ended %zu request(s) whose claim was cut off by a lost connection.\n", lost.size());
  return true;
}

void CTKZDoc::DispatchClaimed(const TKZRequestRow& row, int64_t rid) {
  m_RequestRow = row;
  m_RequestRow.RequestState = REQUEST_STATE_IN_PROCESS;
  // The i32 binding holds a RID outside its range at INT32_MIN or
  // INT32_MAX: such a row is failed by its whole key, never run.
  if (rid < 1 || rid > INT32_MAX) {
    char text[kRequestDiagnosticSize];
    std::snprintf(text, sizeof text, "Error: RID %lld is outside 1 to 2147483647; the request is not run.",
                  static_cast<long long>(rid));
    LogPrintf("Error: Request row with RID %lld refused: a RID must lie in 1 to 2147483647.\n",
              static_cast<long long>(rid));
    m_SliceResults.push_back({rid, REQUEST_STATE_FAILED, text});
    return;
  }
  if (m_qdRequestParm) m_qdRequestParm->SetParameter("ValueRID", m_RequestRow.RID);

  InProcRequest* request = AddRequest();
  request->RID = m_RequestRow.RID;
  request->RequestType = m_RequestRow.RequestType;
  request->RequestSubType = m_RequestRow.RequestSubType;
  request->ZoneID = m_RequestRow.ZoneID;
  const uint32_t reqNum = request->ReqNum;

  // Until its row is written below, the request's completion leaves its
  // result in the row buffer (WriteBack).
  m_nDispatchReqNum = reqNum;
  try {
    DispatchRequest(request);
  } catch (const dao::Error& e) {
    // A handler's own database work is inside its own handler; one that
    // escapes still ends the request, failed, instead of leaving it waiting.
    if (InProcRequest* r = FindRequest(reqNum))
      DBExceptionDiag(r, kDocLinePollRequests, static_cast<int32_t>(e.code()), e.description().c_str());
  }

  // The handler (or a completion during it) may have ended the request.
  if (InProcRequest* r = FindRequest(reqNum)) {
    if (m_RequestRow.RequestState == REQUEST_STATE_IN_PROCESS)
      RequestSent(r);
    else
      FreeRequest(r);
  }
  m_nDispatchReqNum = 0;
  m_SliceResults.push_back({rid, m_RequestRow.RequestState, std::string(m_RequestRow.RequestDiagnostic)});
}

namespace {

// A RID as a parameter: one past the i32 is matched as its text, which
// SQLite compares as the integer it spells (no other engine holds one).
dao::Variant RidValue(int64_t rid) {
  if (rid >= INT32_MIN && rid <= INT32_MAX) return dao::Variant(static_cast<int32_t>(rid));
  return dao::Variant(std::to_string(rid));
}

}  // namespace

void CTKZDoc::WriteClaimedResults(const std::vector<const SliceResult*>& same) {
  // Rows of one result are written by one statement, kDocClaimRows RIDs at
  // a time (the unused places repeat the first).
  if (!m_qdWriteRequest) {
    std::string sql = "UPDATE tblTKZRequest SET RequestState = [ValueState], RequestDiagnostic = [ValueText] "
                      "WHERE RID IN (";
    for (size_t i = 0; i < kDocClaimRows; ++i) sql += (i ? ", [ValueRID" : "[ValueRID") + std::to_string(i) + "]";
    m_qdWriteRequest.emplace(m_Database->TemporaryQueryDef(sql + ")"));
  }
  for (size_t from = 0; from < same.size(); from += kDocClaimRows) {
    m_qdWriteRequest->SetParameter("ValueState", same[from]->state);
    m_qdWriteRequest->SetParameter("ValueText", same[from]->text);
    for (size_t i = 0; i < kDocClaimRows; ++i) {
      const SliceResult* r = from + i < same.size() ? same[from + i] : same[from];
      m_qdWriteRequest->SetParameter("ValueRID" + std::to_string(i), RidValue(r->rid));
    }
    m_qdWriteRequest->Execute();
  }
}

void CTKZDoc::WriteClaimedResult(const SliceResult& r) { WriteClaimedResults({&r}); }

void CTKZDoc::KeepSliceResult(const SliceResult& r, const dao::Error& e) {
  if (r.rid >= 1 && r.rid <= INT32_MAX)
    KeepRequestResult(static_cast<int32_t>(r.rid), r.state, r.text, e);
  else
    LogPrintf("Error: Request row with RID %lld cannot be failed (error %d).\n", static_cast<long long>(r.rid),
              e.number());
}

bool CTKZDoc::WriteSliceResults() {
  // The results of a slice land with one commit.  The request ended (or
  // stays in process) whatever the database says: what a row is to show
  // and the database does not take waits for a later tick.
  std::vector<SliceResult> results;
  results.swap(m_SliceResults);
  if (results.empty()) return true;
  try {
    // Most rows of a slice end alike ("Complete."): one statement each
    // result, not each row.
    std::map<std::pair<int16_t, std::string>, std::vector<const SliceResult*>> alike;
    for (const SliceResult& r : results) alike[{r.state, r.text}].push_back(&r);
    m_Database->BeginTrans();
    for (const auto& [result, same] : alike) WriteClaimedResults(same);
    m_Database->CommitTrans();
  } catch (const dao::Error& e) {
    m_Database->Rollback();
    LogDbError(kDocLinePollRequests, e);
    if (WriteCanLandLater(e)) {
      for (const SliceResult& r : results) KeepSliceResult(r, e);
      return false;
    }
    // A row that refuses its result for good: each is written on its own,
    // so that the others land.
    for (const SliceResult& r : results) {
      try {
        WriteClaimedResult(r);
        if (r.rid >= 1 && r.rid <= INT32_MAX) m_Kept.requests.erase(static_cast<int32_t>(r.rid));
      } catch (const dao::Error& each) {
        LogDbError(kDocLinePollRequests, each);
        KeepSliceResult(r, each);
      }
    }
    return true;
  }
  for (const SliceResult& r : results)
    if (r.rid >= 1 && r.rid <= INT32_MAX) m_Kept.requests.erase(static_cast<int32_t>(r.rid));
  return true;
}

namespace {

// The text the dispatch writes for a request its handler accepted.
void SetDiagnostic(TKZRequestRow& row, const char* format, int32_t arg = 0) {
  char text[kRequestDiagnosticSize];
  std::snprintf(text, sizeof text, format, arg);
  CopyFieldText(row.RequestDiagnostic, sizeof row.RequestDiagnostic, text);
}

constexpr const char* kBadSubType = "Invalid Request subtype %d";

constexpr RequestSubTypes kRackConfigSubTypes[] = {
    {0, 0, "Rack configuration download"},
    {1, 1, "Rack configuration upload"},
};
constexpr RequestSubTypes kQxvSubTypes[] = {
    {0, 0, "QXV preset download"},
    {1, 1, "QXV preset upload"},
    {2, 2, "QXV preset select"},
    {3, 3, "QXV preset record"},
};
constexpr RequestSubTypes kBrevantSubTypes[] = {
    {0, 0, "Brevant preset download"},
    {1, 1, "Brevant preset upload"},
    {2, 2, "Brevant preset play"},
    {3, 3, "Brevant preset record"},
};
constexpr RequestSubTypes kRefreshSubTypes[] = {
    {100, 100, "Refresh of the rack tables"},
    {101, 101, "Refresh of the schedule"},
    {102, 102, "Refresh of the cleaner table (ignored)"},
    {103, 104, "Refresh of the node and rack tables"},
};
constexpr RequestSubTypes kNetPatchSubTypes[] = {
    kAnySubType("Network patch upload to the node whose NodeID is the sub-type"),
};
constexpr RequestSubTypes kLearnSubTypes[] = {
    {-1, -1, "Learn the loads of every dimmer of a rack"},
    {1, 256, "Learn the load of one dimmer (the sub-type) of a rack"},
};
constexpr RequestSubTypes kRelayCycleSubTypes[] = {
    {1, 1, "Relay cycle counts read"},
    {10, 10, "Relay cycle counts reset"},
};
constexpr RequestSubTypes kAnalogPatchSubTypes[] = {
    {20, 20, "Analog patch download"},
    {21, 21, "Analog patch upload"},
};
constexpr RequestSubTypes kCleanerSubTypes[] = {
    {22, 22, "Cleaner light switches off"},
    {23, 23, "Cleaner light switches on"},
};
constexpr RequestSubTypes kRoomLinkSubTypes[] = {
    {0, 0, "Brevant room link download"},
    {1, 1, "Brevant room link upload"},
};

void RunMacroRequest(CTKZDoc& doc, InProcRequest* request) {
  request->flags |= REQ_FLAG_MACRO | REQ_FLAG_MACRO_REQUEST;
  request->parent = request;
  request->MacroID = request->ZoneID;
  doc.RunMacroSteps(request);
}

constexpr RequestTypeEntry kRequestTypes[] = {
    {0, kRackConfigSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.RunRackConfigProcess(nullptr, r); },
     "Rack configuration transfer", nullptr, kBadSubType},
    {1, kQxvSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnQXVPresetRequest(r); }, "QXV presets", nullptr,
     kBadSubType},
    {2, kBrevantSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnBrevantPresetRequest(r); }, "Brevant presets",
     nullptr, kBadSubType},
    {3, {}, RunMacroRequest, "Macro", "Macro %d started", kBadSubType},
    {4, kRefreshSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnRefreshRequest(r); }, "Resident table refresh",
     nullptr, "Error: Unknown resident table refresh, sub-type %d."},
    {5, {}, [](CTKZDoc& d, InProcRequest* r) { d.StartManualLevels(r); }, "Manual levels of a dimmer group",
     "Manual level request process started", kBadSubType},
    {6, kNetPatchSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.SendNetworkPatch(nullptr, r); },
     "Network patch upload", "Network patch upload process started", kBadSubType},
    {7, {}, [](CTKZDoc& d, InProcRequest* r) { d.RequestTermination(r); }, "Termination",
     "TKZ terminating, please wait", kBadSubType},
    {8, kLearnSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.StartLearnLoads(r); }, "Learn loads",
     "Learning rack load(s)", kBadSubType},
    {9, kRelayCycleSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnRelayCycleRequest(r); }, "Relay cycle counts",
     nullptr, kBadSubType},
    {10, kAnalogPatchSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.TransferAnalogPatch(r); }, "Analog patch",
     nullptr, kBadSubType},
    {10, kCleanerSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnCleanerRequest(r); }, "Cleaner light switches",
     nullptr, kBadSubType},
    {11, {}, [](CTKZDoc& d, InProcRequest* r) { d.StartLearnLoads(r); }, "Learnt loads from a rack",
     "Retrieving learnt loads from rack", kBadSubType},
    {12, kRoomLinkSubTypes, [](CTKZDoc& d, InProcRequest* r) { d.OnRoomLinkRequest(r); }, "Brevant room links",
     "Brevant Room link request process started", kBadSubType},
    // Completes at once: "Complete.".
    {20, {}, [](CTKZDoc&, InProcRequest*) {}, "Nothing (completes at once)", nullptr, kBadSubType},
};

bool Lists(const RequestTypeEntry& entry, int32_t subType) {
  if (entry.subTypes.empty()) return true;  // the sub-type is not read
  for (const RequestSubTypes& s : entry.subTypes)
    if (subType >= s.first && subType <= s.last) return true;
  return false;
}

}  // namespace

std::span<const RequestTypeEntry> RequestTypes() { return kRequestTypes; }

const RequestTypeEntry* FindRequestType(int32_t type, int32_t subType, const RequestTypeEntry** knownType) {
  *knownType = nullptr;
  for (const RequestTypeEntry& entry : kRequestTypes) {
    if (entry.type != type) continue;
    if (*knownType == nullptr) *knownType = &entry;
    if (Lists(entry, subType)) return &entry;
  }
  return nullptr;
}

void CTKZDoc::DispatchRequest(InProcRequest* request) {
  const int16_t type = m_RequestRow.RequestType;
  const int32_t subType = m_RequestRow.RequestSubType;
  const RequestTypeEntry* knownType = nullptr;
  const RequestTypeEntry* entry = FindRequestType(type, subType, &knownType);
  if (entry == nullptr) {
    if (knownType != nullptr)
      FailRequest(knownType->badSubType, subType);
    else
      FailRequest("Error: Unknown or unimplemented TKZ request type %d.", type);
    return;
  }
  entry->handler(*this, request);
  // The text of a handler that keeps the request in process is the
  // dispatch's; a handler that ended the request keeps its own.
  if (entry->startedText != nullptr && m_RequestRow.RequestState == REQUEST_STATE_IN_PROCESS)
    SetDiagnostic(m_RequestRow, entry->startedText, request->ZoneID);
}

void CTKZDoc::RequestTermination(InProcRequest* request) {
  if (m_pTerminateRequest != nullptr) {
    FailRequest("Duplicate TKZ termination request ignored.");
    return;
  }
  // The frame closes, and with it the document, only once the comm thread
  // has shut down: without one the request could never end.
  if (!Comm().PostShutdown()) {
    FailRequest("Error: TKZ termination refused: the communications could not be asked to shut down.");
    return;
  }
  m_pTerminateRequest = request;
  request->expected = 1;
  SetDiagnostic(m_RequestRow, "TKZ terminating, please wait");
}

InProcRequest* CTKZDoc::AddRequest() {
  auto request = std::make_unique<InProcRequest>();
  request->ReqNum = m_nNextReqNum++;
  InProcRequest* raw = request.get();
  m_ReqMap[raw->ReqNum] = std::move(request);
  return raw;
}

InProcRequest* CTKZDoc::FindRequest(uint32_t reqNum) {
  auto it = m_ReqMap.find(reqNum);
  return it != m_ReqMap.end() ? it->second.get() : nullptr;
}

void CTKZDoc::FreeRequest(InProcRequest* request) {
  if (request == nullptr) return;
  if (request == m_pTerminateRequest) m_pTerminateRequest = nullptr;
  // A poll that stopped at the bound on requests in process goes on.
  if (m_bRoomWanted) {
    m_bRoomWanted = false;
    m_bPollMore = true;
  }
  auto it = m_ReqMap.find(request->ReqNum);
  if (it != m_ReqMap.end() && it->second.get() == request)
    m_ReqMap.erase(it);
  else
    delete request;
}

RackMsg* CTKZDoc::NewRackMsg(InProcRequest* request) {
  RackMsg* msg = AllocRackMsg();
  msg->ReqNum = request->ReqNum;
  msg->target = request->step;
  request->lastMsg = msg;
  ++request->expected;
  return msg;
}

void CTKZDoc::OnRackMsgHandedOff(uint32_t reqNum, const RackMsg* msg) {
  // Only the UI thread's own hand-offs concern the requests; the comm
  // thread's own messages never touch the document.
  if (reqNum == 0 || std::this_thread::get_id() != m_OwnerThread) return;
  InProcRequest* request = FindRequest(reqNum);
  if (request != nullptr && request->lastMsg == msg) request->lastMsg = nullptr;
}

InProcRequest* CTKZDoc::CountResponse(uint32_t reqNum, uint16_t rcode, int32_t target,
                                      const CompletionText& completion) {
  InProcRequest* request = FindRequest(reqNum);
  if (request == nullptr) {
    LogPrintf("Unknown ReqNum %d ignored.\n", static_cast<int>(reqNum));
    return nullptr;
  }
  ++request->received;
  if (request->Rcode == RC_OK) {
    request->Rcode = rcode;
    request->failingStep = static_cast<uint32_t>(target);
    if (!completion.empty())
      request->message = completion;
    else if (rcode != RC_OK)
      request->message.Clear();  // an earlier success's text does not describe the failure
  }
  return request;
}

void CTKZDoc::OnRackMsgDone(RackMsg* msg) {
  if (msg == nullptr) return;
  InProcRequest* request = CountResponse(msg->ReqNum, msg->Rcode, msg->target, msg->completion);
  if (request == nullptr) {
    FreeRackMsg(msg);
    return;
  }
  request->Rack = msg->Rack;
  // A message a builder handed back without sending it is no longer the
  // request's unsent one.
  if (request->lastMsg == msg) request->lastMsg = nullptr;
  if (RunDocContinuation(*this, msg, request)) return;
  FreeRackMsg(msg);
  CompleteRequest(request);
}

void CTKZDoc::RequestSent(InProcRequest* request) {
  request->flags |= REQ_FLAG_SENT;
  if (request->received >= request->expected) CompleteRequest(request);
}

void CTKZDoc::CompleteRequest(InProcRequest* request) {
  if (request == nullptr) return;
  if (request->received < request->expected || (request->flags & REQ_FLAG_SENT) == 0) return;

  int16_t state;
  if (request->Rcode == RC_OK) {
    state = REQUEST_STATE_SUCCEEDED;
    if (request->message.empty()) request->message.Set("Complete.");
  } else {
    state = (request->Rcode == RC_CANCELLED_BY_USER || request->Rcode == RC_CANCELLED_BY_SHUTDOWN)
                ? REQUEST_STATE_CANCELLED
                : REQUEST_STATE_FAILED;
    if (request->message.empty()) {
      if (const char* text = RcodeText(request->Rcode))
        request->message.Set("%s", CompletionArg::Text(text));
      else
        request->message.Set("Request failed, Rcode = 0x%04X", static_cast<int32_t>(request->Rcode));
    }
  }

  InProcRequest* parent = request->parent;
  if ((request->flags & REQ_FLAG_CHILD) != 0 && parent != nullptr && parent != request) {
    ++parent->received;
    if (parent->Rcode == RC_OK) {
      parent->Rcode = request->Rcode;
      parent->message = request->message;
    }
    CompleteRequest(parent);
  } else if ((request->flags & REQ_FLAG_SCHEDULED) != 0) {
    WriteScheduleState(request, state);
  } else {
    WriteBack(request, state);
  }
  FreeRequest(request);
}

bool CTKZDoc::WriteRequestResult(TKZRequestRow& row, int32_t rid, int16_t state, const std::string& text,
                                 bool onlyInProcess) {
  m_qdRequestRID->SetParameter("ValueRID", rid);
  dao::Recordset rs = m_qdRequestRID->OpenRecordset();
  rs.ReadRow(&row, sizeof row, kRequestRowBindings);
  if (onlyInProcess && row.RequestState != REQUEST_STATE_IN_PROCESS) return false;
  RefuseWriteIfHeld();
  rs.Edit();
  row.RequestState = state;
  // The column holds 254 characters: the text is cut, never refused.
  CopyFieldText(row.RequestDiagnostic, sizeof row.RequestDiagnostic, text);
  rs.SetField("RequestState", row.RequestState);
  rs.SetField("RequestDiagnostic", std::string(row.RequestDiagnostic));
  if (onlyInProcess) return rs.UpdateIf("RequestState", REQUEST_STATE_IN_PROCESS);
  rs.Update();
  return true;
}

bool CTKZDoc::StoreRequestResult(int32_t rid, int16_t state, const std::string& text) {
  if (!m_qdRequestRID) return false;
  // What its rack reported waits: the result lands after it.
  if (RackReportKept(rid)) {
    m_Kept.requests[rid] = {state, text};
    return false;
  }
  try {
    TKZRequestRow row{};
    WriteRequestResult(row, rid, state, text, false);
    m_Kept.requests.erase(rid);
    return true;
  } catch (const dao::Error& e) {
    LogDbError(kDocLineWriteBack, e);
    KeepRequestResult(rid, state, text, e);
    return false;
  }
}

void CTKZDoc::WriteBack(InProcRequest* request, int16_t state) {
  if (!m_qdRequestRID) return;
  char text[kRequestDiagnosticSize];
  CopyFieldText(text, sizeof text, request->message.Format());
  if (const DebugLines debugLines{g_bDocDebug}; debugLines && (state == REQUEST_STATE_SUCCEEDED || state == REQUEST_STATE_FAILED))
    LogPrintf("Request %d %s, \"%s\"\n", request->RID, state == REQUEST_STATE_SUCCEEDED ? "succeeded" : "failed",
              text);
  if (request->ReqNum == m_nDispatchReqNum) {
    // Its own dispatch writes the row buffer when the handler has returned.
    m_RequestRow.RequestState = state;
    CopyFieldText(m_RequestRow.RequestDiagnostic, sizeof m_RequestRow.RequestDiagnostic, text);
    return;
  }
  // A request of the slice being dispatched: its row's write is still to
  // come, and must show the end, not the start.
  for (SliceResult& r : m_SliceResults)
    if (r.rid == request->RID) {
      r.state = state;
      r.text = text;
      return;
    }
  StoreRequestResult(request->RID, state, text);
}
