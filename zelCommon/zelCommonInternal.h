// SPDX-License-Identifier: MIT
// Helpers behind installation-root discovery, open to the unit tests.
#pragma once

#include <string>

const char kZelSep = '/';          // native path separator
const char kZelPathListSep = ':';  // separates the elements of PATH
const int kZelPathMax = 260;       // bytes in a caller's directory buffer

// Removes "<sep>.<sep>" and folds "<sep>..<sep>" (repeated until neither is
// left). A ".." directly after a drive such as "C:" stays at the drive.
void zelNormalizePath(std::string &path, char sep);
// True when `path` does not depend on the working directory.
bool zelIsAbsolutePath(const std::string &path);
// A regular file with its owner-execute bit set.
bool zelIsExecutableFile(const std::string &path);
// Looks `name`, `name.exe` and `name.bat` up along `pathList`; an empty
// element is the current directory. Empty result when none is executable.
std::string zelSearchPath(const std::string &name, const std::string &pathList);
// Fifth field of the first table line whose first field is the program's
// last path component with or without ".exe".
bool zelCommandTableLookup(const std::string &program, const std::string &tablePath, std::string &value);
// Works out the running executable's path from `programName` and walks up
// from it looking for the tool-tree marker; true with `root` set on success.
bool zelDiscoverRoot(const char *programName, std::string &exePath, std::string &root);

// The component-by-component way of zelOpenLogFileAt, taken where the
// kernel cannot resolve a whole path beneath a directory in one call.
int zelOpenBeneathByWalk(int dirFd, const char *path, int flags, int mode);

// Process-wide state, for inspection.
const char *zelProgramName();
const char *zelRootDir();  // null until a root has been found
