// Startell: the installation medium's launcher.  Run it from the medium's
// top directory; it starts the programs it offers from there.
//   Startell
//   Startell --help | --version   (print and exit; no display needed)
#include <QApplication>

#include <cstdio>
#include <cstring>

#include "Launcher.h"
#include "PosixProgramStarter.h"
#include "QtLauncherView.h"

#ifndef DROVANA_VERSION
#define DROVANA_VERSION "unknown"
#endif

namespace {

constexpr char kUsage[] =
    "Usage: Startell\n"
    "       Startell --help | --version\n"
    "\n"
    "The launcher of the installation medium. Run from the medium's top directory,\n"
    "its window offers to install the package (data/setup), to show the release\n"
    "notes (autoutil readme), to install the database runtime (data/rtsetup), or\n"
    "to quit. It needs a display.\n"
    "\n"
    "Options:\n"
    "  --help       print this text and exit\n"
    "  --version    print the version of this build and exit\n";

constexpr char kVersion[] = "Startell " DROVANA_VERSION " (Drovana Communications System)\n";

// Prints the usage or the version when that is all that is asked, before
// the window system is touched; -1 otherwise.
int AnswerInfo(int argc, char** argv) {
  if (argc != 2) return -1;
  const char* text = std::strcmp(argv[1], "--help") == 0      ? kUsage
                     : std::strcmp(argv[1], "--version") == 0 ? kVersion
                                                              : nullptr;
  if (text == nullptr) return -1;
  return std::fputs(text, stdout) >= 0 && std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int code = AnswerInfo(argc, argv); code >= 0) return code;
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Startell"));

  platform::settings::Profile profile(startell::kSettingsFolder, startell::kSettingsName);
  startell::PosixProgramStarter starter;
  startell::QtLauncherView view;
  startell::Launcher launcher(view, starter, profile);
  view.Attach(&launcher);
  launcher.Load();
  view.Main()->show();
  return app.exec();
}
