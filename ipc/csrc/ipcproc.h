// Internal interface of module ipcproc: the library's start and stop
// (IpcInit, IpcTerm), the current error context and the error reports
// (IpcLogError).  Com-proc routing (IpcComProc) joins this module later.
// Must not include ipcinst.h.
#ifndef IPCPROC_H
#define IPCPROC_H

#include <cstdint>

// The sender of the datagram the library is handling: reports made
// meanwhile name it (IpcLogEvntFrom).
struct IpcRxSender {
  bool active;
  uint32_t addr;  // host order
  uint16_t port;
};

// Where the message being delivered came from.  A message taken out of a
// datagram carries the socket address the datagram came from; a message
// made in this process (IpcComProc, IpcEvnt, the library's own requests and
// events) is local, whatever datagram is being handled meanwhile.  The
// router reads it, since its procedures and callback are handed only the
// message.
struct IpcRxOrigin {
  bool network;   // taken out of a datagram
  uint32_t addr;  // the datagram's sender (host order)
  uint16_t port;
};

// A fault reported about a datagram from a sender: which report (module,
// line, code) for which address, and when.  Each is reported at most once a
// minute (kIpcRxReportGap), whatever the sender's port.
struct IpcRxReportNote {
  uint32_t addr;
  uint16_t errCode;
  uint16_t line;
  const char* file;
  uint32_t reportedAt;  // IpcTime
  bool used;
};
constexpr int kIpcRxReportNotes = 16;
constexpr uint32_t kIpcRxReportGap = 6000;  // hundredths
// Distinct senders a flood's count tells apart (more are "more than").
constexpr int kIpcRxFloodSenders = 4096;

// The faults of received datagrams that found every note taken within the
// minute (a flood from more senders than there are notes): counted, and
// told in one summary a minute.
struct IpcRxFlood {
  bool active;
  uint32_t since;      // IpcTime of the first datagram counted
  uint32_t datagrams;  // counted since
  uint32_t senders;    // distinct sender addresses among them (up to kIpcRxFloodSenders)
  bool sendersMore;    // and more than that
  bool zeroSeen;       // address 0 among them (the table's free mark)
  uint32_t seen[kIpcRxFloodSenders];  // open addressing; 0 = free
};

// Owned by the library instance (ipc::Instance::proc).
struct IpcProcState {
  // The current error context: the server type and index that every report
  // carries in Svr and hTargetSvr.  Exported operations set it on entry.
  uint8_t errSvrType = 0;
  uint8_t errSvrIndx = 0;
  // Set while IpcLogError raises its event: a report made on that road is
  // dropped (and counted) instead of recursing.
  bool reporting = false;
  uint32_t nestedReportsDropped = 0;
  IpcRxSender rxSender = {};
  IpcRxOrigin rxOrigin = {};
  IpcRxReportNote rxNotes[kIpcRxReportNotes] = {};
  IpcRxFlood rxFlood = {};
  uint32_t rxReportsHeld = 0;  // faults of received datagrams not reported one by one
};

namespace ipc {

// Returns the module to its state at a fresh start.
void IpcProcReset();

// The current error context.
void IpcErrCtxSet(uint8_t svrType, uint8_t svrIndx);
uint8_t IpcErrCtxSvrType();
uint8_t IpcErrCtxSvrIndx();

// Reports errCode with the current error context.  moduleFile is the
// reporting module's fixed source name ("ipcnetdb.c"); IpcLogError keeps
// the module name from it.  Returns IpcLogError's result.
//
// A report about a datagram the library received (a sender is named) is
// made at most once a minute for each sender address and fault; the
// others are counted.  Once the notes of kIpcRxReportNotes senders are all
// taken within the minute, further faults are counted as a flood (the
// datagrams and their distinct senders) and told in one summary a minute
// (IpcLogEvntFlood), so that no flood, from however many senders, makes
// more than a bounded number of reports a minute.  Such a held report
// gives 0, as a report does while no log server exists.
int IpcReport(uint8_t severity, uint16_t errCode, const char* moduleFile,
              uint16_t line);
// Makes the flood's summary once its minute has passed (the network's
// periodic turn calls it, so that the last minute of a flood is told).
void IpcRxFloodTick();

// Names a datagram's sender in the reports made while it is handled: the
// checks of the datagram layer, the delivery of what it carries, and the
// router's handling of it.  Scopes nest; each restores what it found.
class IpcRxSenderScope {
 public:
  IpcRxSenderScope(uint32_t addr, uint16_t port);
  explicit IpcRxSenderScope(const IpcRxSender& sender);
  ~IpcRxSenderScope();
  IpcRxSenderScope(const IpcRxSenderScope&) = delete;
  IpcRxSenderScope& operator=(const IpcRxSenderScope&) = delete;

 private:
  IpcRxSender saved_;
};

// While a host's procedure or event callback runs, what it reports is its
// own, not the datagram's: the sender is not named.
class IpcRxSenderPause {
 public:
  IpcRxSenderPause();
  ~IpcRxSenderPause();
  IpcRxSenderPause(const IpcRxSenderPause&) = delete;
  IpcRxSenderPause& operator=(const IpcRxSenderPause&) = delete;

 private:
  IpcRxSender saved_;
};

// The sender named now (inactive when none).
const IpcRxSender& IpcRxSenderCurrent();

// The origin of the message being delivered, for as long as the scope
// lives: the datagram layer sets it for each message it hands on, the event
// ring for each event it delivers, IpcComProc to local for each request
// made here.  Scopes nest; each restores what it found.
class IpcRxOriginScope {
 public:
  explicit IpcRxOriginScope(const IpcRxOrigin& origin);
  ~IpcRxOriginScope();
  IpcRxOriginScope(const IpcRxOriginScope&) = delete;
  IpcRxOriginScope& operator=(const IpcRxOriginScope&) = delete;

 private:
  IpcRxOrigin saved_;
};

// The origin of the message being delivered now (local when none).
const IpcRxOrigin& IpcRxOriginCurrent();

// Extracts the `file` field of a report from a source path: the last
// component (after the last '/' or '\\'), without its last two characters,
// at most 8 characters, NUL-terminated.  A null path or one shorter than two
// characters gives an empty name.
void IpcLogFileName(const char* path, char out[10]);

}  // namespace ipc

// Reports from inside a module: each module defines its fixed source name
//   static constexpr char kIpcModuleFile[] = "ipcnetdb.c";
#define IPC_REPORT(severity, errCode) \
  ::ipc::IpcReport((severity), (errCode), kIpcModuleFile, static_cast<uint16_t>(__LINE__))

#endif
