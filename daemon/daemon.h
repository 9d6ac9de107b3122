// SPDX-License-Identifier: MIT
// Start-up routines shared by both servers.
#pragma once

// When argv holds exactly one argument and it is "-version" or "-V": prints
// `versionLine` and a newline on standard output and exits with status 0.
void checkVersionOption(int argc, char **argv, const char *versionLine);
// Detaches from the terminal: fork; the child starts a new session, moves to
// the temporary directory, points its standard streams at /dev/null and
// returns 1; the parent exits 0. -1 after "Daemonizing failure" on stderr.
int daemonize();
// daemonize's last step: points the standard streams at `nullDevice`. When
// it cannot be opened for writing, the caller's streams are closed all the
// same (their numbers then hold descriptors that take no writes).
void daemonDetachStreams(const char *nullDevice);
// The words a user types by habit, looked at after checkVersionOption. As
// the only argument, "-h" or "--help" prints `usage` and "--version" prints
// `versionLine`, both on standard output, and the process exits 0. Every
// other argument that begins with '-' and is not "-noDaemonize" as the first
// argument gets one warning line on stderr; the server then starts as it
// would have.
void checkStartOptions(int argc, char **argv, const char *program, const char *versionLine,
                       const char *usage);
