// SPDX-License-Identifier: MIT
// The token proof over OpenSSL's libcrypto: its generator for nonces, its
// HMAC for proofs and its constant-time comparison.
#include "auth.h"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr char kChallengePrefix[] = "hmac-sha256:";
constexpr size_t kChallengePrefixBytes = sizeof kChallengePrefix - 1;
// Equal lengths, so the two proofs' inputs differ only in the label.
constexpr char kClientLabel[] = "vync auth v1 client";
constexpr char kServerLabel[] = "vync auth v1 server";
static_assert(sizeof kClientLabel == sizeof kServerLabel);

}  // namespace

bool vynAuthNonce(std::string *out) {
  unsigned char bytes[kAuthNonceBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  out->assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
  return true;
}

std::string vynAuthChallenge(const std::string &clientNonce) { return kChallengePrefix + clientNonce; }

bool vynAuthParseChallenge(const std::string &field, std::string *clientNonce) {
  if (field.size() != kChallengePrefixBytes + kAuthNonceBytes ||
      field.compare(0, kChallengePrefixBytes, kChallengePrefix) != 0)
    return false;
  clientNonce->assign(field, kChallengePrefixBytes, kAuthNonceBytes);
  return true;
}

std::string vynAuthEndpoint(int fd, bool local) {
  std::string out(6, '\0');
  sockaddr_storage any{};
  socklen_t len = sizeof any;
  auto *sa = reinterpret_cast<sockaddr *>(&any);
  int rc = local ? getsockname(fd, sa, &len) : getpeername(fd, sa, &len);
  if (rc != 0 || any.ss_family != AF_INET) return out;
  const auto *in = reinterpret_cast<const sockaddr_in *>(&any);
  memcpy(&out[0], &in->sin_addr.s_addr, 4);  // both already in network order
  memcpy(&out[4], &in->sin_port, 2);
  return out;
}

std::string vynAuthProof(VynAuthSide side, const std::string &token, const std::string &clientNonce,
                         const std::string &serverNonce, const std::string &endpoint) {
  std::string message = side == VynAuthSide::client ? kClientLabel : kServerLabel;
  message += clientNonce;
  message += serverNonce;
  message += endpoint;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &macLength) ||
      macLength != kAuthProofBytes)
    return "";  // matches no proof, which is always kAuthProofBytes long
  return std::string(reinterpret_cast<const char *>(mac), macLength);
}

bool vynAuthSameProof(const std::string &expected, const std::string &received) {
  return expected.size() == kAuthProofBytes && received.size() == kAuthProofBytes &&
         CRYPTO_memcmp(expected.data(), received.data(), kAuthProofBytes) == 0;
}

namespace {

struct TcpEntry {
  uint32_t localAddr, remoteAddr;  // as the kernel prints them: the raw in_addr word
  unsigned localPort, remotePort, state, uid;
};

// One address of /proc/net/tcp (8 hex digits) or tcp6 (32; only an IPv4
// address mapped into IPv6 is taken, as that is how a dual-stack listener
// holds IPv4 connections).
bool parseAddress(const char *hex, size_t length, uint32_t *addr) {
  unsigned long long v;
  if (length == 8) return sscanf(hex, "%8llx", &v) == 1 && (*addr = static_cast<uint32_t>(v), true);
  if (length != 32 || strncmp(hex, "0000000000000000FFFF0000", 24) != 0) return false;
  return sscanf(hex + 24, "%8llx", &v) == 1 && (*addr = static_cast<uint32_t>(v), true);
}

bool parseEntry(const char *line, TcpEntry *e) {
  char local[40], remote[40];
  if (sscanf(line, " %*u: %39[0-9A-Fa-f]:%x %39[0-9A-Fa-f]:%x %x %*x:%*x %*x:%*x %*x %u", local,
             &e->localPort, remote, &e->remotePort, &e->state, &e->uid) != 6)
    return false;
  return parseAddress(local, strlen(local), &e->localAddr) &&
         parseAddress(remote, strlen(remote), &e->remoteAddr);
}

}  // namespace

VynPeerOwner vynPeerOwner(int fd, unsigned *uid) {
  sockaddr_in self{}, peer{};
  socklen_t selfLength = sizeof self, peerLength = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&self), &selfLength) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) != 0 ||
      self.sin_family != AF_INET || peer.sin_family != AF_INET)
    return VynPeerOwner::unknown;
  // A connection to one of this host's own addresses leaves from that
  // same address; anything else went out to another host.
  bool loopback = (ntohl(peer.sin_addr.s_addr) >> 24) == 127;
  if (!loopback && peer.sin_addr.s_addr != self.sin_addr.s_addr) return VynPeerOwner::elsewhere;
  unsigned peerPort = ntohs(peer.sin_port), selfPort = ntohs(self.sin_port);
  bool haveListener = false;
  unsigned listenerUid = 0;
  for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    FILE *f = fopen(table, "re");
    if (!f) continue;
    char line[512];
    bool found = false;
    while (!found && fgets(line, sizeof line, f)) {
      TcpEntry e;
      if (!parseEntry(line, &e) || e.localPort != peerPort) continue;
      if (e.remotePort == selfPort && e.remoteAddr == self.sin_addr.s_addr &&
          e.localAddr == peer.sin_addr.s_addr) {
        *uid = e.uid;
        found = true;
      } else if (e.state == 0x0A && !haveListener &&
                 (e.localAddr == 0 || e.localAddr == peer.sin_addr.s_addr)) {
        haveListener = true;
        listenerUid = e.uid;
      }
    }
    fclose(f);
    if (found) return VynPeerOwner::found;
  }
  if (!haveListener) return VynPeerOwner::unknown;
  *uid = listenerUid;
  return VynPeerOwner::found;
}
