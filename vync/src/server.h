// SPDX-License-Identifier: MIT
// Server internals shared with the fuzz target.
#pragma once

#include "vync.h"

// Serves an already connected, non-blocking stream socket as a new client
// connection of svc (which then owns fd). False when it cannot be watched.
bool vynAdoptConnection(VynService *svc, int fd);

// Closes every service, unexports this process and drops its clients
// without client-state calls (the server's part of vyncExit).
void vynServerExit();
