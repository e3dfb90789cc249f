/*
 * Creates and edits a workgroup file of users, groups and memberships, and hashes and checks user
 * passwords with the system crypt library. WorkgroupWriter owns a WorkgroupDb through its Impl.
 * Create or Open makes a writer, each method runs SQL on that connection, and Atomically wraps a
 * sequence of calls in one write transaction. Password copies and crypt work areas are wiped after
 * each use.
 */
#include "dao/workgroup.h"

#include <crypt.h>
#include <fcntl.h>
#include <string.h>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "dao/errors.h"
#include "sqlite/workgroup_db.h"

namespace dao {

namespace {

// Wipes a buffer that held a password or a hash computation.
void Wipe(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace

std::string HashPassword(std::string_view password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a count of zero and no random bytes given, the library picks its default cost and salt.
  // The second prefix is tried only when the first method is unavailable.
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) &&
      !crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt))
    Throw(kErrInvalidArgument, "No password hashing method is available.");
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* h = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  // crypt signals failure with a result that starts with '*', and such a result is never returned
  // as a hash.
  std::string hash = (h && h[0] != '*') ? std::string(h) : std::string();
  Wipe(pw.data(), pw.size());
  Wipe(data.get(), sizeof(crypt_data));
  if (hash.empty()) Throw(kErrInvalidArgument, "The password could not be hashed.");
  return hash;
}

bool VerifyPassword(std::string_view password, const std::string& hash) {
  if (hash.empty() || hash[0] != '$') return false;
  std::string pw(password);
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  // The stored hash serves as the setting, so crypt reproduces it exactly when the password
  // matches.
  const char* h = crypt_rn(pw.c_str(), hash.c_str(), data.get(), sizeof(crypt_data));
  bool ok = false;
  if (h && h[0] != '*') {
    const size_t n = std::strlen(h);
    if (n == hash.size()) {
      unsigned diff = 0;
      // Every byte is compared without stopping at the first difference, so the time taken does
      // not depend on where the strings differ.
      for (size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(h[i]) ^ static_cast<unsigned char>(hash[i]);
      ok = diff == 0;
    }
  }
  Wipe(pw.data(), pw.size());
  Wipe(data.get(), sizeof(crypt_data));
  return ok;
}

struct WorkgroupWriter::Impl {
  WorkgroupDb db;
};

WorkgroupWriter::WorkgroupWriter(Impl* impl) : impl_(impl) {}
WorkgroupWriter::WorkgroupWriter(WorkgroupWriter&& o) noexcept : impl_(o.impl_) { o.impl_ = nullptr; }
WorkgroupWriter& WorkgroupWriter::operator=(WorkgroupWriter&& o) noexcept {
  if (this != &o) {
    delete impl_;
    impl_ = o.impl_;
    o.impl_ = nullptr;
  }
  return *this;
}
WorkgroupWriter::~WorkgroupWriter() { delete impl_; }

// The file is made with mode 0600, which gives only the owner access. An existing name throws
// kErrDuplicateKey, and any other create failure throws kErrCannotFindFile.
WorkgroupWriter WorkgroupWriter::Create(const std::string& path) {
  // Claim the name first, so that an existing file is never overwritten.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) Throw(kErrDuplicateKey, "The workgroup file '" + path + "' already exists.");
    Throw(kErrCannotFindFile, "Could not create the workgroup file '" + path + "': " + strerror(errno));
  }
  ::close(fd);
  auto impl = std::make_unique<Impl>();
  // SQLite treats the empty file as a new database, and the DDL then creates the tables in it.
  impl->db.Open(path, WorkgroupDb::Mode::kReadWrite);
  impl->db.Exec(kWorkgroupDdl);
  return WorkgroupWriter(impl.release());
}

WorkgroupWriter WorkgroupWriter::Open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->db.OpenExisting(path, WorkgroupDb::Mode::kReadWrite);
  return WorkgroupWriter(impl.release());
}

void WorkgroupWriter::AddGroup(std::string_view group) {
  if (group.empty()) Throw(kErrInvalidArgument, "A group needs a name.");
  impl_->db.Run("INSERT INTO wgGroup (Name) VALUES (?1)", {std::string(group)});
}

void WorkgroupWriter::AddUser(std::string_view user, std::string_view password) {
  if (user.empty()) Throw(kErrInvalidArgument, "A user needs a name.");
  impl_->db.Run("INSERT INTO wgUser (Name, PasswordHash) VALUES (?1, ?2)", {std::string(user), HashPassword(password)});
}

void WorkgroupWriter::SetPassword(std::string_view user, std::string_view password) {
  if (impl_->db.Run("UPDATE wgUser SET PasswordHash = ?2 WHERE Name = ?1", {std::string(user), HashPassword(password)}) == 0)
    Throw(kErrItemNotFound, "Item not found in this collection.");
}

// The select pairs one user row with one group row, so a missing user or group inserts nothing,
// and must_change reports that as not found. Position is the user's highest plus one: after
// positions 1 and 2 comes 3, and a user's first membership gets 1.
void WorkgroupWriter::AddMembership(std::string_view user, std::string_view group) {
  impl_->db.Run(
      "INSERT INTO wgMember (UserName, GroupName, Position)"
      " SELECT u.Name, g.Name, (SELECT coalesce(max(Position), 0) + 1 FROM wgMember WHERE UserName = u.Name)"
      " FROM wgUser u, wgGroup g WHERE u.Name = ?1 AND g.Name = ?2",
      {std::string(user), std::string(group)}, /*must_change=*/true);
}

void WorkgroupWriter::RemoveUser(std::string_view user) {
  // Both deletes or neither, also inside an Atomically.
  impl_->db.Exec("SAVEPOINT remove_user");
  try {
    impl_->db.Run("DELETE FROM wgMember WHERE UserName = ?1", {std::string(user)});
    impl_->db.Run("DELETE FROM wgUser WHERE Name = ?1", {std::string(user)}, /*must_change=*/true);
  } catch (...) {
    // ROLLBACK TO leaves the savepoint open, so RELEASE follows it. A missing user throws from the
    // second delete, which also restores the deleted memberships.
    impl_->db.Exec("ROLLBACK TO remove_user; RELEASE remove_user");
    throw;
  }
  impl_->db.Exec("RELEASE remove_user");
}

bool WorkgroupWriter::HasUser(std::string_view user) {
  // The column's NOCASE collation makes the name match regardless of letter case.
  return !impl_->db.Query("SELECT 1 FROM wgUser WHERE Name = ?1", {std::string(user)}).empty();
}

std::vector<std::string> WorkgroupWriter::Members(std::string_view group) {
  std::vector<std::string> names;
  for (auto& row : impl_->db.Query("SELECT UserName FROM wgMember WHERE GroupName = ?1 ORDER BY UserName",
                                   {std::string(group)}))
    names.push_back(std::move(row[0]));
  return names;
}

void WorkgroupWriter::Atomically(const std::function<void()>& body) {
  // IMMEDIATE takes the write lock before the body runs. Any exception, including one from COMMIT,
  // rolls the transaction back and is rethrown.
  impl_->db.Exec("BEGIN IMMEDIATE");
  try {
    body();
    impl_->db.Exec("COMMIT");
  } catch (...) {
    impl_->db.Rollback();
    throw;
  }
}

}  // namespace dao
