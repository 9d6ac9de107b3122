// SPDX-License-Identifier: MIT
// Test helper for the programs' own file names in shared directories: plants
// what another user could leave there first, and tells afterwards whether
// anything was written through it. Header-only, for tests.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

namespace planted {

enum class Kind {
  LinkToFile,      // a symbolic link to another file ("victim")
  Fifo,            // a FIFO nobody reads: opening it for writing would block
  FifoWithReader,  // a FIFO someone reads: opening it would succeed
};

const Kind kKinds[] = {Kind::LinkToFile, Kind::Fifo, Kind::FifoWithReader};

inline const char *describe(Kind kind) {
  switch (kind) {
    case Kind::LinkToFile: return "a link to another file";
    case Kind::Fifo: return "a FIFO nobody reads";
    case Kind::FifoWithReader: return "a FIFO with a reader";
  }
  return "?";
}

inline std::string readAll(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class File {
 public:
  // Plants `kind` at `path`; a link points at `path` + ".victim".
  File(const std::string &path, Kind kind) : path_(path), kind_(kind) {
    if (kind == Kind::LinkToFile) {
      std::ofstream(victim(), std::ios::binary) << kVictimText;
      ok_ = symlink(victim().c_str(), path.c_str()) == 0;
      return;
    }
    ok_ = mkfifo(path.c_str(), 0600) == 0;
    if (ok_ && kind == Kind::FifoWithReader) {
      reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ok_ = reader_ >= 0;
    }
  }
  ~File() {
    if (reader_ >= 0) close(reader_);
    unlink(path_.c_str());
    if (kind_ == Kind::LinkToFile) unlink(victim().c_str());
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;

  bool planted() const { return ok_; }
  // True when nothing went through the planted name: the victim keeps its
  // text, the FIFO's reader got no byte, and the name is still what was
  // planted (not replaced by a fresh file).
  bool untouched() const {
    struct stat st;
    if (lstat(path_.c_str(), &st) != 0) return false;
    if (kind_ == Kind::LinkToFile) return S_ISLNK(st.st_mode) && readAll(victim()) == kVictimText;
    if (!S_ISFIFO(st.st_mode)) return false;
    if (reader_ < 0) return true;
    char byte;
    return read(reader_, &byte, 1) <= 0;
  }

 private:
  static constexpr const char *kVictimText = "victim text\n";
  std::string victim() const { return path_ + ".victim"; }
  std::string path_;
  Kind kind_;
  int reader_ = -1;
  bool ok_ = false;
};

}  // namespace planted
