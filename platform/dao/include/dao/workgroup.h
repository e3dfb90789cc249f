// Writing a workgroup file: the users, groups and ordered group membership
// that Engine::CreateWorkspace checks against.  Passwords are stored only as
// crypt(3) hashes (yescrypt "$y$" where libcrypt offers it, else SHA-512
// "$6$"); they are never stored or logged in clear.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace dao {

// A new crypt(3) hash of a password with a fresh random salt.
std::string HashPassword(std::string_view password);
// True when the password matches the hash (compared in constant time).
bool VerifyPassword(std::string_view password, const std::string& hash);

class WorkgroupWriter {
 public:
  // Creates a new workgroup file; fails with 3022 when the file exists.
  static WorkgroupWriter Create(const std::string& path);
  // Opens an existing workgroup file for changes (3024 / 3028).
  static WorkgroupWriter Open(const std::string& path);

  WorkgroupWriter(WorkgroupWriter&&) noexcept;
  WorkgroupWriter& operator=(WorkgroupWriter&&) noexcept;
  ~WorkgroupWriter();

  void AddGroup(std::string_view group);                          // 3022 if it exists
  void AddUser(std::string_view user, std::string_view password);  // 3022 if it exists
  void SetPassword(std::string_view user, std::string_view password);
  // Appends the group to the end of the user's membership list.
  void AddMembership(std::string_view user, std::string_view group);
  // Removes the user with its memberships (3265 when there is no such user).
  void RemoveUser(std::string_view user);
  // Whether the user exists (names compare without regard to case).
  bool HasUser(std::string_view user);
  // The users in the group, in name order, as they are spelt in the file.
  std::vector<std::string> Members(std::string_view group);
  // Runs body in one transaction that holds the file's write lock from its
  // start: another writer waits for it (or gets 3260), so what body reads
  // still holds when it writes; nothing of it stays when body throws.
  void Atomically(const std::function<void()>& body);

 private:
  struct Impl;
  explicit WorkgroupWriter(Impl* impl);
  Impl* impl_;
};

}  // namespace dao
