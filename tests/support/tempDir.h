// SPDX-License-Identifier: MIT
// A private temporary folder that lives as long as the object, and reading
// back the files a test made in it.
#pragma once

#include <string>

namespace zeltest {

// The whole content of a file ("" when it cannot be read).
std::string fileText(const std::string &path);

class TempDir {
 public:
  // Makes /tmp/<prefix>XXXXXX; ok() tells whether that worked.
  explicit TempDir(const std::string &prefix = "zeltest");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string &path() const { return path_; }
  const char *c_str() const { return path_.c_str(); }
  // `rel` below the folder ("" for the folder itself).
  std::string at(const std::string &rel) const { return rel.empty() ? path_ : path_ + "/" + rel; }
  // Leaves the folder and all in it behind (for a look after a failure).
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

}  // namespace zeltest
