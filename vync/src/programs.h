// SPDX-License-Identifier: MIT
// Starting a program detached from this process.
#pragma once

#include <string>

// Starts `program` (a path, a file beside the running executable, or a
// name on PATH) detached, with its standard files on /dev/null and none of
// the caller's other descriptors.
bool vynStartProgram(const std::string &program, std::string *error);
