// A directory of a whole-system test's own under the temporary directory:
// the site, the programs' settings and their output go under it, and it is
// removed with everything in it when the test ends.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace drovana::test {

// Makes NAME.XXXXXX under the temporary directory, with config/ in it for the
// programs' settings (their XDG_CONFIG_HOME); returns its path, "" when it
// cannot be made.
inline std::string MakeScratchRoot(const std::string& name) {
  std::string tmpl = std::filesystem::temp_directory_path().string() + "/" + name + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "";
  std::filesystem::create_directories(tmpl + "/config");
  return tmpl;
}

// Removes `root` and everything in it; nothing when it is "".
inline void RemoveScratchRoot(const std::string& root) {
  if (root.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace drovana::test
