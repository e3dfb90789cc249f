// The node and rack tables: the loads with their mark and sweep, the
// look-ups, deletion, and the rack messages on the ports.
#include "CommNodes.h"

#include <cstdio>
#include <cstring>

#include "CommFtp.h"
#include "DebugLines.h"
#include "DisplayFlags.h"
#include "LogSink.h"
#include "RackMsg.h"
#include "RcCodes.h"
#include "net/backend.h"

namespace {

// The one CommNodes that the static IO_KRN callback forwards events to; while it is null, every
// event is dropped.
CommNodes* g_pActive = nullptr;  // target of the IO_KRN event callback (comm thread)

// Rack numbers run from 1 to kMaxRackNumber, so rack 0 is rejected along with anything above the
// top.
bool ValidRackNumber(uint32_t rack) { return rack >= 1 && rack <= kMaxRackNumber; }

}  // namespace

const char* NodeStateName(uint32_t state) {
  static const char* const kNames[] = {"Invalid      ", "Unknown      ", "Connecting   ",
                                       "Disabled     ", "Offline      ", "Online       ",
                                       "Disconnected "};
  // A state past NODE_STATE_DISCONNECTED falls back to the first entry instead of reading past the
  // table; the names are padded to one width so log columns line up.
  return state <= NODE_STATE_DISCONNECTED ? kNames[state] : kNames[0];
}

CommNodes::CommNodes(NodeLibrary& library, CommNodesHost& host)
    : m_pLib(&library), m_pHost(&host) {
  // The most recently constructed object becomes the callback target.
  Activate();
}

CommNodes::~CommNodes() {
  // The target is cleared only when it is this object, so destroying an older CommNodes leaves a
  // newer active one attached.
  if (g_pActive == this) g_pActive = nullptr;
  FreeAll();
}

void CommNodes::FreeAll() {
  // The FTP client's queue for the node is released first; then each port's transmit chain is
  // walked through link and freed, along with any half-assembled receive. Nothing goes back
  // through ReturnMsg here.
  for (auto& [id, node] : m_NodeMap) {
    if (m_pFtp != nullptr) m_pFtp->FreeQueue(node.get());
    for (PortSlot& port : node->ports) {
      while (RackMsg* m = port.TxHead) {
        port.TxHead = m->link;
        FreeRackMsg(m);
      }
      port.TxTail = nullptr;
      if (port.RxMsg != nullptr) FreeRackMsg(port.RxMsg);
      port.RxMsg = nullptr;
    }
  }
  m_NodeMap.clear();
  m_RackMap.clear();
}

void CommNodes::Activate() { g_pActive = this; }

void CommNodes::KrnEventCallback(const IpcEvntHdr* event, intptr_t userValue) {
  // The user value carries the node id; a negative value or one wider than 32 bits is dropped
  // rather than truncated into some other id.
  if (g_pActive == nullptr || event == nullptr || userValue < 0 ||
      static_cast<uint64_t>(userValue) > UINT32_MAX)
    return;
  g_pActive->OnIoKrnEvent(event, static_cast<uint32_t>(userValue));
}

NodeEntry* CommNodes::Node(uint32_t nodeId) {
  auto it = m_NodeMap.find(nodeId);
  return it == m_NodeMap.end() ? nullptr : it->second.get();
}

RackEntry* CommNodes::Rack(uint32_t rack) {
  auto it = m_RackMap.find(rack);
  return it == m_RackMap.end() ? nullptr : it->second.get();
}

const NodeEntry* CommNodes::FindNode(uint32_t nodeId) const {
  auto it = m_NodeMap.find(nodeId);
  return it == m_NodeMap.end() ? nullptr : it->second.get();
}

const RackEntry* CommNodes::FindRack(uint32_t rack) const {
  auto it = m_RackMap.find(rack);
  return it == m_RackMap.end() ? nullptr : it->second.get();
}

std::vector<uint32_t> CommNodes::NodeIds() const {
  // Steps may delete entries: walks go over a copy of the ids and look each
  // entry up again.
  std::vector<uint32_t> ids;
  ids.reserve(m_NodeMap.size());
  for (const auto& [id, node] : m_NodeMap) ids.push_back(id);
  return ids;
}

std::vector<uint32_t> CommNodes::RackNumbers() const {
  std::vector<uint32_t> racks;
  racks.reserve(m_RackMap.size());
  for (const auto& [rack, entry] : m_RackMap) racks.push_back(rack);
  return racks;
}

uint8_t CommNodes::FreeClientId() const {
  // used is indexed directly by client id, and ids outside the allowed range are ignored. For
  // example, with nodes holding 1, 2 and 4, the first loop marks those three and the second loop
  // returns 3.
  bool used[kMaxClientId + 1] = {};
  for (const auto& [id, node] : m_NodeMap)
    if (node->clientId >= kMinClientId && node->clientId <= kMaxClientId) used[node->clientId] = true;
  for (uint8_t c = kMinClientId; c <= kMaxClientId; ++c)
    if (!used[c]) return c;
  return 0;
}

void CommNodes::OnLoadPhase(uint32_t flags) {
  // A flag word with BEGIN set only clears marks and returns, even if END is also set; OnAddNode
  // and OnAddRack set the marks again, and END sweeps away whatever stayed unmarked.
  if ((flags & LOAD_PHASE_BEGIN) != 0) {
    if ((flags & LOAD_PHASE_NODES) != 0)
      for (auto& [id, node] : m_NodeMap) node->flags &= ~NODE_FLAG_MARKED;
    if ((flags & LOAD_PHASE_RACKS) != 0)
      for (auto& [n, rack] : m_RackMap) rack->flags &= static_cast<uint8_t>(~RACK_FLAG_MARKED);
    return;
  }
  if ((flags & LOAD_PHASE_END) == 0) return;

  if ((flags & LOAD_PHASE_RACKS) != 0) {
    // The loop runs over a copy of the rack numbers because entries are erased inside it; racks
    // are swept before nodes.
    for (uint32_t number : RackNumbers()) {
      RackEntry* rack = Rack(number);
      if ((rack->flags & RACK_FLAG_MARKED) != 0) continue;
      // The rack's poll is removed before its entry is erased, so no poll is left without an
      // entry.
      if ((rack->flags & RACK_FLAG_POLLING) != 0) DeletePoll(rack);
      m_RackMap.erase(number);
      if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines) LogPrintfQueued("Deleted rack %d.\n", static_cast<int>(number));
    }
  }

  if ((flags & LOAD_PHASE_NODES) != 0) {
    for (uint32_t id : NodeIds()) {
      NodeEntry* node = Node(id);
      // A node named in this load is kept. A configured port that is not open gets OpenNextPort;
      // an unconfigured port that is still open, or still has messages queued or a receive in
      // progress, is dropped.
      if ((node->flags & NODE_FLAG_MARKED) != 0) {
        for (int slot = 0; slot < kPortSlots; ++slot) {
          const PortSlot& port = node->ports[slot];
          if ((port.flags & PORT_FLAG_CONFIGURED) != 0) {
            if ((port.flags & PORT_FLAG_OPEN) == 0) OpenNextPort(node);
          } else if ((port.flags & PORT_FLAG_OPEN) != 0 || port.TxHead != nullptr ||
                     port.RxMsg != nullptr) {
            DropPort(node, slot);
          }
        }
      } else if ((node->flags & NODE_FLAGS_CONNECTIONS) != 0) {
        // An unnamed node that still has connections is not erased here; the DISCONNECT and DELETE
        // flags hand it to the teardown, and the DELETE check keeps repeated sweeps from logging
        // it again.
        if ((node->flags & NODE_FLAG_DELETE) == 0) {
          if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines) LogPrintfQueued("%s: has been deleted, disconnecting.\n", node->name);
          node->flags |= NODE_FLAG_DISCONNECT | NODE_FLAG_DELETE;
        }
      } else {
        if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines) LogPrintfQueued("%s: Node deleted.\n", node->name);
        // With no connections left, the node is deleted at once.
        DeleteNode(id);
      }
    }
  }
}

void CommNodes::OnAddNode(const NodeDesc& desc) {
  NodeEntry* node = Node(desc.nodeId);
  // A new node gets the lowest free client id and starts in NODE_STATE_UNKNOWN with no FTP
  // descriptor (-1). A node already in the table keeps its client id.
  if (node == nullptr) {
    const uint8_t clientId = FreeClientId();
    if (clientId == 0) {
      LogPrintfQueued("Error: No client id left for node %u, node ignored.\n", desc.nodeId);
      return;
    }
    auto entry = std::make_unique<NodeEntry>();
    entry->nodeId = desc.nodeId;
    entry->state = NODE_STATE_UNKNOWN;
    entry->ftpFileDescriptor = -1;
    entry->clientId = clientId;
    node = entry.get();
    m_NodeMap.emplace(desc.nodeId, std::move(entry));
  }
  // Each load rewrites every slot's configured bit from desc.portFlags, so a slot the new load
  // leaves out loses the bit, and the END sweep then drops it.
  for (int slot = 0; slot < kPortSlots; ++slot) {
    PortSlot& port = node->ports[slot];
    if (desc.portFlags[slot] != 0)
      port.flags |= PORT_FLAG_CONFIGURED;
    else
      port.flags &= static_cast<uint8_t>(~PORT_FLAG_CONFIGURED);
  }
  node->address = desc.address;
  // The name is the formatted address, truncated to fit the name buffer.
  std::snprintf(node->name, sizeof node->name, "%s", net::FormatAddress(desc.address).c_str());
  node->flags |= NODE_FLAG_MARKED;
  // Named again while a sweep was taking it away: it stays.  Its teardown,
  // if one is running, ends in a reconnect instead of the deletion.
  if ((node->flags & NODE_FLAG_DELETE) != 0) {
    node->flags &= ~NODE_FLAG_DELETE;
    if ((node->flags & NODE_FLAG_DISCONNECT) != 0)
      node->flags |= NODE_FLAG_RECONNECT | NODE_FLAG_RECONNECT_NOW;
  }
}

void CommNodes::OnAddRack(const RackDesc& desc) {
  if (!ValidRackNumber(desc.rack) || desc.portSlot >= kPortSlots) {
    LogPrintfQueued("Error: Rack %u on port slot %u of node %u is out of range, ignored.\n",
                    desc.rack, desc.portSlot, desc.nodeId);
    return;
  }
  RackEntry* rack = Rack(desc.rack);
  // A new rack starts marked and registers its poll at once.
  if (rack == nullptr) {
    auto entry = std::make_unique<RackEntry>();
    entry->rack = desc.rack;
    entry->nodeId = desc.nodeId;
    entry->portSlot = desc.portSlot;
    entry->flags = RACK_FLAG_MARKED;
    rack = entry.get();
    m_RackMap.emplace(desc.rack, std::move(entry));
    AddPoll(rack);
    return;
  }
  // A rack moved to another node or port slot has its old poll removed before the new one is
  // registered; a rack whose node and slot are unchanged is only marked again.
  if (rack->nodeId != desc.nodeId || rack->portSlot != desc.portSlot) {
    if ((rack->flags & RACK_FLAG_POLLING) != 0) DeletePoll(rack);
    rack->nodeId = desc.nodeId;
    rack->portSlot = desc.portSlot;
    AddPoll(rack);
  }
  rack->flags |= RACK_FLAG_MARKED;
}

void CommNodes::OnDisconnectNode(uint32_t nodeId) {
  NodeEntry* node = Node(nodeId);
  // Only a node flagged NODE_FLAG_KRN_LOCATED is touched, and only its flags are set here; nothing
  // is torn down in this call, and RECONNECT makes the teardown end in a reconnect.
  if (node == nullptr || (node->flags & NODE_FLAG_KRN_LOCATED) == 0) return;
  node->flags |= NODE_FLAG_DISCONNECT | NODE_FLAG_RECONNECT;
  if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines) LogPrintfQueued("%s: Disconnecting from node.\n", node->name);
}

bool CommNodes::SetRackVersion(uint32_t number, const uint8_t* versionBytes) {
  // A rack number outside the valid range never reaches the look-up.
  RackEntry* rack = ValidRackNumber(number) ? Rack(number) : nullptr;
  if (rack == nullptr || versionBytes == nullptr) return false;
  std::memcpy(rack->serial, versionBytes, sizeof rack->serial);
  std::memcpy(rack->software, versionBytes + 8, sizeof rack->software);
  // Hardware is a little-endian u16 in bytes 14 and 15: for example, bytes 0x34 and 0x12 give
  // 0x1234.
  rack->hardware = static_cast<uint16_t>(versionBytes[14] | (versionBytes[15] << 8));
  rack->flags |= RACK_FLAG_VERSION;
  return true;
}

void CommNodes::DeleteNode(uint32_t nodeId) {
  NodeEntry* node = Node(nodeId);
  if (node == nullptr) return;
  // Nothing queued on the node may be lost with it.
  FlushNode(node, RC_FLUSHED);
  if (m_pFtp != nullptr) m_pFtp->NodeGone(node);
  for (PortSlot& port : node->ports) {
    if (port.RxMsg != nullptr) FreeRackMsg(port.RxMsg);
    port.RxMsg = nullptr;
  }
  // Erasing destroys the entry, so any NodeEntry pointer to it dangles from here on.
  m_NodeMap.erase(nodeId);
}

void CommNodes::FlushNode(NodeEntry* node, uint16_t rcode, bool answersMayCome) {
  for (int slot = 0; slot < kPortSlots; ++slot) FlushPort(node, slot, rcode, answersMayCome);
}

void CommNodes::FlushPort(NodeEntry* node, int slot, uint16_t rcode, bool answersMayCome) {
  PortSlot& port = node->ports[slot];
  // The countdown and the received count are saved before the FailHead loop and restored
  // afterwards, so an answer still owed keeps the time it had left and the bytes already counted.
  const int32_t countdown = port.responseCountdown;
  if (port.TxHead != nullptr && port.headSent) {
    // The head's answer, and what came of it already, is owed from now on.
    port.answerOwed = true;
    // The owed length is the head's response length only when part of the answer has already
    // arrived; otherwise it is 0.
    port.owedLength = port.received != 0 ? port.TxHead->responseLength : 0;
  }
  const uint16_t received = port.received;
  while (port.TxHead != nullptr) FailHead(node, slot, rcode);
  // It still comes only over a link the node keeps, on a port that stays
  // open (not one the shutdown or a load closed), and is waited for under
  // the head's countdown: one that ran out has ended the wait.
  if (answersMayCome && port.answerOwed && countdown > 0 && (port.flags & PORT_FLAG_OPEN) != 0) {
    port.received = received;
    port.responseCountdown = countdown;
  } else {
    // Nothing is on the wire or owed any more: no countdown runs.
    PortOwesNothing(port);
    port.responseCountdown = 0;
  }
}

void CommNodes::EndOwedAnswer(NodeEntry* node, int slot) {
  PortSlot& port = node->ports[slot];
  PortOwesNothing(port);
  if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines)
    LogPrintfQueued("%s: Answer to a flushed message on port %d discarded.\n", node->name,
                    slot - 1);
  // No head went out while it was owed: the countdown guarded the answer.
  port.responseCountdown = 0;
  SendNext(node, slot);
}

void CommNodes::DropPort(NodeEntry* node, int slot) {
  PortSlot& port = node->ports[slot];
  // FlushPort is called with answersMayCome false, because this port is about to close and can
  // receive nothing more.
  FlushPort(node, slot, RC_FLUSHED, false);
  // The port closes: what it still owed is no longer waited for.
  PortOwesNothing(port);
  port.responseCountdown = 0;
  if (port.RxMsg != nullptr) FreeRackMsg(port.RxMsg);
  port.RxMsg = nullptr;
  port.rxReceived = 0;
  for (auto& [number, rack] : m_RackMap) {
    // Only racks on this node and this slot are affected.
    if (rack->nodeId != node->nodeId || rack->portSlot != slot) continue;
    rack->flags &= static_cast<uint8_t>(~RACK_FLAG_POLLING);
    // Nothing reaches it any more: an up rack is reported down.
    SetRackResponding(rack.get(), false);
  }
  if ((port.flags & PORT_FLAG_OPEN) != 0) {
    if (const DebugLines debugLines{g_bIpcCommDebug}; debugLines) LogPrintfQueued("%s: Closing IO_KRN on port %d.\n", node->name, slot - 1);
    ClosePort(node, slot);
  }
}

void CommNodes::QueueMsg(RackMsg* msg) {
  // The link and Rcode are reset first, so stale values from an earlier use of the message cannot
  // chain it or survive into its result.
  msg->link = nullptr;
  msg->Rcode = 0;
  if (msg->sendLength < 0 || msg->sendLength > static_cast<int32_t>(kRackMsgCommandSize)) {
    LogPrintfQueued("Error: Tossing message to rack %d, send length %d is out of range.\n",
                    static_cast<int>(msg->Rack), static_cast<int>(msg->sendLength));
    Refuse(msg, RC_COMM_FAILURE);
    return;
  }
  const uint32_t nodeId = msg->nodeId;
  const int slot = msg->portSlot;
  NodeEntry* node = Node(nodeId);
  if (node == nullptr || slot < 0 || slot >= kPortSlots) {
    LogPrintfQueued("Error: Tossing message to node %d, can't find node.\n",
                    static_cast<int>(nodeId));
    Refuse(msg, RC_NO_NODE_FOR_RACK);
    return;
  }
  if (msg->Rack != kRackBroadcast) {
    // Broadcasts, and racks not in the table, are not counted per rack.
    if (RackEntry* rack = Rack(msg->Rack)) ++rack->TxMsgs;
  }
  NodeStep(node);
  // The step may have deleted the node, returning what it held.
  node = Node(nodeId);
  if (node == nullptr) {
    Refuse(msg, RC_FLUSHED);
    return;
  }
  PortSlot& port = node->ports[slot];
  ++port.TxMsgs;
  ++port.queued;
  // A non-empty queue means a head is already in progress; the new message is appended and waits
  // its turn.
  if (port.TxHead != nullptr) {
    port.TxTail->link = msg;
    port.TxTail = msg;
    return;
  }
  port.TxHead = port.TxTail = msg;
  // Only the first message in an empty queue is sent at once, and only to an Online node that is
  // not disconnecting. Otherwise the node's flush countdown is armed at kNodeFlushTicks with
  // FLUSH_PENDING set.
  if (node->state == NODE_STATE_ONLINE && (node->flags & NODE_FLAG_DISCONNECT) == 0) {
    SendHead(node, slot);
  } else {
    node->countdown = kNodeFlushTicks;
    node->flags |= NODE_FLAG_FLUSH_PENDING;
  }
}
