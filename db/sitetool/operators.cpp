/*
 * Adds, removes and re-passwords operator accounts in a site's workgroup file. Each public
 * function first refuses what it can tell without the file: the server's own account and, for add
 * and passwd, the account rules. It then runs its edits through Change, which opens the workgroup,
 * runs the body in w.Atomically, and turns database errors into SiteError naming the path. Names
 * are compared without regard to case.
 */
#include "operators.h"

#include <strings.h>

#include <vector>

#include "dao/errors.h"
#include "dao/workgroup.h"
#include "site.h"

namespace drovana::site {
namespace {

constexpr char kAdministrators[] = "Administrators";
constexpr char kUsers[] = "Users";

// Case-insensitive, so "OP" matches "Op" and "tkz" matches "TKZ".
bool SameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

bool IsServerAccount(const std::string& name) { return SameName(name, kServerUser); }

// An error while opening, such as a missing file, becomes a SiteError with the database's
// description.
dao::WorkgroupWriter OpenWorkgroup(const std::string& path) {
  try {
    return dao::WorkgroupWriter::Open(path);
  } catch (const dao::Error& e) {
    throw SiteError(e.description());
  }
}

// Runs a change of the workgroup, a database failure said as a SiteError.
template <typename Body>
void Change(const std::string& path, Body body) {
  dao::WorkgroupWriter w = OpenWorkgroup(path);
  try {
    // The body receives the same writer and runs inside Atomically. Only a dao::Error is rewrapped
    // here, with a message saying the file was not changed.
    w.Atomically([&] { body(w); });
  } catch (const dao::Error& e) {
    throw SiteError("The workgroup " + path + " was not changed: " + e.description());
  }
}

std::string NoSuchOperator(const std::string& name, const std::string& path) {
  return "There is no operator " + name + " in " + path + ".";
}

}  // namespace

void AddOperator(const std::string& workgroup, const std::string& name, const std::string& password) {
  CheckOperatorAccount(name, password);
  Change(workgroup, [&](dao::WorkgroupWriter& w) {
    if (w.HasUser(name)) throw SiteError("The operator " + name + " exists already in " + workgroup + ".");
    w.AddUser(name, password);
    // A new operator joins both groups: Administrators gives it the operator's rights, and Users
    // is joined as well.
    w.AddMembership(name, kAdministrators);
    w.AddMembership(name, kUsers);
  });
}

void RemoveOperator(const std::string& workgroup, const std::string& name) {
  // Checked before the file is opened, so the server's account is refused even for a workgroup
  // that does not exist.
  if (IsServerAccount(name))
    throw SiteError(std::string(kServerUser) + " is the server's own account; it is never removed.");
  Change(workgroup, [&](dao::WorkgroupWriter& w) {
    if (!w.HasUser(name)) throw SiteError(NoSuchOperator(name, workgroup));
    const std::vector<std::string> admins = w.Members(kAdministrators);
    bool member = false;
    // The member test ignores case, like every name comparison here.
    for (const std::string& a : admins) member = member || SameName(a, name);
    // Example: with admins {"Op"}, removing "OP" is refused; with {"Op", "Op2"} it goes ahead. A
    // name outside Administrators is removed even when only one administrator is left.
    if (member && admins.size() == 1)
      throw SiteError(name + " is the last member of " + kAdministrators +
                      "; add another operator before removing this one.");
    w.RemoveUser(name);
  });
}

void SetOperatorPassword(const std::string& workgroup, const std::string& name,
                         const std::string& password) {
  // Refused before the password rules, so the reason given is the fixed server account and not the
  // password.
  if (IsServerAccount(name))
    throw SiteError(std::string(kServerUser) +
                    " is the server's own account; the server logs in with its fixed password.");
  CheckOperatorAccount(name, password);
  Change(workgroup, [&](dao::WorkgroupWriter& w) {
    if (!w.HasUser(name)) throw SiteError(NoSuchOperator(name, workgroup));
    w.SetPassword(name, password);
  });
}

}  // namespace drovana::site
