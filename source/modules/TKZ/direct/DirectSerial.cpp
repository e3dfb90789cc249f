#include "DirectSerial.h"

#include <memory>
#include <optional>
#include <string>

#include "DebugLines.h"
#include "DirectLink.h"
#include "DisplayFlags.h"
#include "LogSink.h"
#include "MsClock.h"
#include "platform/serial/port.h"
#include "platform/serial/posix.h"

namespace {

struct Format {
  uint8_t parity = 1, dataBits = 8, stopBits = 1;
};

struct ComPort {
  std::unique_ptr<serial::Port> handle;
  TxDoneHook hook = nullptr;
  serial::Timeouts savedTimeouts;
  serial::LineSettings savedSettings;
  uint32_t rtsFailures = 0;
  // The last failed open's device and reason, logged once (empty after an
  // open that worked).
  std::string failedDevice;
  std::string failedReason;
  // Opened by ComOpen and not closed since: while its device is missing or
  // has failed, the port is opened again every kComReopenMs, with the speed
  // and format asked for meanwhile.
  bool wanted = false;
  std::optional<uint16_t> baudCode;
  std::optional<Format> format;
  // Millisecond clock of the last open tried.
  uint32_t lastTry = 0;
  // The device failed while open: the first open that fails after it says
  // nothing more (the failure was said), and the next open that works says
  // the port is back.
  bool afterFailure = false;
};

ComPort g_ports[kComPorts];
serial::Backend* g_backend = nullptr;

serial::Backend& Backend() {
  static serial::PosixBackend posix;
  return g_backend != nullptr ? *g_backend : posix;
}

// The open device of port p, or null.
serial::Port* Device(uint8_t port) {
  return port < kComPorts ? g_ports[port].handle.get() : nullptr;
}

void SetRts(uint8_t port, bool on) {
  serial::Port* dev = Device(port);
  if (dev != nullptr && !dev->SetRts(on)) ++g_ports[port].rtsFailures;
}

void ApplyBaud(serial::Port* dev, uint16_t code) {
  serial::LineSettings s;
  dev->GetState(&s);
  s.baud = ComBaudForCode(code);
  dev->SetState(s);
}

void ApplyFormat(serial::Port* dev, const Format& f) {
  serial::LineSettings s;
  dev->GetState(&s);
  s.parityCheck = f.parity == 2 || f.parity == 3;
  s.parity = f.parity == 2   ? serial::Parity::kOdd
             : f.parity == 3 ? serial::Parity::kEven
                             : serial::Parity::kNone;
  s.byteSize = f.dataBits == 8 ? 8 : 7;
  s.stopBits = f.stopBits == 2 ? serial::StopBits::kTwo : serial::StopBits::kOne;
  dev->SetState(s);
}

// Opens the device of port p: keeps its time-outs and line settings as
// found, makes reads immediate and takes RTS out of the line's control.
// A device that does not open is logged when the device or the reason
// differ from its last failure.
bool OpenPort(uint8_t port) {
  ComPort& p = g_ports[port];
  serial::OpenFailure why;
  MsClockGet(&p.lastTry);
  p.handle = Backend().Open(port - 1, &why);
  if (!p.handle) {
    // The racks on the line never answer: the log says why, once for each
    // failure that differs from the last.  Right after a failure of the
    // open device the device is usually just gone, which was said.
    const bool quiet = p.afterFailure && p.failedReason.empty();
    if (!quiet && (why.device != p.failedDevice || why.reason != p.failedReason)) {
      if (why.device.empty())
        LogPrintfQueued("Error: COM%d cannot be opened: %s.\n", port - 1, why.reason.c_str());
      else
        LogPrintfQueued("Error: COM%d cannot be opened: %s: %s.\n", port - 1, why.device.c_str(),
                        why.reason.c_str());
    }
    p.failedDevice = why.device;
    p.failedReason = why.reason;
    return false;
  }
  p.failedDevice.clear();
  p.failedReason.clear();
  p.savedTimeouts = {};
  p.handle->GetTimeouts(&p.savedTimeouts);
  p.handle->SetTimeouts(serial::ImmediateReads(p.savedTimeouts));
  p.savedSettings = {};
  p.handle->GetState(&p.savedSettings);
  serial::LineSettings s = p.savedSettings;
  s.rtsControl = serial::RtsControl::kDisable;
  p.handle->SetState(s);
  return true;
}

// The open device of port p failed (it hung up, or went away): said once,
// closed, and opened again when it is back.
void PortFailed(uint8_t port, const std::string& why) {
  ComPort& p = g_ports[port];
  LogPrintfQueued("Error: COM%d (%s) failed: %s; it is opened again when the device is back.\n",
                  port - 1, p.handle->Device().c_str(), why.c_str());
  p.handle.reset();
  p.afterFailure = true;
  p.failedDevice.clear();
  p.failedReason.clear();
  MsClockGet(&p.lastTry);
}

// A wanted port without a device tries to open it again, at most every
// kComReopenMs; once open it gets the speed and format asked for and RTS
// low, as the channel's open left it.
void Reopen(uint8_t port) {
  ComPort& p = g_ports[port];
  if (MsClockSince(&p.lastTry) < kComReopenMs) return;
  if (!OpenPort(port)) return;
  if (p.baudCode) ApplyBaud(p.handle.get(), *p.baudCode);
  if (p.format) ApplyFormat(p.handle.get(), *p.format);
  SetRts(port, false);
  LogPrintfQueued(p.afterFailure ? "COM%d (%s) is open again.\n" : "COM%d (%s) is open.\n", port - 1,
                  p.handle->Device().c_str());
  p.afterFailure = false;
}

// After a read or write: a device that failed is closed.
void CheckFailed(uint8_t port) {
  serial::Port* dev = Device(port);
  std::string why;
  if (dev != nullptr && dev->Failed(&why)) PortFailed(port, why);
}

}  // namespace

uint32_t ComBaudForCode(uint16_t code) {
  switch (code) {
    case 1: return 300;
    case 2: return 1200;
    case 3: return 2400;
    case 4: return 9600;
    case 6: return 38400;
    case 9: return 4800;
    default: return 19200;
  }
}

void ComOpen(uint8_t port) {
  if (port < kComFirstDevicePort || port >= kComPorts) return;
  ComPort& p = g_ports[port];
  if (p.handle) return;
  p.wanted = true;
  OpenPort(port);
}

void ComClose(uint8_t port) {
  if (port >= kComPorts) return;
  ComPort& p = g_ports[port];
  p.wanted = false;
  p.baudCode.reset();
  p.format.reset();
  p.afterFailure = false;
  serial::Port* dev = Device(port);
  if (dev == nullptr) return;
  dev->SetTimeouts(p.savedTimeouts);
  dev->SetState(p.savedSettings);
  p.handle.reset();
}

void ComSetBaud(uint8_t port, uint16_t code) {
  if (port >= kComPorts) return;
  if (g_ports[port].wanted) g_ports[port].baudCode = code;
  if (serial::Port* dev = Device(port)) ApplyBaud(dev, code);
}

void ComSetFormat(uint8_t port, uint8_t parity, uint8_t dataBits, uint8_t stopBits) {
  if (port >= kComPorts) return;
  const Format f{parity, dataBits, stopBits};
  if (g_ports[port].wanted) g_ports[port].format = f;
  if (serial::Port* dev = Device(port)) ApplyFormat(dev, f);
}

void ComRtsOn(uint8_t port) { SetRts(port, true); }
void ComRtsOff(uint8_t port) { SetRts(port, false); }

void ComPoll(uint8_t port) {
  if (port >= kComPorts) return;
  if (!g_ports[port].handle && g_ports[port].wanted) Reopen(port);
  serial::Port* dev = Device(port);
  if (dev == nullptr) return;
  uint16_t handed = 0;
  uint8_t buf[64];
  while (handed < kComPollMax) {
    std::size_t got = 0;
    const std::size_t left = std::size_t{kComPollMax} - handed;
    const std::size_t want = left < sizeof buf ? left : sizeof buf;
    const bool read = dev->Read(buf, want, &got);
    for (std::size_t i = 0; i < got; ++i) DirectLinkReceive(buf[i], port);
    handed = static_cast<uint16_t>(handed + got);
    if (!read || got == 0) break;
  }
  CheckFailed(port);
}

uint16_t ComWrite(uint8_t port, uint16_t length, const uint8_t* bytes) {
  if (const DebugLines debugLines{g_bDirectConnectDebug}; debugLines) DirectLinkDumpTx(bytes, length);
  if (port >= kComPorts) return 0;
  std::size_t written = 0;
  if (serial::Port* dev = Device(port)) {
    dev->Write(bytes, length, &written);
    dev->Drain();
    CheckFailed(port);
  }
  if (TxDoneHook hook = g_ports[port].hook) hook(port);
  return static_cast<uint16_t>(written);
}

void bdAuxRegTX(TxDoneHook hook, uint8_t port) {
  LogPrintfQueued("+++bdAuxRegTX()\n");
  if (port < kComPorts) g_ports[port].hook = hook;
}

void bdAuxRegTXDefault(uint8_t port) {
  LogPrintfQueued("+++bdAuxRegTXDefault()\n");
  if (port < kComPorts) g_ports[port].hook = nullptr;
}

void DirectSerialUseBackend(serial::Backend* backend) { g_backend = backend; }

void DirectSerialReset() {
  for (uint8_t p = 0; p < kComPorts; ++p) {
    ComClose(p);
    g_ports[p] = ComPort{};
  }
}

bool ComIsOpen(uint8_t port) { return Device(port) != nullptr; }

uint32_t ComRtsFailures(uint8_t port) { return port < kComPorts ? g_ports[port].rtsFailures : 0; }
