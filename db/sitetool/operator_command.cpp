/*
 * Runs the "operator" subcommand: it parses the arguments after argv[1], builds the workgroup path
 * DIR/NAME.mdw, and passes the request to RemoveOperator, AddOperator or SetOperatorPassword.
 * Argument errors and refused account rules return 2 with the usage text. A SiteError or other
 * exception from the changes returns 1. For add and passwd, the name is checked before the
 * password is read, and the password is zeroed however the function ends.
 */
#include "operator_command.h"

#include <string.h>

#include <iostream>

#include "operators.h"
#include "site.h"

namespace drovana::site {
namespace {

// Prints the reason and then the usage text on standard error. It returns 2, the exit status for
// bad arguments.
int Bad(const std::string& why) {
  std::cerr << "drovana-site: " << why << "\n" << kOperatorUsage;
  return 2;
}

}  // namespace

int OperatorMain(int argc, char** argv, const std::function<bool(std::string&)>& readPassword) {
  std::string action, dir, name = "drovana", op;
  // Starts at 2 because argv[1] is the word "operator". Options may come anywhere, and the bare
  // words fill action, dir and op in that order.
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help") {
      std::cout << kOperatorUsage;
      return 0;
    } else if (a == "--name") {
      if (i + 1 >= argc) return Bad("--name needs the site's name (the files' stem).");
      name = argv[++i];
    } else if (a == "--password") {
      return Bad("a password is never given on the command line (it would show in the process list); it is read without echo.");
    } else if (a.empty()) {
      return Bad("an argument is empty.");
    } else if (a[0] == '-') {
      return Bad("unknown option \"" + a + "\".");
    } else if (action.empty()) {
      if (a != "add" && a != "remove" && a != "passwd")
        return Bad("operator needs add, remove or passwd (\"" + a + "\" is none of them).");
      action = a;
    } else if (dir.empty()) {
      dir = a;
    } else if (op.empty()) {
      op = a;
    } else {
      return Bad("bad argument \"" + a + "\": the site directory and the operator are given already.");
    }
  }
  if (action.empty() || dir.empty() || op.empty())
    return Bad("operator needs add, remove or passwd, a site directory and an operator's name.");
  // The name becomes a path component, so a '/' would lead the path out of DIR.
  if (name.empty() || name.find('/') != std::string::npos)
    return Bad("--name needs the site's name (the files' stem).");
  // Example: dir "/srv/site" with the default name gives "/srv/site/drovana.mdw".
  const std::string workgroup = dir + "/" + name + ".mdw";

  std::string password;
  // Zeroes the password's bytes when the scope ends, on every return and on any exception.
  struct Wipe {
    std::string& s;
    ~Wipe() { explicit_bzero(s.data(), s.size()); }
  } wipe{password};
  try {
    // Removal needs no password, so it returns before anything is read.
    if (action == "remove") {
      RemoveOperator(workgroup, op);
      std::cout << "Removed the operator " << op << " from " << workgroup << ".\n";
      return 0;
    }
    // The account's rules first, so that a refused name asks for no password.
    try {
      // "-" stands in as a non-empty password, so only the name's rules can refuse here; the real
      // password is checked after it is read.
      CheckOperatorAccount(op, "-");
    } catch (const SiteError& e) {
      return Bad(e.what());
    }
    if (!readPassword(password)) {
      std::cerr << "drovana-site: no password read.\n";
      return 2;
    }
    try {
      CheckOperatorAccount(op, password);
    } catch (const SiteError& e) {
      return Bad(e.what());
    }
    if (action == "add") {
      AddOperator(workgroup, op, password);
      std::cout << "Added the operator " << op << " to Administrators in " << workgroup << ".\n";
    } else {
      SetOperatorPassword(workgroup, op, password);
      std::cout << "Set a new password for the operator " << op << " in " << workgroup << ".\n";
    }
    return 0;
  } catch (const std::exception& e) {  // SiteError among them
    std::cerr << "drovana-site: " << e.what() << "\n";
  }
  return 1;
}

}  // namespace drovana::site
