// Module ipcproc: start and stop of the library, the current error context
// and the error reports of the built-in log server.
#include "ipcproc.h"

#include <cstring>

#include "ipccheck.h"
#include "ipcevnt.h"
#include "ipcinst.h"
#include "tessio32.h"

namespace ipc {
namespace {

constexpr char kIpcModuleFile[] = "ipcproc.c";

// Longest path IpcLogError looks at; a longer text is cut there.
constexpr size_t kMaxPathScan = 4096;

}  // namespace

void IpcProcReset() {
  IpcProcState& s = Cur().proc;
  s.errSvrType = IPC_SVR_LOG;
  s.errSvrIndx = 1;
  s.reporting = false;
  s.rxSender = IpcRxSender{};
  s.rxOrigin = IpcRxOrigin{};
  for (IpcRxReportNote& n : s.rxNotes) n = IpcRxReportNote{};
  s.rxFlood = IpcRxFlood{};
  s.rxReportsHeld = 0;
}

void IpcErrCtxSet(uint8_t svrType, uint8_t svrIndx) {
  Cur().proc.errSvrType = svrType;
  Cur().proc.errSvrIndx = svrIndx;
}

uint8_t IpcErrCtxSvrType() { return Cur().proc.errSvrType; }
uint8_t IpcErrCtxSvrIndx() { return Cur().proc.errSvrIndx; }

namespace {

// IpcLogError with the sender of the datagram being handled, when there is
// one, after the report.
int LogError(uint8_t severity, uint8_t svrType, uint8_t svrIndx, uint16_t errCode,
             const char* file, uint16_t line, const IpcRxSender* sender) {
  IpcProcState& s = Cur().proc;
  // A report made while a report is being raised (the event checks refusing
  // the report itself) is dropped: raising it would recurse.
  if (s.reporting) {
    ++s.nestedReportsDropped;
    return 0;
  }
  if (!IpcSvcExists(IPC_SVR_LOG, 1)) return 0;

  IpcLogEvntFrom evnt;
  std::memset(&evnt, 0, sizeof evnt);
  IpcLogEvnt& r = evnt.report;
  r.hdr.length = sender != nullptr ? IPC_LOG_EVNT_FROM_LEN : IPC_LOG_EVNT_LEN;
  r.hdr.evntCode = static_cast<uint16_t>(severity + 1);
  r.hdr.svrType = IPC_SVR_LOG;
  r.hdr.evntId = 1;
  r.hdr.hostHandle = 1;
  r.Svr = svrType;
  r.hTargetSvr = svrIndx;
  r.ErrCode = errCode;
  IpcLogFileName(file, r.file);
  r.line = line;
  if (sender != nullptr) {
    evnt.fromAddr = sender->addr;
    evnt.fromPort = sender->port;
  }

  s.reporting = true;
  const int result = IpcEvntRaise(&r.hdr, 0, 0);
  Cur().proc.reporting = false;
  return result;
}

// Counts a sender address among the flood's distinct senders.
void CountFloodSender(IpcRxFlood& f, uint32_t addr) {
  if (addr == 0) {
    if (!f.zeroSeen) ++f.senders;
    f.zeroSeen = true;
    return;
  }
  uint32_t i = (addr * 2654435761u) % kIpcRxFloodSenders;
  for (int probes = 0; probes < kIpcRxFloodSenders; ++probes) {
    if (f.seen[i] == addr) return;
    if (f.seen[i] == 0) {
      if (f.senders >= kIpcRxFloodSenders / 2) {
        // Kept at most half full, so that a look-up stays short.
        f.sendersMore = true;
        return;
      }
      f.seen[i] = addr;
      ++f.senders;
      return;
    }
    i = (i + 1) % kIpcRxFloodSenders;
  }
  f.sendersMore = true;
}

// The summary of the flood's minute, then a fresh count.
void ReportFlood() {
  IpcProcState& s = Cur().proc;
  IpcRxFlood& f = s.rxFlood;
  if (!f.active) return;
  IpcLogEvntFlood evnt;
  std::memset(&evnt, 0, sizeof evnt);
  IpcLogEvnt& r = evnt.report;
  r.hdr.length = IPC_LOG_EVNT_FLOOD_LEN;
  r.hdr.evntCode = static_cast<uint16_t>(IPC_SEV_INTERNAL + 1);
  r.hdr.svrType = IPC_SVR_LOG;
  r.hdr.evntId = 1;
  r.hdr.hostHandle = 1;
  r.Svr = IPC_SVR_LOG;
  r.hTargetSvr = 1;
  r.ErrCode = IPC_ERR_NODE_ADDR;
  IpcLogFileName(kIpcModuleFile, r.file);
  r.line = static_cast<uint16_t>(__LINE__);
  evnt.datagrams = f.datagrams;
  evnt.senders = f.senders;
  evnt.sendersMore = f.sendersMore ? 1 : 0;
  evnt.seconds = static_cast<uint16_t>(IpcTimeSince(f.since) / 100);
  f = IpcRxFlood{};
  if (s.reporting || !IpcSvcExists(IPC_SVR_LOG, 1)) return;
  s.reporting = true;
  IpcEvntRaise(&r.hdr, 0, 0);
  Cur().proc.reporting = false;
}

// Whether a report about a datagram from `addr` is made now: once a minute
// for each sender and fault while notes last; the rest is counted.
bool RxReportAdmitted(uint16_t errCode, const char* file, uint16_t line, uint32_t addr) {
  IpcProcState& s = Cur().proc;
  IpcRxReportNote* note = nullptr;
  IpcRxReportNote* free = nullptr;
  for (IpcRxReportNote& n : s.rxNotes) {
    if (!n.used || IpcTimeSince(n.reportedAt) >= kIpcRxReportGap) {
      if (free == nullptr) free = &n;
      if (!n.used) continue;
    }
    if (n.addr == addr && n.errCode == errCode && n.line == line && n.file == file) note = &n;
  }
  if (note != nullptr && IpcTimeSince(note->reportedAt) < kIpcRxReportGap) {
    ++s.rxReportsHeld;
    return false;
  }
  if (note == nullptr) note = free;
  if (note == nullptr) {
    // Every note was taken within the minute: a flood from many senders.
    ++s.rxReportsHeld;
    IpcRxFlood& f = s.rxFlood;
    if (f.active && IpcTimeSince(f.since) >= kIpcRxReportGap) ReportFlood();
    if (!f.active) {
      f.active = true;
      f.since = IpcCurrentTime;
    }
    if (f.datagrams < UINT32_MAX) ++f.datagrams;
    CountFloodSender(f, addr);
    return false;
  }
  *note = IpcRxReportNote{addr, errCode, line, file, IpcCurrentTime, true};
  return true;
}

}  // namespace

int IpcReport(uint8_t severity, uint16_t errCode, const char* moduleFile, uint16_t line) {
  const IpcProcState& s = Cur().proc;
  if (s.rxSender.active && !RxReportAdmitted(errCode, moduleFile, line, s.rxSender.addr)) return 0;
  return LogError(severity, s.errSvrType, s.errSvrIndx, errCode, moduleFile, line,
                  s.rxSender.active ? &s.rxSender : nullptr);
}

void IpcRxFloodTick() {
  const IpcRxFlood& f = Cur().proc.rxFlood;
  if (f.active && IpcTimeSince(f.since) >= kIpcRxReportGap) ReportFlood();
}

IpcRxSenderScope::IpcRxSenderScope(uint32_t addr, uint16_t port) : saved_(Cur().proc.rxSender) {
  Cur().proc.rxSender = IpcRxSender{true, addr, port};
}

IpcRxSenderScope::IpcRxSenderScope(const IpcRxSender& sender) : saved_(Cur().proc.rxSender) {
  Cur().proc.rxSender = sender;
}

IpcRxSenderScope::~IpcRxSenderScope() { Cur().proc.rxSender = saved_; }

IpcRxSenderPause::IpcRxSenderPause() : saved_(Cur().proc.rxSender) {
  Cur().proc.rxSender.active = false;
}

IpcRxSenderPause::~IpcRxSenderPause() { Cur().proc.rxSender = saved_; }

const IpcRxSender& IpcRxSenderCurrent() { return Cur().proc.rxSender; }

IpcRxOriginScope::IpcRxOriginScope(const IpcRxOrigin& origin) : saved_(Cur().proc.rxOrigin) {
  Cur().proc.rxOrigin = origin;
}

IpcRxOriginScope::~IpcRxOriginScope() { Cur().proc.rxOrigin = saved_; }

const IpcRxOrigin& IpcRxOriginCurrent() { return Cur().proc.rxOrigin; }

void IpcLogFileName(const char* path, char out[10]) {
  std::memset(out, 0, 10);
  if (path == nullptr) return;
  const size_t len = strnlen(path, kMaxPathScan);
  if (len < 2) return;
  const size_t end = len - 2;  // the name ends before the last two characters
  size_t start = 0;
  for (size_t i = end + 1; i-- > 0;) {  // from the second-last character back
    if (path[i] == '/' || path[i] == '\\') {
      start = i + 1;
      break;
    }
  }
  if (start >= end) return;
  size_t n = end - start;
  if (n > IPC_MAX_NODE_NAME) n = IPC_MAX_NODE_NAME;
  std::memcpy(out, path + start, n);
}

}  // namespace ipc

extern "C" {

int IpcLogError(uint8_t severity, uint8_t svrType, uint8_t svrIndx, uint16_t errCode,
                const char* file, uint16_t line) {
  return ipc::LogError(severity, svrType, svrIndx, errCode, file, line, nullptr);
}

uint16_t IpcInit(void) {
  ipc::IpcProcReset();  // error context (1, 1)
  ipc::IpcDbReset();
  ipc::IpcNetdbReset();
  ipc::IpcDrdbReset();
  ipc::IpcEvntReset();
  ipc::IpcDrhstReset();
  static const uint8_t kLogEvntIds[] = {1};
  IpcSvrAndSvcCreate(IPC_SVR_LOG, 1, IPC_VERSION, IPC_VERSION_DATE, 1, nullptr, 0,
                     kLogEvntIds, sizeof kLogEvntIds);
  ipc::IpcErrCtxSet(IPC_SVR_LOG, 1);
  return ipc::IpcNetInit();
}

uint16_t IpcTerm(void) {
  ipc::IpcProcReset();
  ipc::IpcNetTerm();
  ipc::IpcNetdbReset();
  ipc::IpcDbReset();
  ipc::IpcDrdbReset();
  ipc::IpcEvntReset();
  ipc::IpcDrhstReset();
  ipc::IpcNetReset();
  ipc::IpcRoutrReset();
  return 0;
}

}  // extern "C"
