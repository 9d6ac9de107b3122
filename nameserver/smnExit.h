// SPDX-License-Identifier: MIT
// How the name server ends: every way out leaves one line saying which way
// and why, on stderr and in the exit record of the temporary directory,
// whether or not the debug log is open.
#pragma once

// Prepares the exit record's path and installs the handlers that note a
// termination signal before its default action ends the process. Called
// once the process id is final (after detaching).
void smnPrepareExit();
// Writes "zelNameServer (pid N): exiting with status S: WHY", then ends
// the process as smnExit does.
[[noreturn]] void smnExitBecause(int status, const char *why);
// The same for a request that ends the server, naming who sent it (the
// peer of `sock`): "the die request from 127.0.0.1:40312".
[[noreturn]] void smnExitOnRequest(int sock, const char *request);
// The path of this process's exit record ("" before smnPrepareExit).
const char *smnExitRecordPath();
