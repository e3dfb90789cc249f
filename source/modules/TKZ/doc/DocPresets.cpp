// Preset and relay-cycle requests: QXV presets (type 1), Brevant presets
// (type 2) and the relay cycle counts of one rack (type 9), with the
// write-back of the counts a rack returns.
#include <string>

#include "DocPresets.h"

#include "DocComm.h"
#include "DocRequestParams.h"
#include "DocZoneTree.h"
#include "LogSink.h"
#include "RackMsg.h"
#include "RcCodes.h"
#include "TextField.h"

namespace {

// Fixed line numbers of the handlers' database failures.
constexpr int32_t kLineQxvPreset = 1719;
constexpr int32_t kLineBrevantPreset = 1872;
constexpr int32_t kLineRelayCycles = 1943;

// Rooms are numbered 1 to 16, and a room of -1 stands for every room, which the room check in
// OnBrevantPresetRequest accepts besides this range.
constexpr int32_t kBrevantRooms = 16;
constexpr int32_t kLastQxvPreset = 99;     // a rack holds QXV presets 0 to 99
constexpr int32_t kLastBrevantPreset = 9;  // and Brevant presets 0 to 9 per room
// Highest relay number a request may name, and also the upper limit for the digital dimmer count
// that GetRackDigitalDims reports when every relay is asked for.
constexpr int32_t kLastRelay = 256;
// Starting value for the room and the preset, kept below -1 because -1 is a legal "all" value for
// both. A parameter that is missing or not a number leaves the value at -2, and the request is
// then refused.
constexpr int32_t kUnsetParam = -2;

// The configuration transfer's steps, unless a test installed others.
PresetSteps TransferSteps() {
  PresetSteps s;
  // Each default step only forwards to the document's own send method. Because the steps are held
  // as callables in one shared set, a test can swap in recorders without touching the handlers.
  s.qxvLevels = [](CTKZDoc& doc, const std::vector<uint32_t>& racks, InProcRequest* r, int32_t preset) {
    doc.SendQXVLevels(racks, r, preset);
  };
  s.qxvFadeTimes = [](CTKZDoc& doc, const std::vector<uint32_t>& racks, InProcRequest* r, int32_t preset) {
    doc.SendQXVFadeTimes(racks, r, preset);
  };
  s.brevantLevels = [](CTKZDoc& doc, const std::vector<uint32_t>& racks, InProcRequest* r, int32_t preset,
                       int32_t room) { doc.SendBrevantLevels(racks, r, preset, room); };
  s.brevantFadeTimes = [](CTKZDoc& doc, const std::vector<uint32_t>& racks, InProcRequest* r, int32_t preset,
                          int32_t room) { doc.SendBrevantFadeTimes(racks, r, preset, room); };
  return s;
}

// Function-local static, built from TransferSteps on first use. SetPresetSteps and
// ResetPresetSteps assign over it, and the handlers read it again on each request, so a
// replacement applies to every request dispatched afterwards.
PresetSteps& Steps() {
  static PresetSteps steps = TransferSteps();
  return steps;
}

}  // namespace

// Replaces the whole set. If either step of a kind is left empty, transfers of that kind are
// refused by PresetRacks before any message is made; selects and records do not use the steps.
void SetPresetSteps(PresetSteps steps) { Steps() = std::move(steps); }
void ResetPresetSteps() { Steps() = TransferSteps(); }

// Returns 0 when the document has no parameter recordset. Otherwise the recordset is requeried
// before reading, so the rows reflect the current table. GetRows copies at most maxRows rows of
// sizeof(RequestParamRow) bytes each through kRequestParamBindings and returns how many it filled.
size_t CTKZDoc::ReadRequestParams(RequestParamRow* rows, size_t maxRows) {
  if (!m_rsRequestParm) return 0;
  m_rsRequestParm->Requery();
  return m_rsRequestParm->GetRows(rows, sizeof(RequestParamRow), maxRows, kRequestParamBindings);
}

// Reads a single row and uses it whatever its ParamNumber. On either failure it fails the request
// with the request's RID and leaves value untouched, so callers just return when this gives false.
bool CTKZDoc::FirstParamValue(int32_t& value) {
  RequestParamRow row{};
  if (ReadRequestParams(&row, 1) == 0) {
    FailRequest("Error: Request %d has no parameter.", m_RequestRow.RID);
    return false;
  }
  const std::optional<int32_t> v = ParamInt(row);
  if (!v) {
    // %.50s cuts the echoed parameter text at 50 characters, which keeps the diagnostic bounded.
    FailRequest("Error: Request %d: parameter \"%.50s\" is not a number.", m_RequestRow.RID,
                std::string(FieldText(row.ParamValue)).c_str());
    return false;
  }
  value = *v;
  return true;
}

namespace {

void SetDiagnostic(TKZRequestRow& row, const char* text) {
  // CopyFieldText is bounded by the field's own size, so a long text cannot overrun the row's
  // diagnostic.
  CopyFieldText(row.RequestDiagnostic, sizeof row.RequestDiagnostic, text);
}

// Subtypes 0 to 3 (download, upload, select, record); otherwise the request
// is refused.
bool ValidPresetSubType(CTKZDoc& doc, int32_t subType) {
  if (subType >= 0 && subType <= 3) return true;
  doc.FailRequest("Invalid Request subtype %d", subType);
  return false;
}

// The zone's racks for a preset request of `kind` (QXV, Brevant); nothing,
// and the request refused, when a transfer's steps are not installed.
std::optional<RackList> PresetRacks(CTKZDoc& doc, const InProcRequest* request, const char* kind,
                                        bool transfer, bool transferBuilt) {
  // transferBuilt is false when either step of the kind is missing. The message picks "download"
  // for subtype 0 and "upload" otherwise; it is reached only for subtypes 0 and 1.
  if (transfer && !transferBuilt) {
    doc.FailRequest("Error: %s preset %s requests are not supported by this server.", kind,
                    request->RequestSubType == 0 ? "download" : "upload");
    return std::nullopt;
  }
  RackList racks;
  doc.GetRackList(request->ZoneID, racks);
  return racks;
}

}  // namespace

// ---- QXV presets (type 1) -------------------------------------------------------

void CTKZDoc::OnQXVPresetRequest(InProcRequest* request) {
  const int32_t subType = request->RequestSubType;
  if (!ValidPresetSubType(*this, subType)) return;
  const bool transfer = subType == 0 || subType == 1;  // the preset's levels and time
  try {
    int32_t preset = 0;
    // FirstParamValue has already failed the request with its reason.
    if (!FirstParamValue(preset)) return;
    // A transfer takes -1 for every preset; a select or record one preset.
    if (preset < (transfer ? -1 : 0) || preset > kLastQxvPreset) {
      FailRequest("Error: Invalid QXV preset %d.", preset);
      return;
    }
    // Taken by reference after validation, so a refused request never touches the steps.
    const PresetSteps& steps = Steps();
    const std::optional<RackList> racks =
        PresetRacks(*this, request, "QXV", transfer, steps.qxvLevels && steps.qxvFadeTimes);
    // PresetRacks has already failed the request.
    if (!racks) return;
    switch (subType) {
      case 0:
      case 1:
        SetDiagnostic(m_RequestRow,
                      subType == 0 ? "QXV preset download request sent" : "QXV preset upload request sent");
        // Preset 0 moves fade times only. Every other legal transfer preset, including -1 for all,
        // runs levels first and then fade times; for example preset 5 calls qxvLevels(5), then
        // qxvFadeTimes(5).
        if (preset != 0) steps.qxvLevels(*this, *racks, request, preset);
        steps.qxvFadeTimes(*this, *racks, request, preset);
        break;
      case 2:
        SetDiagnostic(m_RequestRow, "QXV preset select message sent");
        // A select is built per port by ForEachPortMsg. In the tests it goes out once, addressed
        // to kRackBroadcast with the rack's node and port slot, instead of once per rack.
        ForEachPortMsg(request, *racks, [&](RackMsg* msg) { theComm.PresetOn(msg, preset); });
        break;
      default:
        SetDiagnostic(m_RequestRow, "QXV record preset message sent");
        // A record goes to each rack of the zone separately, one message per rack.
        for (uint32_t rack : *racks) {
          RackMsg* msg = NewRackMsg(request);
          msg->Rack = rack;
          theComm.RecordPreset(msg, preset);
        }
        break;
    }
  } catch (const dao::Error& e) {
    // Any database error thrown above ends the request through DBExceptionDiag with this handler's
    // own constant, so the diagnostic begins "Doc#" followed by that number.
    DBExceptionDiag(request, kLineQxvPreset, static_cast<int32_t>(e.code()), e.description().c_str());
  }
}

// ---- Brevant presets (type 2) ---------------------------------------------------

void CTKZDoc::OnBrevantPresetRequest(InProcRequest* request) {
  const int32_t subType = request->RequestSubType;
  if (!ValidPresetSubType(*this, subType)) return;
  const bool transfer = subType == 0 || subType == 1;
  try {
    int32_t room = kUnsetParam;
    int32_t preset = kUnsetParam;
    RequestParamRow rows[2] = {};
    const size_t n = ReadRequestParams(rows, 2);
    // Up to two rows are read and matched by ParamNumber, not by their order, so parameter 2 may
    // come first. A row whose value is not a number is ignored, which leaves that field at
    // kUnsetParam.
    for (size_t i = 0; i < n; ++i) {
      const std::optional<int32_t> v = ParamInt(rows[i]);
      if (rows[i].ParamNumber == 1 && v) room = *v;
      if (rows[i].ParamNumber == 2 && v) preset = *v;
    }
    if (room == kUnsetParam || preset == kUnsetParam) {
      FailRequest("Error: Request %d needs a room (parameter 1) and a preset (parameter 2).",
                  m_RequestRow.RID);
      return;
    }
    // A room of -1 means every room; otherwise it must be 1 to 16. For example, 17 is refused with
    // "Invalid Brevant room 17."
    if (room != -1 && (room < 1 || room > kBrevantRooms)) {
      FailRequest("Error: Invalid Brevant room %d.", room);
      return;
    }
    // Same rule as for QXV: -1 is allowed only for a transfer, and the highest preset is 9.
    if (preset < (transfer ? -1 : 0) || preset > kLastBrevantPreset) {
      FailRequest("Error: Invalid Brevant preset %d.", preset);
      return;
    }
    const PresetSteps& steps = Steps();
    const std::optional<RackList> racks =
        PresetRacks(*this, request, "Brevant", transfer, steps.brevantLevels && steps.brevantFadeTimes);
    if (!racks) return;
    switch (subType) {
      case 0:
      case 1: {
        SetDiagnostic(m_RequestRow, "Brevant preset load request started");
        // The request's text unless a response brings its own.
        const CompletionArg word = CompletionArg::Text(subType == 0 ? "set in" : "retrieved from");
        if (preset == -1 && room == -1)
          request->message.Set("All Brevant presets %s all rooms.", word);
        else if (preset == -1)
          request->message.Set("All Brevant presets %s room %d.", word, room);
        else if (room == -1)
          request->message.Set("Brevant preset %d %s all rooms.", preset, word);
        else
          request->message.Set("Brevant preset %d %s room %d.", preset, word, room);
        // Levels are moved for presets 1 to 8 only, fade times for every one.
        if (preset == -1 || (preset >= 1 && preset <= 8))
          steps.brevantLevels(*this, *racks, request, preset, room);
        // Fade times move for every preset, including 0 and 9. So preset 9 in room 3 runs only
        // brevantFadeTimes(9, 3), while preset 4 with room -1 runs levels and then times.
        steps.brevantFadeTimes(*this, *racks, request, preset, room);
        break;
      }
      case 2:
        SetDiagnostic(m_RequestRow, "Brevant preset play request started");
        // Play goes out per port with the room, where -1 plays the preset in every room.
        ForEachPortMsg(request, *racks, [&](RackMsg* msg) { theComm.BrevantPresetOn(msg, preset, room); });
        // The zone's preset status follows the preset played (0 to 9).
        SetBrevantPresetStatus(request->ZoneID, room, static_cast<uint8_t>(preset));
        break;
      default:
        SetDiagnostic(m_RequestRow, "Brevant preset record request started");
        // Record goes to each rack separately with the preset and the room.
        for (uint32_t rack : *racks) {
          RackMsg* msg = NewRackMsg(request);
          msg->Rack = rack;
          theComm.RecordBrevantPreset(msg, preset, room);
        }
        break;
    }
  } catch (const dao::Error& e) {
    // Database errors end the request with the Brevant handler's constant after the "Doc#" prefix.
    DBExceptionDiag(request, kLineBrevantPreset, static_cast<int32_t>(e.code()), e.description().c_str());
  }
}

// ---- Relay cycle counts (type 9) ------------------------------------------------

void CTKZDoc::OnRelayCycleRequest(InProcRequest* request) {
  const int32_t subType = request->RequestSubType;
  // Subtype 1 fetches counts and 10 resets them; every other subtype is refused before the zone is
  // looked at.
  if (subType != 1 && subType != 10) {
    FailRequest("Invalid Request subtype %d", subType);
    return;
  }
  // Worked out in 64 bits, so a zone below kRackZoneBase gives a negative number and is refused
  // rather than wrapping. In the tests zone 10003 is rack 3, and zone 500 is refused.
  const int64_t rack = static_cast<int64_t>(request->ZoneID) - kRackZoneBase;
  if (rack < 1 || rack > 256) {
    FailRequest("Error: Zone %d is not a rack.", request->ZoneID);
    return;
  }
  try {
    int32_t dimmer = 0;
    if (!FirstParamValue(dimmer)) return;
    int32_t count = 1;
    // -1 asks for every digital relay of the rack at once: the count comes from the rack's
    // configuration and the range starts at relay 1. A count of 0 or more than 256 refuses the
    // request, as for rack 9 in the tests.
    if (dimmer == -1) {
      count = GetRackDigitalDims(static_cast<int32_t>(rack));
      dimmer = 1;
      if (count < 1 || count > kLastRelay) {
        FailRequest("Error: Rack %d has no digital dimmers configured.", static_cast<int>(rack));
        return;
      }
    } else if (dimmer < 1 || dimmer > kLastRelay) {
      FailRequest("Error: Invalid dimmer %d.", dimmer);
      return;
    }
    SetDiagnostic(m_RequestRow, "Relay cycle count request started");
    RackMsg* msg = NewRackMsg(request);
    msg->Rack = static_cast<uint32_t>(rack);
    // index is zero-based. Relay 5 goes out as index 4 with count 1, and "all" on a 96-dimmer rack
    // as index 0 with count 96.
    msg->index = dimmer - 1;
    msg->count = count;
    // Four zeroed bytes per relay, for example 384 bytes for 96 relays. The message carries this
    // buffer to the rack.
    msg->data.assign(static_cast<size_t>(count) * 4, 0);
    // When the rack answers, StoreRelayCycles runs with the message. The tests show it writing
    // only rows whose count differs, and a reset storing 0 for that relay.
    msg->docContinuation = [](CTKZDoc& doc, RackMsg* m, InProcRequest* r) { doc.StoreRelayCycles(m, r); };
    // Both subtypes share the same index, count, buffer and continuation; only the comm call
    // differs.
    if (subType == 10)
      theComm.ResetRelayCycleCounts(msg);
    else
      theComm.GetRelayCycleCounts(msg);
  } catch (const dao::Error& e) {
    // Database errors, such as those from reading the parameter, end the request with the relay
    // handler's constant.
    DBExceptionDiag(request, kLineRelayCycles, static_cast<int32_t>(e.code()), e.description().c_str());
  }
}

