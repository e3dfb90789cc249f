// What TKZ_App says about itself when asked instead of serving a site:
//   TKZ_App --help     the usage, the environment it reads, the signals and
//                      the exit status
//   TKZ_App --version  the version of this build beside the About box's text
// Only a lone argument asks: a site directory of that name is given as
// ./--help.
#pragma once

#include <string>

enum class InfoRequest { kNone, kHelp, kVersion };

InfoRequest AskedForInfo(int argc, const char* const* argv);

std::string UsageText();
// "TKZ_App <build version> (...)" and the About box's version and date.
std::string VersionText();
