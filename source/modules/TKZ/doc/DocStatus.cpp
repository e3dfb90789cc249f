// Node and rack status write-back: ConnectStatus of tblNodeStatus and
// tblRackStatus, the racks' RACK_INFO_UP, and one outage record per outage
// (type 1000 for a rack, 1001 for a node).
#include <climits>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>

#include "DebugLines.h"
#include "Doc.h"
#include "DisplayFlags.h"
#include "LogSink.h"
#include "platform/time/clock.h"

namespace {

#pragma pack(push, 1)
// Packed so the offsetof values in the bindings below match the byte layout that ReadRow fills:
// NodeID at 0, ConnectStatus at 4, NodeName at 6, with no padding between them.
struct NodeStatusRow {
  int32_t NodeID;
  int16_t ConnectStatus;
  char NodeName[50];
};
#pragma pack(pop)

// Each entry names a column, its type, where in NodeStatusRow it is copied and how many bytes it
// takes; ReadRow uses these to place the current row's columns.
constexpr dao::Binding kNodeStatusBindings[] = {
    {"NodeID", dao::BindType::kI32, offsetof(NodeStatusRow, NodeID), 4},
    {"ConnectStatus", dao::BindType::kI16, offsetof(NodeStatusRow, ConnectStatus), 2},
    {"NodeName", dao::BindType::kText, offsetof(NodeStatusRow, NodeName), 50},
};

// Node ids whose outage record still fits RackNumber (1000 + id in 16 bits).
constexpr int32_t kMaxRecordedNodeId = INT16_MAX - kFaultNodeBase;

const char* UpDown(bool up) { return up ? "up" : "down"; }

// Going down stamps the arise time and coming up the subside time, leaving the other unset; in the
// tests a down then an up for the same type and rack ends as one row with both set.
void SetOutage(FaultRecord& r, bool up, FaultDate now) {
  if (up)
    r.SubsideTimestamp = now;
  else
    r.AriseTimestamp = now;
}

}  // namespace

// The local clock as an OLE date, the form the fault records' timestamps take.
FaultDate CTKZDoc::NowDate() const {
  return FaultDate{platform::time::ToOleDate(TheClock().Local()), 0};
}

// Reads the node's status row first, hands it to onRow, and only then edits ConnectStatus. Any
// dao::Error is thrown to the caller, including when no row exists for the node.
void CTKZDoc::WriteNodeConnect(int32_t nodeId, int16_t status,
                               const std::function<void(int32_t, int16_t, const char*)>& onRow) {
  dao::QueryDef q = m_Database->QueryDefs("TKZqryNodeStatus");
  q.SetParameter("ValueNodeID", nodeId);
  dao::Recordset rs = q.OpenRecordset();
  NodeStatusRow row{};
  rs.ReadRow(&row, sizeof row, kNodeStatusBindings);
  // The text column may fill all 50 bytes, so the last byte is forced to end the string.
  row.NodeName[sizeof row.NodeName - 1] = '\0';
  // onRow runs before RefuseWriteIfHeld and the edit, so the caller gets the node's name even when
  // the write is then refused.
  if (onRow) onRow(row.NodeID, row.ConnectStatus, row.NodeName);
  RefuseWriteIfHeld();
  rs.Edit();
  rs.SetField("ConnectStatus", static_cast<int32_t>(status));
  rs.Update();
}

// Writes one column of the rack's tblRackStatus row, keyed by RackZoneId. The ReadRow before the
// edit throws when the rack has no status row, so nothing is written for it.
void CTKZDoc::WriteRackStatusField(int32_t rack, std::string_view column, const dao::Variant& value) {
  dao::QueryDef q = m_Database->QueryDefs("TKZqryRackStatus");
  q.SetParameter("ValueZoneID", RackZoneId(rack));
  dao::Recordset rs = q.OpenRecordset();
  RackStatusRow row{};
  rs.ReadRow(&row, sizeof row, kRackStatusBindings);
  RefuseWriteIfHeld();
  rs.Edit();
  rs.SetField(column, value);
  rs.Update();
}

void CTKZDoc::WriteRackConnect(int32_t rack, int16_t status) {
  WriteRackStatusField(rack, "ConnectStatus", static_cast<int32_t>(status));
}

void CTKZDoc::SetNodeStatus(int32_t nodeId, bool up) {
  std::string name;
  bool named = false;
  // Without a database nothing is written or kept, but the rack cascade and the outage record
  // below still run.
  if (m_Database) {
    const int16_t status = up ? 1 : 0;
    try {
      WriteNodeConnect(nodeId, status, [&](int32_t, int16_t, const char* nodeName) {
        name = nodeName;
        named = true;
        if (const DebugLines debugLines{g_bDocDebug}; debugLines) LogPrintf("Node \"%s\" is now %s.\n", name.c_str(), UpDown(up));
      });
      // A write that lands drops any older kept value for this node, so a later retry cannot put
      // it back.
      m_Kept.nodeStatus.erase(nodeId);
    } catch (const dao::Error& e) {
      LogDbError(kDocLineNodeStatus, e);
      // The status is held for a later retry. A newer refused value replaces an older one.
      KeepLatest(m_Kept.nodeStatus, nodeId, status, e);
    }
  }
  // Without a row the record still names the node.
  if (!named) name = "NodeID " + std::to_string(nodeId);

  // Only going down cascades. When the node comes back up its racks stay down until each one
  // reports its own status.
  if (!up) {
    // The query is prepared once and re-run for each rack.  A rack whose
    // status row cannot be written is logged and the walk goes on, so the
    // node's other racks still go down.
    std::optional<dao::QueryDef> q;
    std::optional<dao::Recordset> rs;
    // The rack map is walked in full. Each rack whose NodeID matches is taken down.
    for (auto& [key, info] : m_RackMap) {
      if (!info || info->NodeID != nodeId) continue;
      // RackNumber 0 stands for kFaultMaxRack. In the tests this is rack 256, whose zone key is
      // 10256.
      const int32_t rack = info->RackNumber == 0 ? kFaultMaxRack : info->RackNumber;
      if (const DebugLines debugLines{g_bDocDebug}; debugLines)
        LogPrintf("Rack %d is now down (because it's connected to NodeID %d).\n", rack, nodeId);
      // The flag is cleared before any database work, so a rack whose row write fails is still
      // marked down.
      info->flags &= ~RACK_INFO_UP;
      if (!m_Database) continue;
      try {
        // The query is created on the first matching rack. If QueryDefs throws, q stays empty and
        // the next rack tries again.
        if (!q) q.emplace(m_Database->QueryDefs("TKZqryRackStatus"));
        q->SetParameter("ValueZoneID", RackZoneId(rack));
        // The first rack opens the recordset. Later racks requery it with the new ValueZoneID.
        if (!rs)
          rs.emplace(q->OpenRecordset());
        else
          rs->Requery();
        RackStatusRow row{};
        rs->ReadRow(&row, sizeof row, kRackStatusBindings);
        RefuseWriteIfHeld();
        rs->Edit();
        rs->SetField("ConnectStatus", static_cast<int32_t>(0));
        rs->Update();
        m_Kept.rackStatus.erase(rack);
      } catch (const dao::Error& e) {
        LogDbError(kDocLineNodeRacks, e);
        KeepLatest(m_Kept.rackStatus, rack, int16_t{0}, e);
      }
    }
  }

  // The check runs after the status writes and the cascade, so only the record is skipped. For
  // example, 31767 gives RackNumber 32767 and fits, 31768 does not, and negative ids are refused
  // too.
  if (nodeId < 0 || nodeId > kMaxRecordedNodeId) {
    LogPrintf("Error: No outage record for node %d: its id does not fit a fault record.\n", nodeId);
    return;
  }
  FaultRecord r;
  r.FaultType = FAULT_TYPE_NODE_DOWN;
  // For example, node 5 gives RackNumber 1005.
  r.RackNumber = static_cast<int16_t>(kFaultNodeBase + nodeId);
  r.args[0] = FaultArg::Text(name.c_str());
  SetOutage(r, up, NowDate());
  WriteFaultRecords(&r, 1);
}

void CTKZDoc::SetRackStatus(int32_t rack, bool up) {
  // Out-of-range numbers and racks that are not loaded get no status write and no outage record.
  if (rack < 1 || rack > kFaultMaxRack) {
    LogPrintf("Error: Status of rack %d ignored: not a rack number.\n", rack);
    return;
  }
  RackInfo* info = FindRackInfo(rack);
  if (info == nullptr) {
    LogPrintf("Error: Status of rack %d ignored: the rack is not loaded.\n", rack);
    return;
  }
  const bool wasUp = (info->flags & RACK_INFO_UP) != 0;
  // Only a change of the up flag writes ConnectStatus.
  if (wasUp != up) {
    if (const DebugLines debugLines{g_bDocDebug}; debugLines) LogPrintf("Rack %d has gone %s.\n", rack, UpDown(up));
    if (up)
      info->flags |= RACK_INFO_UP;
    else
      info->flags &= ~RACK_INFO_UP;
    if (m_Database) {
      const int16_t status = up ? 1 : 0;
      try {
        WriteRackConnect(rack, status);
        m_Kept.rackStatus.erase(rack);
      } catch (const dao::Error& e) {
        LogDbError(kDocLineRackStatus, e);
        KeepLatest(m_Kept.rackStatus, rack, status, e);
      }
    }
  }
  // The record is written on every call. A repeated down renews the arise time of the open outage,
  // as the tests show.
  FaultRecord r;
  r.FaultType = FAULT_TYPE_RACK_DOWN;
  r.RackNumber = static_cast<int16_t>(rack);
  r.args[0] = FaultArg::Number(rack);
  SetOutage(r, up, NowDate());
  WriteFaultRecords(&r, 1);
}

// ---- free forwarders ------------------------------------------------------------

void DocSetNodeStatus(int32_t nodeId, bool up) {
  // With no document the status is dropped without a log line.
  if (g_pDoc != nullptr) g_pDoc->SetNodeStatus(nodeId, up);
}

void DocSetRackStatus(int32_t rack, bool up) {
  if (g_pDoc != nullptr) g_pDoc->SetRackStatus(rack, up);
}

void DocOnNodeStatus(uintptr_t wParam, intptr_t lParam) {
  // lParam is the node id and wParam is nonzero for up. The range check comes before the narrowing
  // cast, so a value such as 1 << 40 is never truncated into a valid id.
  if (lParam < 0 || lParam > INT32_MAX) {
    LogPrintf("Error: Node status for node %lld ignored: not a node id.\n", static_cast<long long>(lParam));
    return;
  }
  DocSetNodeStatus(static_cast<int32_t>(lParam), wParam != 0);
}

void DocOnRackStatus(uintptr_t wParam, intptr_t lParam) {
  // lParam must be a rack number from 1 to kFaultMaxRack. Otherwise it is logged and dropped
  // before the cast.
  if (lParam < 1 || lParam > kFaultMaxRack) {
    LogPrintf("Error: Rack status for rack %lld ignored: not a rack number.\n", static_cast<long long>(lParam));
    return;
  }
  DocSetRackStatus(static_cast<int32_t>(lParam), wParam != 0);
}
