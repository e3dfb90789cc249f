// TKZ_App: the communications server.
//   TKZ_App <database subdirectory> [<database name>]
//   TKZ_App --help | --version
// With a display (DISPLAY or WAYLAND_DISPLAY) and the Qt front end built in,
// the server shows its window behind a notification-area icon; without one,
// or with DROVANA_HEADLESS=1, it runs headless: log lines on standard
// output, message boxes on standard error.  SIGINT, SIGTERM and SIGQUIT
// shut it down in order (a second one stops communications at once); SIGHUP
// reopens the day log.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ProgramInfo.h"
#include "Server.h"

#ifdef DROVANA_TKZ_QT
#include "QtServer.h"
#endif

namespace {

bool WantHeadless() {
  const char* forced = std::getenv("DROVANA_HEADLESS");
  if (forced != nullptr && *forced != '\0' && std::strcmp(forced, "0") != 0) return true;
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x == nullptr || *x == '\0') && (wayland == nullptr || *wayland == '\0');
}

// Prints the usage or the version when asked; -1 when the program serves a
// site instead.
int AnswerInfo(int argc, const char* const* argv) {
  const InfoRequest asked = AskedForInfo(argc, argv);
  if (asked == InfoRequest::kNone) return -1;
  const std::string text = asked == InfoRequest::kHelp ? UsageText() : VersionText();
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  return written && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = AnswerInfo(argc, argv); code >= 0) return code;
  // Dates in the log follow the operator's locale.
  std::setlocale(LC_TIME, "");
  // Before any thread starts, so that every thread leaves them to the loop.
  StopSignals signals;
#ifdef DROVANA_TKZ_QT
  if (!WantHeadless()) return RunQtServer(argc, argv, signals);
#else
  (void)WantHeadless;
#endif
  TKZServer server(TKZServer::FrontEnd{});
  if (!server.Start(argc, argv)) return theApp.StartFailureStatus();
  RunHeadless(server, signals);
  return server.Finish();
}
