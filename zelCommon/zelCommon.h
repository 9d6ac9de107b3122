// SPDX-License-Identifier: MIT
// Environment helpers shared by the tool family: program name, installation
// root, temporary directory, the writability test, and the safe opening and
// line escaping of files written in shared directories.
//
// Not thread-safe: the recorded program name and root are process-wide.
#ifndef ZEL_COMMON_H
#define ZEL_COMMON_H

#include <stddef.h>
#include <stdio.h>

// The library's version; zelLibVersion() tells the one actually loaded.
#define ZEL_COMMON_VERSION_MAJOR 1
#define ZEL_COMMON_VERSION_MINOR 0
#define ZEL_COMMON_VERSION_PATCH 0
#define ZEL_COMMON_VERSION "1.0.0"

// What the shared library exports; everything else in it stays hidden.
#ifndef ZEL_COMMON_API
#if defined(__GNUC__)
#define ZEL_COMMON_API __attribute__((visibility("default")))
#else
#define ZEL_COMMON_API
#endif
#endif

#ifdef __cplusplus
extern "C" {
#endif

// "1.0.0": the version of the library in use (ZEL_COMMON_VERSION at its build).
ZEL_COMMON_API const char *zelLibVersion(void);

// Records argv[0] as the program name on the first call; returns 0.
ZEL_COMMON_API int zelInit(int *argc, char **argv);
// 1 when the installation root is known (discovering it if needed), else 0.
ZEL_COMMON_API int zelIsOrvantaHier(void);
// Fills `buffer` (260 bytes) with the first writable temporary directory and
// returns it, or returns null. With a null buffer one is allocated with
// malloc; the caller then owns it and releases it with free().
ZEL_COMMON_API char *zelGetTmpDir(char *buffer);
// 1 when `path` (a directory or an existing file) can be written, else 0.
ZEL_COMMON_API int zelFileWritableTest(const char *path);

// ---- Files in shared directories ----
//
// Logs, dumps and exit records lie in directories other users may write
// (the temporary directory, a server's working directory), so a name there
// may already hold a planted link or FIFO. These open such a file without
// following a symbolic link, without blocking on a FIFO and without handing
// the descriptor to child processes, and refuse anything that is not a
// regular file (errno EINVAL); truncation happens only after that check.
// `flags` is O_WRONLY or O_RDWR with O_CREAT, O_TRUNC or O_APPEND as wanted.
// They return a blocking descriptor, or -1 with errno set.
ZEL_COMMON_API int zelOpenLogFile(const char *path, int flags, int mode);
// The same for a relative `path` resolved beneath the directory `dirFd`
// (AT_FDCWD: the working directory) without following a link in any of its
// components and without leaving it: an absolute path or a ".." component
// fails with EXDEV, a link anywhere on the way with ELOOP or ENOTDIR.
ZEL_COMMON_API int zelOpenLogFileAt(int dirFd, const char *path, int flags, int mode);
// zelOpenLogFile as a stream, appending or truncating. Null on failure.
ZEL_COMMON_API FILE *zelOpenLogStream(const char *path, int append, int mode);

// Writes `text` as it goes into one line of a log or dump: newline, carriage
// return and tab as \n, \r and \t, other control bytes and DEL as \xHH, so
// outside text can never start a line of its own. Ordinary text, a lone
// backslash included, is written as it is; a backslash is doubled only
// where it would otherwise read as the start of one of these escapes (before
// n, r, t, x, a backslash or an escaped byte). Fills `out` (NUL-terminated,
// never cutting an escape) and returns the length the whole result needs,
// like snprintf; `out` may be null when `outSize` is 0.
ZEL_COMMON_API size_t zelEscapeText(const char *text, char *out, size_t outSize);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // ZEL_COMMON_H
