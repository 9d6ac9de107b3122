// SPDX-License-Identifier: MIT
// This host's own IPv4 addresses: the one scan of its interfaces, and the
// rule for an address that reaches this host without leaving it, shared by
// the name server's transport and the name-server client library. What a
// host name resolves to is left to each caller's own resolver (the
// client's waits a bounded time, the transport's does not).
#pragma once

#include <cstdint>

// One IPv4 address of an interface; addresses in network order.
struct OwnHostInterface {
  uint32_t address;
  bool up;
  bool loopback;  // a loopback interface, or an address in 127/8
};

// Calls visit with each IPv4 address of the host's interfaces, in the
// system's order, until it answers true. False when the interfaces cannot
// be read.
bool ownHostScan(bool (*visit)(const OwnHostInterface &entry, void *data), void *data);
// Whether one of the interfaces holds the address; false also when they
// cannot be read.
bool ownHostHeldByAnInterface(uint32_t address);
// The unspecified address, any loopback address, or one an interface holds.
bool ownHostIsLocal(uint32_t address);
// This host by its interfaces alone: the first address of an interface
// that is up, of the kind asked for first (loopback or not), else of the
// other kind, else 127.0.0.1.
uint32_t ownHostByInterfaces(bool loopbackFirst);
