// The resident tables: nodes and their ports, racks and their zones, loaded
// from the plant configuration and handed to the comm thread.
#include <cstddef>
#include <cstring>

#include "CommLoad.h"
#include "DebugLines.h"
#include "DisplayFlags.h"
#include "Doc.h"
#include "LogSink.h"
#include "TextField.h"

namespace {

// Source name of the loads' error lines.
constexpr char kTablesSourceName[] = "doc";

// Text columns are read with room for the schema's 50 characters.
constexpr size_t kTextColumn = 51;

#pragma pack(push, 1)
// Packed so each field sits at exactly the offset the binding tables below give it, with no
// padding bytes. Each struct is one query row. ReadRow is handed the struct's full size, so a
// field added here also needs its binding entry; otherwise it stays zero from the row's
// value-initialisation.
struct NodePortRow {
  int32_t NodeID;
  char NodeName[kTextColumn];
  char IPAddress[kTextColumn];
  int16_t PortNumber;
  int16_t PortCategory;
  char Name[kTextColumn];  // the node type's name
};
struct RackNodeRow {
  int32_t NodeID;
  int16_t RackNumber;
  int16_t PortNumber;
  char IPAddress[kTextColumn];
  char Name[kTextColumn];  // the node type's name
};
struct QxvZoneRow {
  int32_t ZoneID;
  uint8_t PresetNumber;
};
struct BvtZoneRow {
  int32_t ZoneID;
  uint8_t RoomNumber;
  uint8_t PresetNumber;
};
#pragma pack(pop)

// Each entry pairs a column name with its type, the offset of its row field and the number of
// bytes ReadRow may fill there. Text fields get the whole kTextColumn buffer.
constexpr dao::Binding kNodePortBindings[] = {
    {"NodeID", dao::BindType::kI32, offsetof(NodePortRow, NodeID), 4},
    {"NodeName", dao::BindType::kText, offsetof(NodePortRow, NodeName), kTextColumn},
    {"IPAddress", dao::BindType::kText, offsetof(NodePortRow, IPAddress), kTextColumn},
    {"PortNumber", dao::BindType::kI16, offsetof(NodePortRow, PortNumber), 2},
    {"PortCategory", dao::BindType::kI16, offsetof(NodePortRow, PortCategory), 2},
    {"Name", dao::BindType::kText, offsetof(NodePortRow, Name), kTextColumn},
};
constexpr dao::Binding kRackNodeBindings[] = {
    {"NodeID", dao::BindType::kI32, offsetof(RackNodeRow, NodeID), 4},
    {"RackNumber", dao::BindType::kI16, offsetof(RackNodeRow, RackNumber), 2},
    {"PortNumber", dao::BindType::kI16, offsetof(RackNodeRow, PortNumber), 2},
    {"IPAddress", dao::BindType::kText, offsetof(RackNodeRow, IPAddress), kTextColumn},
    {"Name", dao::BindType::kText, offsetof(RackNodeRow, Name), kTextColumn},
};
constexpr dao::Binding kQxvZoneBindings[] = {
    {"ZoneID", dao::BindType::kI32, offsetof(QxvZoneRow, ZoneID), 4},
    {"PresetNumber", dao::BindType::kU8, offsetof(QxvZoneRow, PresetNumber), 1},
};
constexpr dao::Binding kBvtZoneBindings[] = {
    {"ZoneID", dao::BindType::kI32, offsetof(BvtZoneRow, ZoneID), 4},
    {"RoomNumber", dao::BindType::kU8, offsetof(BvtZoneRow, RoomNumber), 1},
    {"PresetNumber", dao::BindType::kU8, offsetof(BvtZoneRow, PresetNumber), 1},
};

// Supervisory ports are of this category.
constexpr int16_t kSupervisoryPort = 2;

// Error lines come out as "doc:<where>: Error <number> : <description>". The open test looks for
// exactly this form, as "doc:LoadNodes: Error 3049 : ...".
void LogLoadError(const char* where, const dao::Error& e) {
  LogPrintf("%s:%s: Error %d : %s\n", kTablesSourceName, where, e.number(), e.description().c_str());
}

// Strips trailing spaces in place, so "N1   " becomes "N1". Leading spaces, tabs and other
// whitespace stay. An empty string is left as it is.
void TrimTrailingBlanks(char* text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

// Needed where a zeroed integer field cannot tell a null column from a stored 0. A null PortNumber
// reads as 0, just like port 0 does.
bool IsNull(dao::Recordset& rs, const char* column) { return rs.GetField(column).is_null(); }

}  // namespace

// Turns a port number into an index into a node's port slots. Node types whose name contains
// "Test" count one lower and every other type one higher, so port 3 is slot 2 on a "Test" type and
// slot 4 otherwise. A null type name counts as not "Test". Callers check the result against 0 and
// kPortSlots.
int32_t NodePortSlot(const char* nodeTypeName, int32_t portNumber) {
  const bool test = nodeTypeName != nullptr && std::strstr(nodeTypeName, "Test") != nullptr;
  return test ? portNumber - 1 : portNumber + 1;
}

std::optional<uint32_t> CTKZDoc::ParseIpAddress(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  uint32_t address = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    uint32_t value = 0;
    size_t digits = 0;
    // Reading stops at a fourth digit so a long run of digits cannot overflow value. A part that
    // reached four digits is refused just below.
    while (!text.empty() && text.front() >= '0' && text.front() <= '9' && digits < 4) {
      value = value * 10 + static_cast<uint32_t>(text.front() - '0');
      text.remove_prefix(1);
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return std::nullopt;
    // Each accepted part shifts the earlier ones up by eight bits. After "192.168" the value is
    // 0xC0A8.
    address = (address << 8) | value;
  }
  if (!text.empty()) return std::nullopt;
  return address;
}

// ---- nodes --------------------------------------------------------------------

void CTKZDoc::LoadNodes() {
  // Counts for the closing log line. With no database both stay 0 and the line is still written.
  int nodes = 0;
  int ports = 0;
  if (m_Database) {
    // Consecutive rows with the same NodeID build one node. A change of NodeID begins a new node
    // and hands over the one before. first makes sure the first row also begins a node.
    int32_t previous = -1;
    bool first = true;
    bool usable = false;  // the node being built has an address: it is handed over
    NodeDesc desc;
    char name[kTextColumn] = {};
    // AddNode gets the address of desc, and desc.name points into name. Both are overwritten when
    // the next node begins, so the handover has to happen before that reset. A node without a
    // usable address is dropped without being counted.
    auto handOver = [&] {
      if (!usable) return;
      ++nodes;
      Comm().AddNode(&desc);
    };
    try {
      dao::Recordset rs = m_Database->QueryDefs("TKZqryNodePorts").OpenRecordset();
      for (; !rs.IsEOF(); rs.MoveNext()) {
        NodePortRow row{};
        rs.ReadRow(&row, sizeof row, kNodePortBindings);
        if (row.NodeID != previous || first) {
          previous = row.NodeID;
          if (first)
            first = false;
          else
            handOver();
          // Reset so that the previous node's port flags and address do not carry over into this
          // one.
          desc = NodeDesc{};
          // The text may fill the whole buffer, so the copy is terminated by hand before the
          // padding blanks are trimmed.
          std::memcpy(name, row.NodeName, sizeof name);
          name[sizeof name - 1] = '\0';
          TrimTrailingBlanks(name);
          desc.nodeId = static_cast<uint32_t>(row.NodeID);
          desc.name = name;
          const std::optional<uint32_t> address = ParseIpAddress(row.IPAddress);
          // A negative NodeID is refused too, because desc.nodeId holds it unsigned.
          usable = address.has_value() && row.NodeID >= 0;
          if (usable)
            desc.address = *address;
          else
            LogPrintf("Error: Node %d (\"%s\") has no valid IP address \"%s\", ignored.\n", row.NodeID,
                      name, row.IPAddress);
        }
        // Rows of an unusable node, and ports of any category other than supervisory, are skipped
        // without counting.
        if (!usable || row.PortCategory != kSupervisoryPort) continue;
        // The port number is read as unsigned, so a stored -1 becomes 65535. The error line prints
        // that same unsigned value.
        const int32_t slot = NodePortSlot(row.Name, static_cast<uint16_t>(row.PortNumber));
        // Without the null check, a null PortNumber would read as 0 and map to slot 1, or to -1 on
        // a "Test" type.
        if (IsNull(rs, "PortNumber") || slot < 0 || slot >= kPortSlots) {
          LogPrintf("Error: Port %d of node %d has no port slot, ignored.\n",
                    static_cast<int>(static_cast<uint16_t>(row.PortNumber)), row.NodeID);
          continue;
        }
        desc.portFlags[slot] = 1;
        ++ports;
      }
      // The loop hands a node over only when the next one begins, so the last node is handed over
      // here. With no rows, first stays true and nothing is handed over.
      if (!first) handOver();
    } catch (const dao::Error& e) {
      // An error ends the load. Nodes already handed over stay with the comm thread, the node
      // being built is not handed over, and the counts logged cover only what was done.
      LogLoadError("LoadNodes", e);
    }
  }
  LogPrintf("Loaded %d node(s) and %d supervisory port(s).\n", nodes, ports);
}

// ---- racks and their nodes ----------------------------------------------------

void CTKZDoc::LoadRack2Node() {
  // Both flags are cleared on every record before reading. After this, HAS_NODE marks exactly the
  // racks a valid row names, and CONFIGURED waits for LoadRack2Zone to set it again. LoadRack2Zone
  // erases or downs records by these flags, so it has to run after this load. The flags are
  // cleared even when there is no database.
  for (auto& [number, info] : m_RackMap) info->flags &= ~(RACK_INFO_HAS_NODE | RACK_INFO_CONFIGURED);
  if (!m_Database) return;
  try {
    dao::Recordset rs = m_Database->QueryDefs("TKZqryLoadRack2Node").OpenRecordset();
    for (; !rs.IsEOF(); rs.MoveNext()) {
      RackNodeRow row{};
      rs.ReadRow(&row, sizeof row, kRackNodeBindings);
      // IsRackNumber takes 1 to 256, as the message says. Rows outside that range never create a
      // record.
      if (!IsRackNumber(row.RackNumber)) {
        LogPrintf("Error: Rack %d of node %d is not a rack number (1 to 256), ignored.\n", row.RackNumber,
                  row.NodeID);
        continue;
      }
      const int32_t slot = NodePortSlot(row.Name, row.PortNumber);
      // A negative NodeID is refused because RackDesc holds it unsigned.
      if (IsNull(rs, "PortNumber") || slot < 0 || slot >= kPortSlots || row.NodeID < 0) {
        LogPrintf("Error: Rack %d on port %d of node %d has no port slot, ignored.\n", row.RackNumber,
                  row.PortNumber, row.NodeID);
        continue;
      }
      const auto rack = static_cast<uint32_t>(row.RackNumber);
      // operator[] inserts an empty pointer for a rack number not yet seen, and it is filled at
      // once. A record made here has no configuration until LoadRack2Zone reads one.
      auto& slotRecord = m_RackMap[rack];
      if (!slotRecord) {
        slotRecord = std::make_unique<RackInfo>();
        slotRecord->RackNumber = static_cast<uint16_t>(rack);
      }
      RackInfo& info = *slotRecord;
      // When several rows name the same rack, every row goes to AddRack, but the record keeps the
      // last row's node and slot.
      info.flags |= RACK_INFO_HAS_NODE;
      info.portSlot = slot;
      info.NodeID = row.NodeID;
      RackDesc desc;
      desc.nodeId = static_cast<uint32_t>(row.NodeID);
      desc.rack = rack;
      desc.portSlot = static_cast<uint8_t>(slot);
      Comm().AddRack(&desc);
    }
    LogPrintf("Loaded node associations for %d racks.\n", static_cast<int>(rs.RecordCount()));
  } catch (const dao::Error& e) {
    LogLoadError("LoadNodes()", e);
  }
}

// ---- rack configuration and zones ---------------------------------------------

void CTKZDoc::LoadRack2Zone() {
  if (!m_Database) return;
  bool zoneAdded = false;
  bool configRead = false;  // every row of tblRackConfig was read
  try {
    dao::Recordset rs = m_Database->OpenTable("tblRackConfig");
    for (; !rs.IsEOF(); rs.MoveNext()) {
      RackConfigRow row{};
      rs.ReadRow(&row, sizeof row, kRackConfigBindings);
      if (!IsRackNumber(row.RackNumber)) {
        LogPrintf("Error: Rack configuration of rack %d is not a rack number (1 to 256), ignored.\n",
                  row.RackNumber);
        continue;
      }
      const auto rack = static_cast<uint32_t>(row.RackNumber);
      auto& slotRecord = m_RackMap[rack];
      if (!slotRecord) {
        slotRecord = std::make_unique<RackInfo>();
        // -1 marks a record with no node. Records made by LoadRack2Node set NodeID from their row
        // instead.
        slotRecord->NodeID = -1;
        slotRecord->RackNumber = static_cast<uint16_t>(rack);
      }
      RackInfo& info = *slotRecord;
      info.ZoneParentID = static_cast<uint32_t>(row.ZoneParentID);
      info.DigitalDimsFitted = row.DigitalDimsFitted;
      info.AnalogOutputs = row.AnalogOutputs;
      info.flags |= RACK_INFO_CONFIGURED;
      // Every configured rack's ZoneParentID gets a zone record. A zone first seen now sets
      // zoneAdded. Zone records are never removed here, even when no rack names them any more.
      auto& zone = m_ZoneMap[info.ZoneParentID];
      if (!zone) {
        zone = std::make_unique<ZoneStatus>();
        zoneAdded = true;
      }
    }
    // Set only when the loop ends without an error, so a failed read erases no records below.
    configRead = true;
  } catch (const dao::Error& e) {
    LogLoadError("LoadRack2Zone", e);
  }

  // Only a configuration read to its end tells which racks it no longer
  // lists; after a failed read every record stays.  A rack that the
  // rack-to-node load no longer names loses its node, so nothing goes to its
  // old port; one that was up is written down.
  for (auto it = m_RackMap.begin(); it != m_RackMap.end();) {
    RackInfo& info = *it->second;
    // A rack left out of a fully read configuration is erased, whether or not it has a node.
    if (configRead && (info.flags & RACK_INFO_CONFIGURED) == 0) {
      it = m_RackMap.erase(it);
      continue;
    }
    // A rack that lost its node in LoadRack2Node is reported down if it was up. Its NodeID is then
    // reset to -1, the same as a record made without a node.
    if ((info.flags & RACK_INFO_HAS_NODE) == 0) {
      if ((info.flags & RACK_INFO_UP) != 0) {
        if (const DebugLines debugLines{g_bDocDebug}; debugLines)
          LogPrintf("Rack %d is now down (because it was connected to NodeID %d).\n", info.RackNumber,
                    info.NodeID);
        SetRackStatus(info.RackNumber, false);
        info.flags &= ~RACK_INFO_UP;
      }
      info.NodeID = -1;
    }
    ++it;
  }

  // Presets are read back only when some zone was added, but then for every known zone, old ones
  // included. Their last poll-report values are replaced by what the tables hold.
  if (!zoneAdded) return;
  LogPrintf("(re)Loading current Zone state\n");
  try {
    dao::Recordset rs = m_Database->OpenTable("tblQXVZone");
    for (; !rs.IsEOF(); rs.MoveNext()) {
      QxvZoneRow row{};
      rs.ReadRow(&row, sizeof row, kQxvZoneBindings);
      // Rows for zones with no record are skipped silently.
      if (ZoneStatus* zone = FindZoneStatus(static_cast<uint32_t>(row.ZoneID)))
        zone->lastQxvPreset = static_cast<int8_t>(row.PresetNumber);
    }
  } catch (const dao::Error& e) {
    LogLoadError("LoadRack2Zone", e);
  }
  // A separate try, so a failed QXV read does not stop the Brevant presets from loading.
  try {
    dao::Recordset rs = m_Database->OpenTable("tblBvtZone");
    for (; !rs.IsEOF(); rs.MoveNext()) {
      BvtZoneRow row{};
      rs.ReadRow(&row, sizeof row, kBvtZoneBindings);
      ZoneStatus* zone = FindZoneStatus(static_cast<uint32_t>(row.ZoneID));
      if (zone == nullptr) continue;
      if (row.RoomNumber < 1 || row.RoomNumber > kZoneRooms) {
        LogPrintf("Error: Brevant preset of room %d in zone %d is not a room (1 to 16), ignored.\n",
                  row.RoomNumber, row.ZoneID);
        continue;
      }
      // Rooms are counted from 1 and stored from index 0, so room 1 goes to lastBvtPresets[0].
      zone->lastBvtPresets[row.RoomNumber - 1] = row.PresetNumber;
    }
  } catch (const dao::Error& e) {
    LogLoadError("LoadRack2Zone", e);
  }
}

// ---- lookups ------------------------------------------------------------------

RackInfo* CTKZDoc::FindRackInfo(int64_t rack) {
  // The check comes before the cast so an out-of-range value cannot wrap onto a valid key. Without
  // it, 2^32+5 would cast to rack 5.
  if (!IsRackNumber(rack)) return nullptr;
  auto it = m_RackMap.find(static_cast<uint32_t>(rack));
  return it != m_RackMap.end() ? it->second.get() : nullptr;
}

// Returns null for a zone with no record. The record stays owned by m_ZoneMap.
ZoneStatus* CTKZDoc::FindZoneStatus(uint32_t zoneId) {
  auto it = m_ZoneMap.find(zoneId);
  return it != m_ZoneMap.end() ? it->second.get() : nullptr;
}

// Rereads one rack's configuration through TKZqryRackConfig, keyed by RackZoneId(rack), and uses
// only the first row. An unknown rack or a missing database does nothing, and the flags and
// RackNumber are left alone. A new ZoneParentID gets no zone record here, so FindZoneStatus finds
// none for it until LoadRack2Zone runs.
void CTKZDoc::ReloadRackConfig(int32_t rack) {
  RackInfo* info = FindRackInfo(rack);
  if (info == nullptr || !m_Database) return;
  try {
    dao::QueryDef q = m_Database->QueryDefs("TKZqryRackConfig");
    q.SetParameter("ValueZoneID", RackZoneId(rack));
    dao::Recordset rs = q.OpenRecordset();
    if (rs.IsEOF()) return;  // no row: the record keeps its values
    RackConfigRow row{};
    rs.ReadRow(&row, sizeof row, kRackConfigBindings);
    info->DigitalDimsFitted = row.DigitalDimsFitted;
    info->AnalogOutputs = row.AnalogOutputs;
    info->ZoneParentID = static_cast<uint32_t>(row.ZoneParentID);
  } catch (const dao::Error& e) {
    LogDbError(kDocLineReloadRackConfig, e);
  }
}

// ---- request type 4 -----------------------------------------------------------

void CTKZDoc::OnRefreshRequest(InProcRequest* request) {
  // A null request gets sub-type -1 and so falls to the failing default branch.
  const int32_t subType = request != nullptr ? request->RequestSubType : -1;
  const char* text = nullptr;
  switch (subType) {
    // Only the rack-to-node load sits inside the comm load phase. LoadRack2Zone runs after the
    // phase is closed and relies on the HAS_NODE flags that LoadRack2Node has just set.
    case 100:
      Comm().LoadPhase(LOAD_PHASE_BEGIN | LOAD_PHASE_RACKS);
      LoadRack2Node();
      Comm().LoadPhase(LOAD_PHASE_RACKS | LOAD_PHASE_END);
      LoadRack2Zone();
      text = "TKZ resident rack tables refreshed";
      break;
    case 101:
      LoadSchedule();  // a failure has logged itself; the request still ends
      text = "TKZ resident schedule table refreshed";
      break;
    case 102:
      // Counts as a success, with no table read.
      text = "Cleaner table refresh ignored (no longer needed)";
      break;
    // Both sub-types reload nodes and then racks inside one phase, so every AddNode call comes
    // before the AddRack calls.
    case 103:
    case 104:
      Comm().LoadPhase(LOAD_PHASE_BEGIN | LOAD_PHASE_RACKS | LOAD_PHASE_NODES);
      LoadNodes();
      LoadRack2Node();
      Comm().LoadPhase(LOAD_PHASE_RACKS | LOAD_PHASE_NODES | LOAD_PHASE_END);
      LoadRack2Zone();
      text = "TKZ resident node tables refreshed";
      break;
    default:
      // Returns before the writes below, so the failure's own text and state stay in the request
      // row.
      FailRequest("Error: Unknown resident table refresh, sub-type %d.", subType);
      return;
  }
  CopyFieldText(m_RequestRow.RequestDiagnostic, sizeof m_RequestRow.RequestDiagnostic, text);
  m_RequestRow.RequestState = REQUEST_STATE_SUCCEEDED;
}
