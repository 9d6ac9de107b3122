// Environment helpers shared by the tool family: program name, installation
// root, temporary directory and the writability test.
//
// Not thread-safe: the recorded program name and root are process-wide.
#pragma once

// Records argv[0] as the program name on the first call; returns 0.
int zelInit(int *argc, char **argv);
// 1 when the installation root is known (discovering it if needed), else 0.
int zelIsOrvantaHier();
// Fills `buffer` (260 bytes) with the first writable temporary directory and
// returns it, or returns null. With a null buffer one is allocated with
// malloc; the caller then owns it and releases it with free().
char *zelGetTmpDir(char *buffer);
// 1 when `path` (a directory or an existing file) can be written, else 0.
int zelFileWritableTest(const char *path);
