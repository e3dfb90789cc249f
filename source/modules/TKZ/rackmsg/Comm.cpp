// CComm's protocol helpers, ports and the layer's own messages (fault
// synchronisation and version request).
#include "Comm.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>

#include "App.h"
#include "CommWire.h"
#include "DebugLines.h"
#include "DisplayFlags.h"
#include "LogSink.h"
#include "RackCommands.h"
#include "RackMsg.h"
#include "RcCodes.h"
#include "platform/time/clock.h"

// The single instance through which SendSyncFaultEvents reads the rack's local time; its ports are
// null until set, and every method here checks them before use.
CComm theComm;

CComm::CComm() = default;

void CComm::SetClock(const platform::time::Clock* clock) { clock_ = clock; }

// Returns -1 without a document port; otherwise asks the document for the type of the rack's zone,
// which is offset by kRackZoneBase, so rack 3 is looked up as kRackZoneBase + 3.
int32_t CComm::RackKind(uint32_t rack) {
  if (doc_ == nullptr) return -1;
  return doc_->GetRackType(kRackZoneBase + static_cast<int32_t>(rack));
}

// Returns false when the rack answered with code 0, leaving the message to the caller; otherwise
// completes it with its error code. True means the message has been handed on and the caller
// stops.
bool CComm::EndOnError(RackMsg* msg) {
  if (msg->Rcode == 0) return false;
  // A text set on the way (a chained transfer's) does not describe a failure.
  msg->completion.format = nullptr;
  DocRackMsgDone(msg);
  return true;
}

// Clearing the continuation first means no further step runs after completion; the completion text
// is replaced only when a format is given.
void CComm::Finish(RackMsg* msg, const char* format, CompletionArg a0, CompletionArg a1,
                   CompletionArg a2) {
  msg->rackContinuation = nullptr;
  if (format != nullptr) msg->completion.Set(format, std::move(a0), std::move(a1), std::move(a2));
  DocRackMsgDone(msg);
}

// Completes an unsent message as a comm failure, with no text and no continuation, so nothing
// follows it.
void CComm::Refuse(RackMsg* msg, uint8_t command, const char* why) {
  LogPrintf("Error: %s for rack %d not sent: %s.\n", RackCmdName(command),
            static_cast<int>(msg->Rack), why);
  msg->Rcode = RC_COMM_FAILURE;
  msg->completion.format = nullptr;
  msg->rackContinuation = nullptr;
  DocRackMsgDone(msg);
}

void CComm::Send(RackMsg* msg, const CmdWriter& w) {
  // A command that overflowed the writer is never sent, so a truncated command cannot reach the
  // rack.
  if (w.overflow()) {
    Refuse(msg, msg->command[0], "longer than a rack command");
    return;
  }
  msg->sendLength = static_cast<int32_t>(w.size());
  // On success the comm thread owns the message; only a failed hand-over completes it here.
  if (SendRackMsg(msg)) return;
  LogPrintf("Error: %s for rack %d could not be handed to the comm thread.\n",
            RackCmdName(msg->command[0]), static_cast<int>(msg->Rack));
  msg->Rcode = RC_COMM_FAILURE;
  msg->completion.format = nullptr;
  DocRackMsgDone(msg);
}

// Count must lie in 1..max. A recordSize of 0 skips the buffer check; otherwise, with recordSize 4
// and 10 data bytes, only 2 whole records fit, so a count of 3 is refused.
bool CComm::CheckCount(RackMsg* msg, uint8_t command, size_t recordSize, int max) {
  if (msg->count < 1 || msg->count > max) {
    Refuse(msg, command, "item count out of range");
    return false;
  }
  if (recordSize != 0 && msg->data.size() / recordSize < static_cast<size_t>(msg->count)) {
    Refuse(msg, command, "data buffer smaller than its count");
    return false;
  }
  return true;
}

bool CComm::CheckData(RackMsg* msg, uint8_t command, size_t bytes) {
  if (msg->data.size() >= bytes) return true;
  Refuse(msg, command, "data buffer too small");
  return false;
}

// Checks the reply after EndOnError, then requires the reply to echo the sent command and carry at
// least need bytes past its 2-byte command.
bool CComm::TakeReply(RackMsg* msg, size_t need) {
  if (EndOnError(msg)) return false;
  const size_t len = std::min<size_t>(msg->responseLength, kRackMsgResponseSize);
  // len >= 2 is tested first so that len - 2 cannot wrap; with need 4, a 5-byte reply has 3
  // payload bytes and is refused.
  if (len >= 2 && len - 2 >= need && msg->ReplyCommand() == msg->Command()) return true;
  LogPrintf("Error: Invalid reply to %s from rack %d (command 0x%04X, %d bytes).\n",
            RackCmdName(msg->command[0]), static_cast<int>(msg->Rack), msg->ReplyCommand(),
            static_cast<int>(msg->responseLength));
  msg->Rcode = RC_INVALID_RESPONSE;
  msg->completion.format = nullptr;
  DocRackMsgDone(msg);
  return false;
}

// Uses the clock set by SetClock, falling back to the system clock, then adjusts it for the rack.
uint32_t CComm::LocalTimeForRack() const {
  const platform::time::Clock& clock = clock_ != nullptr ? *clock_ : platform::time::SystemClock();
  return static_cast<uint32_t>(CApp::AdjustTime(clock.Now(), false));
}

// --- The layer's own messages ----------------------------------------------------

void SendSyncFaultEvents(uint32_t rack) {
  RackMsg* msg = AllocRackMsg();
  msg->Rack = rack;
  CmdWriter w(msg, DIM_CMD_SYNCH_FAULT_EVENTS);
  w.u32(theComm.LocalTimeForRack());
  msg->sendLength = static_cast<int32_t>(w.size());
  msg->rackContinuation = &CComm::OnSyncFaultEventsReply;
  // A message the comm thread did not take is freed here, since no reply will ever free it.
  if (!SendRackMsg(msg)) FreeRackMsg(msg);
}

void RequestRackVersion(uint32_t rack) {
  RackMsg* msg = AllocRackMsg();
  msg->Rack = rack;
  CmdWriter w(msg, DIM_CMD_GET_RACK_STATUS);
  w.u16(3).u8(10).u8(11).u8(12);
  msg->sendLength = static_cast<int32_t>(w.size());
  msg->rackContinuation = &CComm::OnRackVersionReply;
  if (!SendRackMsg(msg)) FreeRackMsg(msg);
}

// Only a successful transfer counts. A malformed reply is logged but still marks the rack up;
// faults are kept only for racks of kind 2. The message is freed on every path.
void CComm::OnSyncFaultEventsReply(RackMsg* msg) {
  if (msg->Rcode == 0) {
    if (msg->responseLength < 2 || msg->ReplyCommand() != DIM_CMD_SYNCH_FAULT_EVENTS)
      LogPrintf("Error: Response to DIM_CMD_SYNCH_FAULT_EVENTS message is incorrect (0x%x)\n",
                msg->ReplyCommand());
    const uint32_t rack = msg->Rack;
    if (commPort_ != nullptr) commPort_->PostRackUp(rack);
    if (doc_ != nullptr) {
      if (RackKind(rack) != 2) doc_->DeleteRackFaults(static_cast<int32_t>(rack));
      doc_->SetRackStatus(static_cast<int32_t>(rack), true);
    }
  }
  FreeRackMsg(msg);
}

void CComm::OnRackVersionReply(RackMsg* msg) {
  // 16 version bytes: 8 leading bytes, a 6-character software version, then 2 more.
  constexpr size_t kVersionBytes = 8 + 6 + 2;
  const size_t len = std::min<size_t>(msg->responseLength, kRackMsgResponseSize);
  // After clamping to the response buffer, the reply needs 2 + 16 = 18 bytes and must echo the
  // status command.
  if (msg->Rcode == 0 && (len < 2 + kVersionBytes || msg->ReplyCommand() != DIM_CMD_GET_RACK_STATUS)) {
    LogPrintf("Error: Invalid version reply from rack %d (command 0x%04X, %d bytes).\n",
              static_cast<int>(msg->Rack), msg->ReplyCommand(), static_cast<int>(msg->responseLength));
  } else if (msg->Rcode == 0) {
    RackVersion version;
    // Copying starts past the 2-byte reply command.
    std::memcpy(version.bytes, msg->response + 2, kVersionBytes);
    // The software version: at most 6 characters, cut at a NUL.
    const char* sw = reinterpret_cast<const char*>(version.bytes + 8);
    const std::string text(sw, strnlen(sw, 6));
    const int32_t rack = static_cast<int32_t>(msg->Rack);
    if (const DebugLines debugLines{g_bCommDebug}; debugLines) LogPrintf("Rack %d is running software version %s\n", rack, text.c_str());
    if (doc_ != nullptr) {
      // The exception is caught so that the version still goes to the comm port and the message is
      // still freed.
      try {
        doc_->SetRackSoftwareVersion(rack, text);
      } catch (const std::exception& e) {
        LogPrintf("Error: storing the software version of rack %d failed: %s\n", rack, e.what());
      }
    }
    if (commPort_ != nullptr) commPort_->PostRackVersionSet(msg->Rack, version);
  }
  FreeRackMsg(msg);
}
