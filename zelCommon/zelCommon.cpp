// SPDX-License-Identifier: MIT
// Environment helpers: program name, installation root, temporary directory,
// the writability test, and safe opening and escaping for shared files.
#include "zelCommon.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "zelCommonInternal.h"

namespace {

// What the helpers learned of the process at start-up.
struct ZelState {
  bool initialised = false;
  char programName[kZelPathMax] = "";
  bool haveRoot = false;
  std::string root;
};

ZelState theState;
ZelState &zelState() { return theState; }

const char kProbeName[] = "zelFileWritableTest";
const char kCommandTable[] = ".command_table.dat";
const char *const kMarkerTrees[] = {"tools", "tools.wint"};
const char kMarkerFile[] = "zel_root.exe";
const char *const kExeSuffixes[] = {"", ".exe", ".bat"};
// "$NAME" names an environment variable; anything else is a directory.
const char *const kTmpCandidates[] = {"$ZEL_TMP_DIR", "$TMP", "$TEMP", "."};

// Copies `text`, reporting an allocation failure the way callers expect.
bool zelCopyString(const char *text, std::string &out) {
  try {
    out = text;
    return true;
  } catch (const std::bad_alloc &) {
    fprintf(stderr, "ERROR! Failed to allocate %ld bytes of space\n", static_cast<long>(strlen(text) + 1));
    return false;
  }
}

std::string zelJoin(const std::string &dir, const std::string &name) { return dir + kZelSep + name; }

std::string zelLastComponent(const std::string &path) {
  size_t cut = path.rfind(kZelSep);
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

bool zelHasMarker(const std::string &dir) {
  for (const char *tree : kMarkerTrees)
    if (zelIsExecutableFile(zelJoin(zelJoin(zelJoin(dir, tree), "bin"), kMarkerFile))) return true;
  return false;
}

// Blank- and tab-separated fields of one table line, up to its newline.
std::vector<std::string> zelSplitFields(char *line) {
  size_t len = strlen(line);
  if (len >= 2 && line[len - 2] == '\r' && line[len - 1] == '\n') {
    line[len - 2] = '\n';
    line[len - 1] = '\0';
  }
  line[strcspn(line, "\n")] = '\0';
  std::vector<std::string> fields;
  for (char *p = line; *p;) {
    p += strspn(p, " \t");
    size_t n = strcspn(p, " \t");
    if (n) fields.emplace_back(p, n);
    p += n;
  }
  return fields;
}

// The executable path before normalisation: the program name, looked up
// along PATH when it is a bare name, and made absolute.
bool zelResolveProgram(const char *programName, std::string &exePath) {
  exePath = programName ? programName : "";
  std::string pathList;
  const char *pathEnv = getenv("PATH");
  bool havePath = pathEnv && zelCopyString(pathEnv, pathList);
  if (exePath.empty()) return false;
  if (exePath.find(kZelSep) == std::string::npos) {
    if (!havePath) {
      fputs("ERROR! unable to determine search path - check PATH setting\n", stderr);
    } else {
      exePath = zelSearchPath(exePath, pathList);
      if (exePath.empty()) return false;
    }
  }
  if (!zelIsAbsolutePath(exePath)) {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      fputs("Unable to get working directory.\n", stderr);
      exePath = std::string(1, kZelSep) + "UNKNOWN";
    } else {
      std::string dir = cwd;
      if (dir.empty() || dir.back() != kZelSep) dir += kZelSep;
      exePath = dir + exePath;
    }
  }
  return true;
}

// A descriptor closed when it goes out of scope unless released.
class ZelFd {
 public:
  explicit ZelFd(int fd = -1) : fd_(fd) {}
  ~ZelFd() {
    if (fd_ >= 0) {
      int saved = errno;
      close(fd_);
      errno = saved;
    }
  }
  ZelFd(const ZelFd &) = delete;
  ZelFd &operator=(const ZelFd &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd) {
    ZelFd old(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Flags for the first open of a shared file: never follow a final link,
// never block on a FIFO or take a terminal; truncation waits for the check.
int zelFirstOpenFlags(int flags) {
  return (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
}

// Refuses what is not a regular file, truncates when asked, and makes the
// descriptor blocking again. Takes ownership of `fd`.
int zelFinishLogOpen(int fd, int flags) {
  ZelFd file(fd);
  if (file.get() < 0) return -1;
  struct stat st;
  if (fstat(file.get(), &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return -1;
  }
  if ((flags & O_TRUNC) && ftruncate(file.get(), 0) != 0) return -1;
  int now = fcntl(file.get(), F_GETFL);
  if (now < 0 || fcntl(file.get(), F_SETFL, now & ~O_NONBLOCK) != 0) return -1;
  return file.release();
}

bool zelEscapedByte(unsigned char c) { return c < ' ' || c == 0x7f; }

}  // namespace

int zelOpenBeneathByWalk(int dirFd, const char *path, int flags, int mode) {
  if (!path || path[0] == kZelSep) {
    errno = EXDEV;
    return -1;
  }
  char names[PATH_MAX];
  if (strlen(path) >= sizeof names) {
    errno = ENAMETOOLONG;
    return -1;
  }
  strcpy(names, path);
  ZelFd dir;  // the directory reached so far; dirFd itself is not ours
  int at = dirFd;
  for (char *name = names;;) {
    char *cut = strchr(name, kZelSep);
    if (cut) *cut = '\0';
    if (strcmp(name, "..") == 0) {
      errno = EXDEV;
      return -1;
    }
    bool skip = name[0] == '\0' || strcmp(name, ".") == 0;
    if (!cut) {
      if (skip) {
        errno = EISDIR;
        return -1;
      }
      return zelFinishLogOpen(openat(at, name, zelFirstOpenFlags(flags), mode), flags);
    }
    if (!skip) {
      dir.reset(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (dir.get() < 0) return -1;
      at = dir.get();
    }
    name = cut + 1;
  }
}

void zelNormalizePath(std::string &path, char sep) {
  const std::string dot{sep, '.', sep};
  const std::string dotdot{sep, '.', '.', sep};
  for (;;) {
    size_t at = path.find(dot);
    if (at != std::string::npos) {
      path.replace(at, dot.size(), 1, sep);
      continue;
    }
    at = path.find(dotdot);
    if (at == std::string::npos) return;
    std::string head = path.substr(0, at);
    std::string rest = path.substr(at + dotdot.size());
    bool drive = head.size() == 2 && head[1] == ':';
    size_t last = head.rfind(sep);
    if (!drive && last != std::string::npos) head.resize(last);
    path = head + sep + rest;
  }
}

bool zelIsAbsolutePath(const std::string &path) { return !path.empty() && path[0] == kZelSep; }

bool zelIsExecutableFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

std::string zelSearchPath(const std::string &name, const std::string &pathList) {
  size_t start = 0;
  for (;;) {
    size_t end = pathList.find(kZelPathListSep, start);
    std::string dir = pathList.substr(start, end == std::string::npos ? end : end - start);
    if (dir.empty()) dir = ".";
    for (const char *suffix : kExeSuffixes) {
      std::string candidate = zelJoin(dir, name + suffix);
      if (zelIsExecutableFile(candidate)) return candidate;
    }
    if (end == std::string::npos) return std::string();
    start = end + 1;
  }
}

bool zelCommandTableLookup(const std::string &program, const std::string &tablePath, std::string &value) {
  std::string name = zelLastComponent(program);
  size_t exe = name.find(".exe");
  std::string other = exe != std::string::npos ? name.substr(0, exe) : name + ".exe";
  std::unique_ptr<FILE, int (*)(FILE *)> table(fopen(tablePath.c_str(), "re"), fclose);
  if (!table) return false;
  char line[kZelPathMax];  // a longer line is read, and matched, in pieces
  while (fgets(line, sizeof line, table.get())) {
    std::vector<std::string> fields = zelSplitFields(line);
    // A matching line with fewer than five fields has no value to give.
    if (fields.size() >= 5 && (fields[0] == name || fields[0] == other)) {
      value = fields[4];
      return true;
    }
  }
  return false;
}

bool zelDiscoverRoot(const char *programName, std::string &exePath, std::string &root) {
  if (!zelResolveProgram(programName, exePath)) return false;
  zelNormalizePath(exePath, kZelSep);
  if (getenv("ZEL_STRM_ACTIVE")) {
    size_t cut = exePath.rfind(kZelSep);
    std::string table = zelJoin(cut == std::string::npos ? exePath : exePath.substr(0, cut), kCommandTable);
    std::string value;
    // Matched by the name the program was started with, not by the file
    // found along PATH (which may carry a ".bat" the table does not).
    if (zelCommandTableLookup(programName, table, value)) exePath = value;
  }
  // From the executable's own directory up to the part before the first
  // separator (empty for an absolute path: the top of the file system).
  for (size_t at = exePath.rfind(kZelSep); at != std::string::npos;
       at = at == 0 ? std::string::npos : exePath.rfind(kZelSep, at - 1)) {
    std::string dir = exePath.substr(0, at);
    if (zelHasMarker(dir)) return zelCopyString(dir.c_str(), root);
  }
  return false;
}

const char *zelProgramName() { return zelState().programName; }

const char *zelRootDir() { return zelState().haveRoot ? zelState().root.c_str() : nullptr; }

const char *zelLibVersion() { return ZEL_COMMON_VERSION; }

int zelInit(int *, char **argv) {
  if (zelState().initialised) return 0;
  zelState().initialised = true;
  snprintf(zelState().programName, sizeof zelState().programName, "%s", argv && argv[0] ? argv[0] : "");
  return 0;
}

int zelIsOrvantaHier() {
  if (!zelState().initialised) return 0;
  if (zelState().haveRoot) return 1;
  try {
    std::string exePath;
    zelState().haveRoot = zelDiscoverRoot(zelState().programName, exePath, zelState().root);
  } catch (const std::bad_alloc &) {
    zelState().haveRoot = false;
  }
  return zelState().haveRoot ? 1 : 0;
}

char *zelGetTmpDir(char *buffer) {
  char *dir = buffer;
  if (!dir) {
    // The caller owns a buffer made here and releases it with free().
    dir = static_cast<char *>(malloc(kZelPathMax));
    if (!dir) return nullptr;
  }
  for (const char *entry : kTmpCandidates) {
    const char *value = entry;
    if (entry[0] == '$') {
      value = getenv(entry + 1);
      if (!value || strlen(value) >= static_cast<size_t>(kZelPathMax)) value = "";
    }
    snprintf(dir, kZelPathMax, "%s", value);
    if (zelFileWritableTest(dir)) return dir;
  }
  if (!buffer) free(dir);
  return nullptr;
}

int zelFileWritableTest(const char *path) {
  struct stat st;
  if (!path || !*path || stat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    // The probe may sit in a shared directory: a planted symlink is never
    // followed, and a planted FIFO cannot block the open.
    std::string probe = zelJoin(path, kProbeName);
    int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) return 0;
    close(fd);
    unlink(probe.c_str());
    return 1;
  }
  // Linux has no exclusive open, so a file another process holds open still
  // counts as writable here.
  int fd = open(path, O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return 0;
  close(fd);
  return 1;
}

int zelOpenLogFile(const char *path, int flags, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  return zelFinishLogOpen(open(path, zelFirstOpenFlags(flags), mode), flags);
}

int zelOpenLogFileAt(int dirFd, const char *path, int flags, int mode) {
  if (!path) {
    errno = EINVAL;
    return -1;
  }
  // The kernel resolves the whole path in one step where it can; glibc may
  // lack the wrapper, so the call is made directly.
  struct open_how how;
  memset(&how, 0, sizeof how);
  how.flags = static_cast<uint64_t>(zelFirstOpenFlags(flags));
  how.mode = (flags & O_CREAT) ? static_cast<uint64_t>(mode) : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, dirFd, path, &how, sizeof how);
  if (fd >= 0) return zelFinishLogOpen(static_cast<int>(fd), flags);
  // Older kernels, and sandboxes that filter the call, walk instead.
  if (errno != ENOSYS && errno != EPERM) return -1;
  return zelOpenBeneathByWalk(dirFd, path, flags, mode);
}

FILE *zelOpenLogStream(const char *path, int append, int mode) {
  int fd = zelOpenLogFile(path, O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC), mode);
  if (fd < 0) return nullptr;
  FILE *file = fdopen(fd, append ? "a" : "w");
  if (!file) close(fd);
  return file;
}

size_t zelEscapeText(const char *text, char *out, size_t outSize) {
  static const char kHex[] = "0123456789abcdef";
  size_t need = 0, used = 0;
  // Appends one piece when it fits whole, so an escape is never cut.
  auto put = [&](const char *piece, size_t n) {
    if (out && used == need && used + n < outSize) {
      memcpy(out + used, piece, n);
      used += n;
    }
    need += n;
  };
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text ? text : ""); *p; ++p) {
    unsigned char c = *p;
    char piece[4] = {static_cast<char>(c), 0, 0, 0};
    if (c == '\\') {
      unsigned char next = p[1];
      bool ambiguous = next == 'n' || next == 'r' || next == 't' || next == 'x' || next == '\\' ||
                       (next && zelEscapedByte(next));
      put("\\\\", ambiguous ? 2 : 1);
    } else if (c == '\n') {
      put("\\n", 2);
    } else if (c == '\r') {
      put("\\r", 2);
    } else if (c == '\t') {
      put("\\t", 2);
    } else if (zelEscapedByte(c)) {
      piece[0] = '\\';
      piece[1] = 'x';
      piece[2] = kHex[c >> 4];
      piece[3] = kHex[c & 15];
      put(piece, 4);
    } else {
      put(piece, 1);
    }
  }
  if (out && outSize) out[used] = '\0';
  return need;
}
