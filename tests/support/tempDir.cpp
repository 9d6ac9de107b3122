// SPDX-License-Identifier: MIT
#include "support/tempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace zeltest {

// Each folder gets its own name under /tmp, and its path doubles as the success flag, so a failed
// creation leaves nothing for the destructor to delete.
std::string fileText(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TempDir::TempDir(const std::string &prefix) {
  std::string pattern = "/tmp/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so pattern now holds the real name.
  if (mkdtemp(pattern.data())) path_ = pattern;
}

TempDir::~TempDir() {
  if (!ok() || keep_) return;
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace zeltest
