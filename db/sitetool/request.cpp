/*
 * Turns --param text into parameter values, writes a request row with its parameters, and reads
 * back the state and diagnostic the server leaves in that row. WaitForRequest polls Read until the
 * row reaches a final state, so the RID returned by Insert is what links writing and waiting.
 * Database errors from either call come back as SiteError beginning "Database write failed: " or
 * "Database read failed: ".
 */
#include "request.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace drovana::site {
namespace {

// A database error as the tool reports it.
[[noreturn]] void Failed(const char* what, const SiteError& e) {
  throw SiteError(std::string("Database ") + what + " failed: " + e.what());
}

}  // namespace

const char* RequestStateName(int state) {
  switch (state) {
    case kStatePending: return "pending";
    case kStateInProcess: return "in process";
    case kStateSucceeded: return "succeeded";
    case kStateFailed: return "failed";
    case kStateCancelled: return "cancelled";
    default: return "unknown";
  }
}

// Example: "7=on" gives number 7 and value "on", and "7=" gives an empty value; "=on" and "on" are
// refused, and so is "7x=on", because strtol stops at 'x' and leaves *end pointing there instead
// of at the terminator.
RequestParam ParseParam(const std::string& text) {
  const size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw SiteError("A parameter is written N=VALUE (\"" + text + "\" is not).");
  const std::string number = text.substr(0, eq);
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(number.c_str(), &end, 10);
  // errno catches a number beyond long; the explicit bounds keep the cast below from wrapping, so
  // "40000=x" is refused.
  if (errno != 0 || *end != '\0' || n < INT16_MIN || n > INT16_MAX)
    throw SiteError("The parameter number \"" + number + "\" is not a number from -32768 to 32767.");
  RequestParam p;
  p.number = static_cast<int16_t>(n);
  p.value = text.substr(eq + 1);
  if (p.value.size() > kParamValueWidth)
    throw SiteError("The value of parameter " + number + " is longer than 50 characters.");
  return p;
}

RequestDb::RequestDb(const std::string& dir, const std::string& name)
    : db_(OpenSiteConnection(dir, name)) {}

RequestDb::RequestDb(std::unique_ptr<SiteConnection> db) : db_(std::move(db)) {}

RequestDb::~RequestDb() = default;

int64_t RequestDb::Insert(const RequestSpec& spec) {
  // Checked again here because a RequestSpec may be filled without going through ParseParam.
  if (spec.params.size() > kMaxParams) throw SiteError("At most 100 parameters per request.");
  for (const RequestParam& p : spec.params)
    if (p.value.size() > kParamValueWidth)
      throw SiteError("The value of parameter " + std::to_string(p.number) +
                      " is longer than 50 characters.");
  // substr counts bytes, so the cut falls at 50 bytes.
  const std::string pc = spec.requestPc.substr(0, kRequestPcWidth);
  int64_t rid = 0;
  bool exhausted = false;
  try {
    InWriteTransaction(*db_, [&] {
      // The server reads a RID as a 32-bit number: past the last one a new
      // row's key would name no request it can serve.
      db_->Run("SELECT coalesce(max(RID), 0) FROM tblTKZRequest", {},
               [&](const SqlRow& r) { exhausted = !r.empty() && r[0].Int() >= INT32_MAX; });
      // Returning inside the transaction writes nothing; the error is thrown after it, outside the
      // try, so it is not reported as a database failure.
      if (exhausted) return;
      db_->Run("INSERT INTO tblTKZRequest (RequestPC, RequestState, RequestType, RequestSubType, ZoneID) "
               "VALUES (?1, 0, ?2, ?3, ?4) RETURNING RID",
               {pc, std::to_string(spec.type), std::to_string(spec.subtype), std::to_string(spec.zone)},
               [&](const SqlRow& r) { rid = r.empty() ? 0 : r[0].Int(); });
      // Every parameter gets ParamType 0 and the RID that the insert above returned within the
      // same transaction.
      for (const RequestParam& p : spec.params)
        db_->Run("INSERT INTO tblTKZRequestParam (RID, ParamNumber, ParamType, ParamValue) "
                 "VALUES (?1, ?2, 0, ?3)",
                 {std::to_string(rid), std::to_string(p.number), p.value});
    });
  } catch (const SiteError& e) {
    Failed("write", e);
  }
  if (exhausted)
    throw SiteError("The request table has used its last RID (2147483647): no request can be written.");
  return rid;
}

std::optional<RequestResult> RequestDb::Read(int64_t rid) {
  std::optional<RequestResult> out;
  try {
    db_->Run("SELECT RequestState, RequestDiagnostic FROM tblTKZRequest WHERE RID = ?1", {std::to_string(rid)},
             [&](const SqlRow& row) {
               if (row.size() < 2) return;
               RequestResult r;
               r.rid = rid;
               const int64_t state = row[0].Int();
               // A state beyond int becomes -1, which RequestStateName calls "unknown" and
               // WaitForRequest treats as not yet final.
               r.state = state < INT_MIN || state > INT_MAX ? -1 : static_cast<int>(state);
               r.diagnostic = row[1].text.substr(0, 255);
               out = r;
             });
  } catch (const SiteError& e) {
    Failed("read", e);
  }
  return out;
}

WaitOutcome WaitForRequest(RequestDb& db, int64_t rid, long polls,
                           const std::function<void()>& pause, RequestResult* last) {
  // Example: polls 3 reads at most three times with two pauses; no pause comes before the first
  // read or after the last.
  if (polls < 1) polls = 1;
  for (long i = 0; i < polls; ++i) {
    if (i > 0 && pause) pause();
    const std::optional<RequestResult> row = db.Read(rid);
    // A row deleted during the wait ends it at once; *last then keeps the row read before.
    if (!row) return WaitOutcome::kGone;
    if (last) *last = *row;
    if (row->state == kStateSucceeded) return WaitOutcome::kSucceeded;
    if (row->state == kStateFailed || row->state == kStateCancelled) return WaitOutcome::kFailed;
  }
  return WaitOutcome::kTimedOut;
}

}  // namespace drovana::site
