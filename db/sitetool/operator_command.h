// The command line of "drovana-site operator add|remove|passwd DIR OPERATOR
// [--name NAME]".  A password is never taken from the command line: it is
// read by `readPassword` (without echo from a terminal, twice; else one
// line of standard input).
//
// Exit status: 0 done, 1 refused or failed (the reason on standard error,
// nothing changed), 2 bad arguments or no password read.
#pragma once

#include <functional>
#include <string>

namespace drovana::site {

inline constexpr char kOperatorUsage[] =
    "usage: drovana-site operator add|remove|passwd DIR OPERATOR [--name NAME]\n"
    "  Adds an operator to \"Administrators\" of the site's workgroup DIR/NAME.mdw, removes\n"
    "  one (never the server's own account or the last administrator), or sets a new\n"
    "  password. The password is read without echo, or as a line of standard input.\n";

// argv[1] is "operator".
int OperatorMain(int argc, char** argv, const std::function<bool(std::string&)>& readPassword);

}  // namespace drovana::site
