// SPDX-License-Identifier: MIT
// Proof of the access token without sending it: each end answers the
// other's random nonce with an HMAC-SHA256 keyed by the token. The proofs
// name the side that makes them, so one cannot be reflected back as the
// other's, and the server end of the connection (address and port as both
// ends see it), so a stand-in service cannot relay the real one's proof
// from another port. docs/vync.md gives the byte layout.
#pragma once

#include <cstddef>
#include <string>

constexpr size_t kAuthNonceBytes = 32;
constexpr size_t kAuthProofBytes = 32;

enum class VynAuthSide { client, server };

/* Prototypes */

// kAuthNonceBytes from the crypto library's generator; false when it
// has none to give.
bool vynAuthNonce(std::string *out);
// HELLO's token field that asks for a proof: a fixed prefix, then the nonce.
std::string vynAuthChallenge(const std::string &clientNonce);
// The client's nonce out of a HELLO token field; false when the field is
// not a challenge (a token in the clear, say).
bool vynAuthParseChallenge(const std::string &field, std::string *clientNonce);
// The server end of a connected TCP socket, 4 address bytes and 2 port
// bytes in network order: getsockname on the server (`local`), getpeername
// on the client. Six zero bytes for a socket that is not IPv4.
std::string vynAuthEndpoint(int fd, bool local);
// Who serves the other end of a connected IPv4 TCP socket: a process of
// another host (the token's business), or of this host, whose user id
// the kernel tells (the accepted socket, else the listener on its port);
// in peerOwner.cpp.
enum class VynPeerOwner { elsewhere, found, unknown };
VynPeerOwner vynPeerOwner(int fd, unsigned *uid);
// What `side` sends to prove it knows `token` on this connection.
std::string vynAuthProof(VynAuthSide side, const std::string &token, const std::string &clientNonce,
                         const std::string &serverNonce, const std::string &endpoint);
// Whether a received proof is the expected one, in time independent of
// where they differ.
bool vynAuthSameProof(const std::string &expected, const std::string &received);
