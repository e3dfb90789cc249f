// Learn loads and manual levels: a rack's learnt loads into tblDimConfig
// (request types 8 and 11), and the manual levels of a dimmer group sent to
// its racks (request type 5, macro action 3).
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Comm.h"
#include "Doc.h"
#include "LogSink.h"
#include "RackMsg.h"
#include "RcCodes.h"

namespace {

// Location tags passed into a failed request's diagnostic. The learnt-loads test expects
// "Doc#4632: 3021:" in the row, which comes from the first of these.
constexpr int kDocLineStoreLearntLoads = 4632;
constexpr int kDocLineSetGroupLevels = 4727;
constexpr int kDocLineManualGroup = 4779;
constexpr int kDocLineSendManualLevels = 4836;

// StartLearnLoads compares against this type. Type 8 makes the rack learn before it reports. Any
// other type, such as 11 in the tests, only asks for the loads the rack already learnt.
constexpr int32_t kRequestTypeLearnLoads = 8;
// Used both as the most outputs a rack may have and as the highest rack number AppendRackOf
// accepts.
constexpr int kMaxRackOutputs = 256;
// DimIDs read per block from a dimmer group.
constexpr size_t kGroupBlock = 100;

#pragma pack(push, 1)
struct DimIdRow {
  int32_t DimID;
};
// Packed to 6 bytes. Only DimID is bound for reading; the two level fields are written through
// SetField, not read into the struct.
struct DimGroupRow {
  int32_t DimID;
  uint8_t ManualLevelEnable;
  uint8_t ManualLevel;
};
#pragma pack(pop)
static_assert(sizeof(DimGroupRow) == 6);

constexpr dao::Binding kDimIdBindings[] = {
    {"DimID", dao::BindType::kI32, offsetof(DimIdRow, DimID), 4},
};
constexpr dao::Binding kDimGroupBindings[] = {
    {"DimID", dao::BindType::kI32, offsetof(DimGroupRow, DimID), 4},
};
// Two bytes per channel: enable, level.
constexpr dao::Binding kManualLevelBindings[] = {
    {"ManualLevelEnable", dao::BindType::kU8, 0, 1},
    {"ManualLevel", dao::BindType::kU8, 1, 1},
};

// Appends the rack of a DimID unless it is the one appended last; a DimID
// that names no rack (1 to 256) is left out.
void AppendRackOf(std::vector<uint32_t>& racks, int32_t dimId) {
  // The rack is the thousands of a DimID, so 3002 gives rack 3.
  const int32_t rack = dimId / 1000;
  // The sign is checked on the DimID because integer division truncates toward zero. That means
  // -500 gives rack 0, and a negative DimID is refused before its rack is used.
  if (dimId < 0 || rack < 1 || rack > kMaxRackOutputs) {
    LogPrintf("Error: Ignoring dimmer %d of a dimmer group: no such rack.\n", dimId);
    return;
  }
  // Only a repeat of the last rack is dropped. A rack therefore gets one entry for each run of
  // consecutive rows that belong to it.
  if (racks.empty() || racks.back() != static_cast<uint32_t>(rack)) racks.push_back(static_cast<uint32_t>(rack));
}

}  // namespace

// ---- learn loads ----------------------------------------------------------------

void CTKZDoc::StartLearnLoads(InProcRequest* request) {
  if (request == nullptr) return;
  // Worked in 64 bits so that subtracting the base cannot overflow on any ZoneID. In the tests,
  // zone 10003 gives rack 3.
  const int64_t rack = static_cast<int64_t>(request->ZoneID) - kRackZoneBase;
  if (rack < 1 || rack > 256) {
    FailRequest("Error: Zone %d is not a rack, loads not learnt.", request->ZoneID);
    return;
  }
  // Each dimmer answers with two bytes. StoreLearntLoads checks the reply length against this
  // count.
  const int32_t dims = GetRackDigitalDims(static_cast<int32_t>(rack));
  RackMsg* msg = NewRackMsg(request);
  msg->Rack = static_cast<uint32_t>(rack);
  msg->count = dims;
  // The subtype picks the dimmer to learn. In the test, subtype 12 sends index byte 11.
  msg->index = request->RequestSubType;
  // When the rack's reply arrives, it is handed to StoreLearntLoads.
  msg->docContinuation = &CTKZDoc::StoreLearntLoads;
  if (request->RequestType == kRequestTypeLearnLoads)
    theComm.LearnLoads(msg, GetRackType(RackZoneId(static_cast<int32_t>(rack))));
  else
    theComm.GetLearntLoads(msg);
}

void CTKZDoc::StoreLearntLoads(RackMsg* msg, InProcRequest* request) {
  // A reply that did not succeed writes nothing but still falls through, so the message is freed
  // and the request completes with its own Rcode.
  if (msg != nullptr && request != nullptr && msg->Rcode == RC_OK) {
    // A negative count is treated as zero dimmers, so nothing is written.
    const size_t count = msg->count > 0 ? static_cast<size_t>(msg->count) : 0;
    const uint8_t* reply = msg->Reply();
    // The reply needs two bytes per dimmer. For example, 12 dimmers need at least 24 bytes.
    if (reply == nullptr || msg->ReplySize() < 2 * count) {
      LogPrintf("Error: Learnt loads of rack %d: reply shorter than its %d dimmers.\n",
                static_cast<int>(msg->Rack), msg->count);
      request->Rcode = RC_INVALID_RESPONSE;
      request->message.Clear();
    } else if (m_Database) {
      try {
        // The query's rows are taken in order, and reply pair d goes into the d-th row.
        dao::QueryDef q = m_Database->QueryDefs("TKZqryLearntWatts");
        q.SetParameter("ValueZoneID", request->ZoneID);
        dao::Recordset rs = q.OpenRecordset();
        for (size_t d = 0; d < count; ++d) {
          // Low byte first. For example, the bytes 0xF3, 0x03 give 1011.
          const int32_t watts = reply[2 * d] | (reply[2 * d + 1] << 8);
          rs.Edit();
          rs.SetField("LearntWattage", watts);
          rs.Update();
          // If there are fewer rows than dimmers, the next Edit fails and the rows already updated
          // stay written. The test with 2 rows for 4 dimmers keeps 300,301 and fails with 3021.
          rs.MoveNext();
        }
      } catch (const dao::Error& e) {
        RackDataNotStored(request, kDocLineStoreLearntLoads, e);
      }
    }
  }
  // This runs on every path, so each reply frees its message and ends its request exactly once
  // here.
  FreeRackMsg(msg);
  CompleteRequest(request);
}

// ---- manual levels --------------------------------------------------------------

void CTKZDoc::StartManualLevels(InProcRequest* request) {
  // Without a database this returns with neither a message sent nor the request failed.
  if (request == nullptr || !m_Database) return;
  std::vector<uint32_t> racks;
  try {
    dao::QueryDef q = m_Database->QueryDefs("TKZqryManualGroup");
    q.SetParameter("ValueDimGroupID", request->ZoneID);
    dao::Recordset rs = q.OpenRecordset();
    DimIdRow rows[kGroupBlock];
    // GetRows returns how many rows it filled; 0 ends the loop.
    for (size_t n; (n = rs.GetRows(rows, sizeof rows[0], kGroupBlock, kDimIdBindings)) > 0;)
      for (size_t i = 0; i < n; ++i) AppendRackOf(racks, rows[i].DimID);
  } catch (const dao::Error& e) {
    // After a read error, no level is sent to any rack.
    DBExceptionDiag(request, kDocLineManualGroup, static_cast<int32_t>(e.code()), e.description().c_str());
    return;
  }
  // An empty group gives no racks. No message is made, and the test sees the request complete as
  // soon as it is sent.
  SendManualLevels(racks, request);
}

void CTKZDoc::SetGroupManualLevels(InProcRequest* request, int32_t group, int32_t enable, int32_t level) {
  if (request == nullptr || !m_Database) return;
  // A level out of range changes no row and sends nothing. The macro test with 150 keeps every row
  // and sends no message.
  if (level < 0 || level > 100) {
    LogPrintf("Error: Manual level %d%% of dimmer group %d out of range 0-100, not set.\n", level, group);
    return;
  }
  std::vector<uint32_t> racks;
  try {
    dao::QueryDef q = m_Database->QueryDefs("TKZqryDimGroup");
    q.SetParameter("ValueDimGroupID", group);
    dao::Recordset rs = q.OpenRecordset();
    // Each group row is edited in place, and its rack is collected as it is read.
    for (; !rs.IsEOF(); rs.MoveNext()) {
      DimGroupRow row{};
      rs.ReadRow(&row, sizeof row, kDimGroupBindings);
      AppendRackOf(racks, row.DimID);
      rs.Edit();
      // Stored as the database's flag (-1 true, 0 false).
      rs.SetField("ManualLevelEnable", static_cast<int16_t>(enable != 0 ? -1 : 0));
      rs.SetField("ManualLevel", static_cast<int16_t>(level));
      rs.Update();
    }
  } catch (const dao::Error& e) {
    // Rows updated before the error stay written, but no level is sent.
    DBExceptionDiag(request, kDocLineSetGroupLevels, static_cast<int32_t>(e.code()), e.description().c_str());
    return;
  }
  SendManualLevels(racks, request);
}

void CTKZDoc::SendManualLevels(std::span<const uint32_t> racks, InProcRequest* request) {
  if (request == nullptr || !m_Database) return;
  try {
    // One query definition serves every rack. Its recordset is opened for the first rack and
    // requeried with the next zone after that.
    dao::QueryDef q = m_Database->QueryDefs("TKZqryManualLevels");
    std::optional<dao::Recordset> rs;
    for (uint32_t rack : racks) {
      const int32_t n = GetRackOutputCount(static_cast<int32_t>(rack));
      // A count outside 1-256 goes to the builder without data, which
      // refuses it: the request learns of it as a failed message.
      const size_t channels = n >= 1 && n <= kMaxRackOutputs ? static_cast<size_t>(n) : 0;
      // Channels with no row keep enable 0 and level 0.
      std::vector<uint8_t> levels(2 * channels, 0);
      q.SetParameter("ValueZoneID", RackZoneId(static_cast<int32_t>(rack)));
      if (!rs)
        rs.emplace(q.OpenRecordset());
      else
        rs->Requery();
      // Rows are laid out at a stride of 2 bytes, matching the bindings' offsets 0 and 1.
      if (channels > 0) rs->GetRows(levels.data(), 2, channels, kManualLevelBindings);
      RackMsg* msg = NewRackMsg(request);
      msg->Rack = rack;
      msg->count = n;
      msg->data = std::move(levels);
      // Each message carries the whole rack's channels, not only the group's dimmers.
      theComm.SetManualLevelPairs(msg);
    }
  } catch (const dao::Error& e) {
    // Messages already handed on for earlier racks stay sent; later racks get none.
    DBExceptionDiag(request, kDocLineSendManualLevels, static_cast<int32_t>(e.code()), e.description().c_str());
  }
}
