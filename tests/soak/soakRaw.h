// SPDX-License-Identifier: MIT
// Raw sockets and hand-made frames for both servers' wires: what the fault
// injector and the attack scenarios send when a well-behaved client would
// not send it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nsprotocol.h"
#include "soak.h"

namespace soak {

// Loopback TCP; wait: finish the connect (5 s) before returning. -1 on failure.
int connectTo(uint16_t port, bool wait = true);
void sendAll(int fd, const std::string &bytes);  // gives up when the peer stops reading for 2 s
void closeWithReset(int fd);
bool awaitClose(int fd, int ms);  // reads until the peer closes; false when still open after ms

// Board frames: a length word, then the payload.
void be32(std::string *out, uint32_t v);
void text(std::string *out, const std::string &s);
std::string frame(const std::string &payload);
std::string hello(const std::string &host);  // greeting of session "soak", no token
std::string callFrame(uint32_t id, const std::string &proc, const std::string &value);
std::string vInt(int v);
std::string vSym(const std::string &name);
std::string vList(const std::vector<std::string> &items);
std::string vDeep(int depth);  // depth lists inside each other around one integer
// What the board did with a call: 'R' reply, 'X' error reply, 'E' closed,
// 'T' nothing within ms. Greeting frames are skipped.
char awaitAnswer(int fd, int ms);

std::string randomBytes(Rng &rng, size_t n);
// Name-server request header: code, then body length (XDR words).
std::string nsHeader(uint32_t code, int32_t length);

}  // namespace soak
