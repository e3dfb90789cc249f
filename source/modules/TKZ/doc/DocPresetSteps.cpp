// The preset, curve and room-link steps: QXV preset fade times and levels,
// Brevant preset fade times and levels, user curves and the Brevant room
// link, for the rack configuration process and the preset and room-link
// requests; the room-link request itself; and the write-back of the relay
// cycle counts.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "Comm.h"
#include "DebugLines.h"
#include "DisplayFlags.h"
#include "Doc.h"
#include "DocSteps.h"
#include "LogSink.h"
#include "RackMsg.h"
#include "RcCodes.h"

using namespace docsteps;

namespace {

// The number of fade times moved when every preset is asked for (preset -1). A single preset moves
// one.
constexpr int32_t kQxvPresets = 100;
// The all-presets buffer is laid out in rows of this many levels per output, and index 0 of each
// row is preset 0. With 8 outputs it holds 800 bytes, and positions 0, 100, …, 700 are the ones
// StoreQXVLevels leaves alone.
constexpr size_t kQxvRow = 100;  // levels per dimmer for all presets
// An all-presets Brevant fade-time message carries this many 16-bit values, so its data is 320
// bytes.
constexpr int32_t kBrevantTimes = 160;
// TransferBrevantLevels stops resending the all-presets message once this preset has been
// answered.
constexpr int32_t kBrevantLastPreset = 8;  // all presets: 1 to 8
// All-rooms level rows are read in room-major order, so room r, channel c sits at (r - 1) *
// kBvtChannels + (c - 1).
constexpr size_t kBrevantLevels = static_cast<size_t>(kBvtRooms) * kBvtChannels;
// The most curve points read on download. It also sizes the upload reply buffer at 4 bytes per
// point: a 16-bit input level and a 16-bit output level.
constexpr size_t kCurvePointsMax = 100;
// Curve -1 means rack curves 0 to 4, which are stored under UserCurve 1 to 5 (index + 1).
constexpr int32_t kUserCurves = 5;
// Each room-link message holds this many bytes, and at most this many rows are read or written.
constexpr size_t kRoomLinks = 16;

#pragma pack(push, 1)
// Packed so that the offsets in kCurvePointBindings describe the exact buffer ReadRows fills: 4 +
// 2 + 2 + 2 bytes, which the static_assert checks.
struct CurvePointRow {
  int32_t ZoneID;
  int16_t UserCurve;
  int16_t InputLevel;
  int16_t OutputLevel;
};
#pragma pack(pop)
static_assert(sizeof(CurvePointRow) == 10);

// Each single-column binding reads its value at offset 0 of a buffer of the value's own size, as
// WriteDiffering and ReadRows use them.
constexpr dao::Binding kPresetTimeBindings[] = {{"PresetTime", dao::BindType::kI16, 0, 2}};
constexpr dao::Binding kDimLevelBindings[] = {{"DimLevel", dao::BindType::kU8, 0, 1}};
constexpr dao::Binding kChLevelBindings[] = {{"ChLevel", dao::BindType::kU8, 0, 1}};
constexpr dao::Binding kRoomLinkBindings[] = {{"RoomLink", dao::BindType::kU8, 0, 1}};
constexpr dao::Binding kRelayCycleBindings[] = {{"relaycycles", dao::BindType::kI32, 0, 4}};
// One patch row becomes two bytes, room then channel. GetRows with a row size of 2 therefore fills
// `pairs` as room, channel, room, channel in output order.
constexpr dao::Binding kBvtPairBindings[] = {
    {"BvtRoom", dao::BindType::kU8, 0, 1},
    {"BvtCh", dao::BindType::kU8, 1, 1},
};
constexpr dao::Binding kCurvePointBindings[] = {
    {"ZoneID", dao::BindType::kI32, offsetof(CurvePointRow, ZoneID), 4},
    {"UserCurve", dao::BindType::kI16, offsetof(CurvePointRow, UserCurve), 2},
    {"InputLevel", dao::BindType::kI16, offsetof(CurvePointRow, InputLevel), 2},
    {"OutputLevel", dao::BindType::kI16, offsetof(CurvePointRow, OutputLevel), 2},
};

// Writes `column` of each row (in query order) whose value differs from
// `value(i)`; rows past `count` are left alone.
template <typename T, typename Value>
void WriteDiffering(dao::Recordset& rs, const char* column, std::span<const dao::Binding> bindings, size_t count,
                    Value value) {
  // Walks rows and values together and stops at `count` or at the recordset's end, whichever comes
  // first. With 100 values and 95 rows, the last 5 values are dropped.
  for (size_t i = 0; i < count && !rs.IsEOF(); ++i, rs.MoveNext()) {
    T stored{};
    rs.ReadRow(&stored, sizeof stored, bindings);
    const std::optional<T> back = value(i);
    // A value of nullopt keeps the stored one. An equal value is not rewritten, so unchanged rows
    // are never edited.
    if (!back || *back == stored) continue;
    rs.Edit();
    rs.SetField(column, *back);
    rs.Update();
  }
}

}  // namespace

// ---- QXV preset fade times ----------------------------------------------------------

void CTKZDoc::SendQXVFadeTimes(const std::vector<uint32_t>& racks, InProcRequest* request, int32_t preset) {
  // Racks missing from the rack table are logged and skipped, and the remaining racks still get
  // their messages.
  for (uint32_t rack : racks) {
    if (FindRackInfo(rack) == nullptr) {
      LogPrintf("Rack %d is not in the rack table; its QXV preset fade times are not moved.\n", static_cast<int>(rack));
      continue;
    }
    RackMsg* msg = NewRackMsg(request);
    msg->Rack = rack;
    msg->index = preset;
    msg->count = preset == -1 ? kQxvPresets : 1;
    // A false return from SendStepMsg ends the loop, so racks after the refused one get no
    // message.
    if (!SendStepMsg(msg, request, &CComm::GetPresetTime, &CComm::SetPresetTime, &CTKZDoc::TransferQXVFadeTimes)) return;
  }
}

// The lambda returns true after filling the outgoing data and false after storing a reply. True is
// returned to the caller only when RunTransfer reports kFilled, and the message is handed on only
// when it reports kDone.
bool CTKZDoc::TransferQXVFadeTimes(RackMsg* msg, InProcRequest* request) {
  const bool upload = IsUpload(request);
  const bool all = msg->index == -1;
  const size_t n = all ? kQxvPresets : 1;
  const TransferEnd end = RunTransfer(msg, request, kLineQxvFadeTimes, [&] {
    dao::QueryDef q = StepDb().QueryDefs(all ? "TKZqryQXVFadeTime" : "TKZqryQXVFadeTimeOnePreset");
    q.SetParameter("ValueZoneID", GetRackZone(static_cast<int32_t>(msg->Rack)));
    if (!all) q.SetParameter("ValuePreset", static_cast<uint8_t>(msg->index));
    dao::Recordset rs = q.OpenRecordset();
    if (!upload) {
      const auto times = ReadRows<int16_t>(rs, n, kPresetTimeBindings);
      // The data is zeroed to the full size first, so missing rows send time 0. All presets give
      // 200 bytes, and with 95 rows the last 5 times are zero.
      msg->data.assign(2 * n, 0);
      // Each time is written as a little-endian 16-bit value at byte 2 * i.
      for (size_t i = 0; i < times.size(); ++i) PutLe16(msg->data, 2 * i, static_cast<uint16_t>(times[i]));
      return true;
    }
    const uint8_t* reply = msg->Reply();
    // Only whole 16-bit values in the reply count, capped at n, and a null reply writes nothing. A
    // 7-byte reply for one preset gives min(1, 3) = 1.
    const size_t returned = reply != nullptr ? std::min(n, msg->ReplySize() / 2) : 0;
    WriteDiffering<int16_t>(rs, "PresetTime", kPresetTimeBindings, returned, [&](size_t i) {
      return std::optional<int16_t>(static_cast<int16_t>(Le16(reply + 2 * i)));
    });
    return false;
  });
  if (end == TransferEnd::kDone) HandOnStepMsg(msg, request);
  return end == TransferEnd::kFilled;
}

// ---- QXV preset levels --------------------------------------------------------------

void CTKZDoc::SendQXVLevels(const std::vector<uint32_t>& racks, InProcRequest* request, int32_t preset) {
  const bool upload = IsUpload(request);
  const bool all = preset == -1;
  for (uint32_t rack : racks) {
    RackMsg* msg = nullptr;
    try {
      // Zero outputs, whether counted or bounded, skips the rack. The other racks still go on.
      const int32_t outputs = BoundOutputs(GetRackOutputCount(static_cast<int32_t>(rack)));
      if (outputs == 0) {
        LogPrintf("Rack %d has no outputs; its QXV preset levels are not moved.\n", static_cast<int>(rack));
        continue;
      }
      // One level per output for a single preset, or kQxvRow per output for all presets: 8 outputs
      // give 8 or 800 bytes.
      const size_t size = static_cast<size_t>(outputs) * (all ? kQxvRow : 1);
      std::vector<uint8_t> buf(size, 0);
      // An upload sends a zeroed buffer of the same size. Only a download fills it from the
      // database, and fewer rows than `size` leave trailing zeros.
      if (!upload) {
        dao::QueryDef q = StepDb().QueryDefs(all ? "TKZqryQXVLevels" : "TKZqryQXVLevelsOnePreset");
        q.SetParameter("MinDimID", MinDimId(rack));
        q.SetParameter("MaxDimID", MaxDimId(rack));
        if (!all) q.SetParameter("ValuePreset", static_cast<uint8_t>(preset));
        dao::Recordset rs = q.OpenRecordset();
        const auto levels = ReadRows<uint8_t>(rs, size, kDimLevelBindings);
        std::copy(levels.begin(), levels.end(), buf.begin());
      }
      // The message is made only after the database reads succeed, so a dao::Error at 813 leaves
      // no message behind. It also stops the racks not yet reached.
      msg = NewRackMsg(request);
      msg->Rack = rack;
      msg->count = outputs;
      msg->index = preset;
      msg->data = std::move(buf);
    } catch (const dao::Error& e) {
      LogDiag(request, kLineQxvLevelsStart, e);
      return;
    }
    SendStepMsg(msg, request, &CComm::GetPreset, &CComm::SetPreset, &CTKZDoc::StoreQXVLevels);
  }
}

void CTKZDoc::StoreQXVLevels(RackMsg* msg, InProcRequest* request) {
  StoreUpload(msg, request, kLineQxvLevelsStore, [&] {
    const bool all = msg->index == -1;
    dao::QueryDef q = StepDb().QueryDefs(all ? "TKZqryQXVLevels" : "TKZqryQXVLevelsOnePreset");
    q.SetParameter("MinDimID", MinDimId(msg->Rack));
    q.SetParameter("MaxDimID", MaxDimId(msg->Rack));
    if (!all) q.SetParameter("ValuePreset", static_cast<uint8_t>(msg->index));
    dao::Recordset rs = q.OpenRecordset();
    // Preset 0 is not read from the rack: its stored levels stay.
    WriteDiffering<uint8_t>(rs, "DimLevel", kDimLevelBindings, msg->data.size(), [&](size_t i) {
      // With all presets, the first level of each output's row is preset 0 and is skipped. For
      // example, i = 200 is skipped and i = 201 (preset 1 of the third output) is written.
      if (all && i % kQxvRow == 0) return std::optional<uint8_t>();
      return std::optional<uint8_t>(msg->data[i]);
    });
  });
  // The message is handed on after StoreUpload, whatever the store did.
  HandOnStepMsg(msg, request);
}

// ---- Brevant preset fade times -------------------------------------------------------

void CTKZDoc::SendBrevantFadeTimes(const std::vector<uint32_t>& racks, InProcRequest* request, int32_t preset,
                                   int32_t room) {
  const bool all = preset == -1;
  // Every preset goes in one message per rack (index 1); one preset goes in
  // one message per room, so one preset of every room (room -1) takes a
  // message for each room 1 to 16.
  const int32_t firstRoom = all ? 1 : room == -1 ? 1 : room;
  const int32_t lastRoom = all ? 1 : room == -1 ? kBvtRooms : room;
  for (uint32_t rack : racks) {
    if (FindRackInfo(rack) == nullptr) {
      LogPrintf("Rack %d is not in the rack table; its Brevant preset fade times are not moved.\n",
                static_cast<int>(rack));
      continue;
    }
    for (int32_t r = firstRoom; r <= lastRoom; ++r) {
      RackMsg* msg = NewRackMsg(request);
      msg->Rack = rack;
      // The preset travels as completion argument 0 and is read back by TransferBrevantFadeTimes.
      // The message index carries the room.
      msg->completion.Set(nullptr, preset);
      msg->index = r;
      msg->count = all ? kBrevantTimes : 1;
      msg->data.assign(2 * static_cast<size_t>(msg->count), 0);
      if (!SendStepMsg(msg, request, &CComm::GetBrevantPresetTime, &CComm::SetBrevantPresetTime,
                       &CTKZDoc::TransferBrevantFadeTimes))
        return;
    }
  }
}

bool CTKZDoc::TransferBrevantFadeTimes(RackMsg* msg, InProcRequest* request) {
  const bool upload = IsUpload(request);
  const int32_t preset = msg->completion.args[0].Int();
  const bool all = preset == -1;
  // n is also capped by the whole 16-bit values in the data. On upload the values are read from
  // the message's own data rather than from Reply().
  const size_t n = std::min(static_cast<size_t>(all ? kBrevantTimes : 1), msg->data.size() / 2);
  const TransferEnd end = RunTransfer(msg, request, kLineBrevantFadeTimes, [&] {
    dao::QueryDef q = StepDb().QueryDefs(all ? "TKZqryBvtFadeTime" : "TKZqryBvtFadeTimeOnePreset");
    q.SetParameter("ValueZoneID", GetRackZone(static_cast<int32_t>(msg->Rack)));
    if (!all) {
      q.SetParameter("ValuePreset", static_cast<uint8_t>(preset));
      q.SetParameter("ValueRoom", static_cast<uint8_t>(msg->index));
    }
    dao::Recordset rs = q.OpenRecordset();
    if (!upload) {
      const auto times = ReadRows<int16_t>(rs, n, kPresetTimeBindings);
      for (size_t i = 0; i < times.size(); ++i) PutLe16(msg->data, 2 * i, static_cast<uint16_t>(times[i]));
      return true;
    }
    WriteDiffering<int16_t>(rs, "PresetTime", kPresetTimeBindings, n, [&](size_t i) {
      return std::optional<int16_t>(static_cast<int16_t>(Le16(msg->data.data() + 2 * i)));
    });
    return false;
  });
  if (end == TransferEnd::kDone) HandOnStepMsg(msg, request);
  return end == TransferEnd::kFilled;
}

// ---- Brevant preset levels ------------------------------------------------------------
// completion.args[0] = the preset being moved, args[1] = the selector (-1 =
// presets 1 to 8); index = the room (-1 = all); count = the rack's outputs.

void CTKZDoc::SendBrevantLevels(const std::vector<uint32_t>& racks, InProcRequest* request, int32_t preset,
                                int32_t room) {
  for (uint32_t rack : racks) {
    int32_t outputs = 0;
    // A rack missing from the table counts as having no outputs, and both cases are skipped with
    // one log line.
    if (FindRackInfo(rack) != nullptr) outputs = BoundOutputs(GetRackOutputCount(static_cast<int32_t>(rack)));
    if (outputs == 0) {
      LogPrintf("Rack %d has no outputs; its Brevant preset levels are not moved.\n", static_cast<int>(rack));
      continue;
    }
    RackMsg* msg = NewRackMsg(request);
    msg->Rack = rack;
    msg->count = outputs;
    msg->index = room;
    // Argument 0 is the preset about to be moved (1 when every preset is asked for), and argument
    // 1 keeps the caller's selector. With -1, TransferBrevantLevels steps argument 0 from 1 to 8.
    msg->completion.Set(nullptr, preset == -1 ? 1 : preset, preset);
    msg->data.assign(static_cast<size_t>(outputs), kBvtNoDimmer);
    msg->docContinuation = [](CTKZDoc& d, RackMsg* m, InProcRequest* r) { d.TransferBrevantLevels(m, r); };
    // The send runs while msg is still the request's last message, which is how
    // SendBrevantLevelsMsg knows this is a first send. Adopt comes after it.
    SendBrevantLevelsMsg(msg, request);
    Adopt(msg, request);
  }
}

// Fills (download) and sends the message for its current preset.  A first
// send's message is the request's unsent one until it is handed over; a
// later one has been counted in and is expected once more only when sent.
void CTKZDoc::SendBrevantLevelsMsg(RackMsg* msg, InProcRequest* request) {
  const bool upload = IsUpload(request);
  const bool first = request->lastMsg == msg;
  const int32_t preset = msg->completion.args[0].Int();
  const int32_t room = msg->index;
  if (!upload) {
    try {
      const bool allRooms = room == -1;
      dao::QueryDef q = StepDb().QueryDefs(allRooms ? "TKZqryBvtLevels" : "TKZqryBvtLevelsOneRoom");
      q.SetParameter("ValueZoneID", GetRackZone(static_cast<int32_t>(msg->Rack)));
      q.SetParameter("ValuePreset", static_cast<uint8_t>(preset));
      if (!allRooms) q.SetParameter("ValueRoom", static_cast<uint8_t>(room));
      dao::Recordset rs = q.OpenRecordset();
      const auto levels = ReadRows<uint8_t>(rs, allRooms ? kBrevantLevels : static_cast<size_t>(kBvtChannels),
                                            kChLevelBindings);
      dao::Recordset prs = OpenRackZoneQuery(StepDb(), "TKZqryBvtPatch", msg->Rack);
      // One patch pair is read for each output slot the message holds, in the same order as
      // msg->data.
      const size_t count = HeldItems(msg, 1);
      std::vector<uint8_t> pairs(2 * count, 0);
      const size_t n = count > 0 ? prs.GetRows(pairs.data(), 2, count, kBvtPairBindings) : 0;
      // Reset on every fill because the same message is refilled for each later preset. Without
      // it, slots that get no level this time would keep the previous preset's value.
      std::fill(msg->data.begin(), msg->data.end(), kBvtNoDimmer);
      for (size_t d = 0; d < n; ++d) {
        const int r = pairs[2 * d], c = pairs[2 * d + 1];
        // Pairs outside rooms 1 to kBvtRooms or channels 1 to kBvtChannels leave the output at
        // kBvtNoDimmer.
        if (r < 1 || r > kBvtRooms || c < 1 || c > kBvtChannels) continue;  // unpatched
        size_t at;
        if (allRooms) {
          // With C channels per room, room 2 channel 3 takes level C + 2 of the all-rooms rows.
          at = static_cast<size_t>((r - 1) * kBvtChannels + (c - 1));
        } else {
          if (r != room) continue;
          at = static_cast<size_t>(c - 1);
        }
        // A patch position past the rows actually read keeps kBvtNoDimmer.
        if (at < levels.size()) msg->data[d] = levels[at];
      }
    } catch (const dao::Error& e) {
      LogDiag(request, kLineBrevantLevels, e);  // a first send's message is freed with it
      // A repeat send's message is already the request's own, so it is handed on to leave the
      // preset loop instead of waiting for a reply that is never sent.
      if (!first) HandOnStepMsg(msg, request);
      return;
    }
  }
  // Raised only after the database work succeeds, so a failed refill leaves the expected count
  // unchanged.
  if (!first) ++request->expected;
  if (upload)
    theComm.GetBrevantPreset(msg);
  else
    theComm.SetBrevantPreset(msg);
}

void CTKZDoc::TransferBrevantLevels(RackMsg* msg, InProcRequest* request) {
  Adopt(msg, request);
  const bool upload = IsUpload(request);
  const int32_t preset = msg->completion.args[0].Int();
  const int32_t selector = msg->completion.args[1].Int();
  const int32_t room = msg->index;
  // Levels are stored only for an answered upload. A failed or download reply goes straight to the
  // preset loop check.
  if (upload && msg->Rcode == RC_OK) {
    try {
      const bool allRooms = room == -1;
      LoadBvtChannelMap(static_cast<int32_t>(msg->Rack));
      dao::QueryDef q = StepDb().QueryDefs(allRooms ? "TKZqryBvtLevels" : "TKZqryBvtLevelsOneRoom");
      q.SetParameter("ValueZoneID", GetRackZone(static_cast<int32_t>(msg->Rack)));
      q.SetParameter("ValuePreset", static_cast<uint8_t>(preset));
      if (!allRooms) q.SetParameter("ValueRoom", static_cast<uint8_t>(room));
      dao::Recordset rs = q.OpenRecordset();
      const uint8_t* reply = msg->Reply();
      // The usable reply is capped at the rack's output count, and a negative count counts as 0. A
      // null reply means nothing is stored.
      const size_t returned = reply != nullptr ? std::min(msg->ReplySize(), static_cast<size_t>(std::max(msg->count, 0))) : 0;
      const size_t rows = allRooms ? kBrevantLevels : static_cast<size_t>(kBvtChannels);
      for (size_t k = 0; k < rows && !rs.IsEOF(); ++k, rs.MoveNext()) {
        // For all rooms, row k is room k / kBvtChannels + 1 and channel k % kBvtChannels + 1. For
        // one room, row k is channel k + 1.
        const int r = allRooms ? static_cast<int>(k) / kBvtChannels + 1 : room;
        const int c = allRooms ? static_cast<int>(k) % kBvtChannels + 1 : static_cast<int>(k) + 1;
        // The channel map loaded above turns a room and channel into the output whose reply byte
        // holds its level.
        const uint8_t dimmer = BvtChannelDimmer(r, c);
        if (dimmer == kBvtNoDimmer) {
          if (const DebugLines debugLines{g_bDocDebug}; debugLines) LogPrintf("\n");
          continue;
        }
        if (const DebugLines debugLines{g_bDocDebug}; debugLines) LogPrintf("yes\n");
        // An output beyond the usable reply leaves the stored level as it was.
        if (dimmer >= returned) continue;
        uint8_t stored = 0;
        rs.ReadRow(&stored, sizeof stored, kChLevelBindings);
        if (stored == reply[dimmer]) continue;
        rs.Edit();
        rs.SetField("ChLevel", reply[dimmer]);
        rs.Update();
      }
    } catch (const dao::Error& e) {
      // A storing error is reported but does not end the preset loop below.
      RackDataNotStored(request, kLineBrevantLevels, e);
    }
  }
  // All presets: the same message goes again for the next one while this
  // rack answers, whatever the request's other racks do.
  if (msg->Rcode == RC_OK && selector == -1 && preset < kBrevantLastPreset) {
    msg->completion.args[0] = CompletionArg(preset + 1);
    // The old reply is cleared before the resend so that the next preset's answer is not confused
    // with it.
    msg->ClearReply();
    SendBrevantLevelsMsg(msg, request);
    return;
  }
  HandOnStepMsg(msg, request);
}

// ---- User curves ---------------------------------------------------------------------------

void CTKZDoc::SendUserCurves(const std::vector<uint32_t>& racks, InProcRequest* request, int32_t curve) {
  const bool upload = IsUpload(request);
  const int32_t first = curve == -1 ? 0 : curve;
  const int32_t last = curve == -1 ? kUserCurves - 1 : curve;
  // Messages go curve by curve and then rack by rack: curve -1 on two racks makes ten messages. A
  // refused send stops all of them.
  for (int32_t c = first; c <= last; ++c) {
    for (uint32_t rack : racks) {
      RackMsg* msg = NewRackMsg(request);
      msg->Rack = rack;
      msg->index = c;
      // An upload gets room for kCurvePointsMax points. A download's data is sized by
      // TransferUserCurve from the rows it reads.
      if (upload) msg->data.assign(4 * kCurvePointsMax, 0);
      if (!SendStepMsg(msg, request, &CComm::GetUserCurve, &CComm::SetUserCurve, &CTKZDoc::TransferUserCurve))
        return;
    }
  }
}

bool CTKZDoc::TransferUserCurve(RackMsg* msg, InProcRequest* request) {
  const bool upload = IsUpload(request);
  const TransferEnd end = RunTransfer(msg, request, kLineUserCurve, [&] {
    dao::QueryDef q = StepDb().QueryDefs("TKZqryUserCurve");
    // The zone comes from RackZoneId, unlike the other steps, which use GetRackZone.
    const int32_t zone = RackZoneId(static_cast<int32_t>(msg->Rack));
    const int16_t curve = static_cast<int16_t>(msg->index + 1);
    q.SetParameter("ValueZoneID", zone);
    q.SetParameter("ValueCurve", curve);
    dao::Recordset rs = q.OpenRecordset();
    if (!upload) {
      const auto points = ReadRows<CurvePointRow>(rs, kCurvePointsMax, kCurvePointBindings);
      const size_t n = points.size();
      msg->count = static_cast<int32_t>(n);
      // All input levels come first and then all output levels. With n = 3, bytes 0 to 5 are
      // inputs and bytes 6 to 11 are outputs.
      msg->data.assign(4 * n, 0);
      for (size_t i = 0; i < n; ++i) {
        PutLe16(msg->data, 2 * i, static_cast<uint16_t>(points[i].InputLevel));
        PutLe16(msg->data, 2 * (n + i), static_cast<uint16_t>(points[i].OutputLevel));
      }
      return true;
    }
    // The curve becomes the returned points: every stored point goes.
    for (; !rs.IsEOF(); rs.MoveNext()) rs.Delete();
    // n is the held count of four-byte points. The data is split at 2 * n bytes into inputs and
    // outputs, the same layout the download sends.
    const size_t n = HeldItems(msg, 4);
    for (size_t i = 0; i < n; ++i) {
      rs.AddNew();
      rs.SetField("ZoneID", zone);
      rs.SetField("UserCurve", curve);
      rs.SetField("InputLevel", static_cast<int16_t>(Le16(msg->data.data() + 2 * i)));
      rs.SetField("OutputLevel", static_cast<int16_t>(Le16(msg->data.data() + 2 * (n + i))));
      rs.Update();
    }
    return false;
  });
  if (end == TransferEnd::kDone) HandOnStepMsg(msg, request);
  return end == TransferEnd::kFilled;
}

// ---- Room links ----------------------------------------------------------------------------

void CTKZDoc::SendRoomLink(const std::vector<uint32_t>& racks, InProcRequest* request) {
  const bool upload = IsUpload(request);
  std::vector<uint32_t> targets;
  // A download goes to every rack of the zone, while an upload reads from one rack. An empty rack
  // list gives no targets, so nothing is sent.
  if (!upload) {
    targets = racks;
  } else if (!racks.empty()) {
    // One rack answers for the zone: the first that is up, else the last.
    uint32_t pick = racks.back();
    for (uint32_t rack : racks) {
      const RackInfo* info = FindRackInfo(rack);
      if (info != nullptr && (info->flags & RACK_INFO_UP) != 0) {
        pick = rack;
        break;
      }
    }
    targets.push_back(pick);
  }
  for (uint32_t rack : targets) {
    if (FindRackInfo(rack) == nullptr) {
      LogPrintf("Rack %d is not in the rack table; its room links are not moved.\n", static_cast<int>(rack));
      continue;
    }
    RackMsg* msg = NewRackMsg(request);
    msg->Rack = rack;
    msg->data.assign(kRoomLinks, 0);
    if (!SendStepMsg(msg, request, &CComm::GetRoomLinks, &CComm::SetRoomLinks, &CTKZDoc::TransferRoomLink)) return;
  }
}

bool CTKZDoc::TransferRoomLink(RackMsg* msg, InProcRequest* request) {
  const bool upload = IsUpload(request);
  const TransferEnd end = RunTransfer(msg, request, kLineRoomLink, [&] {
    dao::QueryDef q = StepDb().QueryDefs("TKZqryRoomLink");
    q.SetParameter("ValueZoneID", GetRackZone(static_cast<int32_t>(msg->Rack)));
    dao::Recordset rs = q.OpenRecordset();
    // On download, fewer rows than n leave the remaining link bytes at zero.
    const size_t n = std::min(kRoomLinks, msg->data.size());
    if (!upload) {
      const auto links = ReadRows<uint8_t>(rs, n, kRoomLinkBindings);
      std::copy(links.begin(), links.end(), msg->data.begin());
      return true;
    }
    WriteDiffering<uint8_t>(rs, "RoomLink", kRoomLinkBindings, n,
                            [&](size_t i) { return std::optional<uint8_t>(msg->data[i]); });
    return false;
  });
  if (end == TransferEnd::kDone) HandOnStepMsg(msg, request);
  return end == TransferEnd::kFilled;
}

void CTKZDoc::OnRoomLinkRequest(InProcRequest* request) {
  // Only subtypes 0 and 1 are accepted. Any other subtype fails the request before any rack is
  // looked up.
  if (request->RequestSubType != 0 && request->RequestSubType != 1) {
    FailRequest("Invalid Request subtype %d", request->RequestSubType);
    return;
  }
  std::vector<uint32_t> racks;
  GetRackList(request->ZoneID, racks);
  SendRoomLink(racks, request);
}

// ---- Relay cycle counts ----------------------------------------------------------------------

void CTKZDoc::WriteRelayCycles(int32_t rack, int32_t first, const std::string& counts) {
  // Each count is 4 bytes, and a trailing partial count is ignored: 10 bytes give 2 counts.
  const size_t count = counts.size() / 4;
  dao::QueryDef q = StepDb().QueryDefs(count == 1 ? "TKZqryRelayCyclesOneRelay" : "TKZqryRelayCycles");
  // A single count is written by dimmer ID, the rack's first dimmer plus `first` plus 1. Longer
  // runs are written by zone rows.
  if (count == 1)
    q.SetParameter("ValueDimID", MinDimId(static_cast<uint32_t>(rack)) + first + 1);
  else
    q.SetParameter("ValueZoneID", RackZoneId(rack));
  dao::Recordset rs = q.OpenRecordset();
  // A run of relays starting past the first lines up with its first.
  if (count > 1 && first > 0 && !rs.IsEOF()) rs.Move(first);
  WriteDiffering<int32_t>(rs, "relaycycles", kRelayCycleBindings, count, [&](size_t i) {
    // Counts are little-endian 32-bit values at 4 * i in the string.
    return std::optional<int32_t>(static_cast<int32_t>(Le32(reinterpret_cast<const uint8_t*>(counts.data()) + 4 * i)));
  });
}

bool CTKZDoc::RackReportKept(int32_t rid) const {
  // True when any relay-cycle report still waiting for the database belongs to request rid.
  return std::any_of(m_Kept.relayCycles.begin(), m_Kept.relayCycles.end(),
                     [rid](const KeptWrites::RelayCycles& k) { return k.rid == rid; });
}

void CTKZDoc::StoreRelayCycles(RackMsg* msg, InProcRequest* request) {
  Adopt(msg, request);
  if (msg->Rcode == RC_OK) {
    const int32_t rack = static_cast<int32_t>(msg->Rack);
    // The counts are copied out because the message is freed below whatever happens, while a kept
    // report must still hold them.
    std::string counts(reinterpret_cast<const char*>(msg->data.data()), 4 * HeldItems(msg, 4));
    try {
      // Behind counts still waiting, so that a newer count never lands
      // before an older one.
      if (!m_Kept.relayCycles.empty())
        throw dao::Error(kDocHeldLockCode, "Earlier relay cycle counts still wait for the database.");
      RefuseWriteIfHeld();
      WriteRelayCycles(rack, msg->index, counts);
    } catch (const dao::Error& e) {
      // What the rack reported waits for the database like a result; not
      // in a replaced one, nor past the bound.
      if (request != nullptr && e.code() != kDocReplacedCode && WriteCanLandLater(e) &&
          m_Kept.relayCycles.size() < kKeptReportsMax) {
        NoteKept(e);
        // The request ID, rack, first relay and counts are kept together so that WriteRelayCycles
        // can be repeated with the same arguments.
        m_Kept.relayCycles.push_back({request->RID, rack, msg->index, std::move(counts)});
        LogPrintf("Request %d: the relay cycle counts of rack %d wait for the database (error %d : %s).\n",
                  request->RID, rack, e.number(), e.description().c_str());
      } else {
        LogDiag(request, kLineRelayCycles, e);
      }
    }
  }
  // The message is freed and the request completed on every path, whether the counts were written,
  // kept, logged or never received.
  FreeRackMsg(msg);
  CompleteRequest(request);
}
