/*
 * Authenticates a user against the workgroup database and returns a Workspace that keeps its own
 * read-only handle to that database, hidden behind Impl. Through that handle the workspace looks
 * up users, their group memberships in stored order, and the user count. Start only opens the
 * system database read-only and closes it again; opening a database file is passed straight to
 * Database::Open.
 */
#include "dao/engine.h"

#include "dao/errors.h"
#include "dao/workgroup.h"
#include "sqlite/workgroup_db.h"

namespace dao {

const std::string& User::GroupName(int i) const {
  // Negative or past-the-end indexes throw the collection's not-found error instead of reaching
  // the vector.
  if (i < 0 || i >= GroupCount()) Throw(kErrItemNotFound, "Item not found in this collection.");
  return groups_[static_cast<size_t>(i)];
}

struct Workspace::Impl {
  WorkgroupDb db;
};

Workspace::Workspace(std::unique_ptr<Impl> impl, std::string user) : impl_(std::move(impl)), user_(std::move(user)) {}
Workspace::Workspace(Workspace&&) noexcept = default;
Workspace& Workspace::operator=(Workspace&&) noexcept = default;
Workspace::~Workspace() = default;

User Workspace::Users(std::string_view name) const {
  auto rows = impl_->db.Query("SELECT Name FROM wgUser WHERE Name = ?1", {std::string(name)});
  // An unknown name throws; the name from the row, not the caller's text, keys the membership
  // query and goes into the User.
  if (rows.empty()) Throw(kErrItemNotFound, "Item not found in this collection.");
  std::vector<std::string> groups;
  for (auto& r : impl_->db.Query("SELECT GroupName FROM wgMember WHERE UserName = ?1 ORDER BY Position", {rows[0][0]}))
    groups.push_back(std::move(r[0]));
  return User(rows[0][0], std::move(groups));
}

int Workspace::UserCount() const {
  // count(*) always yields exactly one row, so [0][0] exists; its text is parsed back to an int.
  return std::stoi(impl_->db.Query("SELECT count(*) FROM wgUser", {})[0][0]);
}

Database Workspace::OpenDatabase(const std::string& path, const DatabaseOptions& options) const {
  return Database::Open(path, options);
}

void Engine::Start() const {
  WorkgroupDb db;
  // The handle is local and closes on return, so nothing stays open after Start; only the
  // read-only open itself has any effect.
  db.OpenExisting(system_db_, WorkgroupDb::Mode::kReadOnly);
}

Workspace Engine::CreateWorkspace(std::string_view /*name*/, std::string_view user, std::string_view password) const {
  auto impl = std::make_unique<Workspace::Impl>();
  // Each workspace owns this handle; Users and UserCount later query through it.
  impl->db.OpenExisting(system_db_, WorkgroupDb::Mode::kReadOnly);
  auto rows = impl->db.Query("SELECT Name, PasswordHash FROM wgUser WHERE Name = ?1", {std::string(user)});
  bool ok;
  if (rows.empty()) {
    // Spend the same work on an unknown user as on a known one.
    static const std::string dummy = HashPassword("unknown user");
    (void)VerifyPassword(password, dummy);
    ok = false;
  } else {
    ok = VerifyPassword(password, rows[0][1]);
  }
  // An unknown user and a wrong password end in the same error and message.
  if (!ok) Throw(kErrInvalidAccount, "Not a valid account name or password.");
  // rows is non-empty here, because ok is true only on the else branch; the workspace takes the
  // name as the row holds it.
  return Workspace(std::move(impl), rows[0][0]);
}

}  // namespace dao
