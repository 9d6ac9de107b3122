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

// Makes and checks the values by which each end shows it knows the token. The client's nonce
// travels behind a prefix and is parsed out again; both nonces and the server's endpoint then go
// into a keyed hash. No state is kept between calls, so both ends must pass the same nonces in the
// same order.
constexpr char kChallengePrefix[] = "hmac-sha256:";
constexpr size_t kChallengePrefixBytes = sizeof kChallengePrefix - 1;
// Equal lengths, so the two proofs' inputs differ only in the label.
constexpr char kClientLabel[] = "vync auth v1 client";
constexpr char kServerLabel[] = "vync auth v1 server";
static_assert(sizeof kClientLabel == sizeof kServerLabel);

}  // namespace

bool vynAuthNonce(std::string *out) {
  unsigned char bytes[kAuthNonceBytes];
  // On failure *out is left as it was.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  out->assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
  return true;
}

std::string vynAuthChallenge(const std::string &clientNonce) { return kChallengePrefix + clientNonce; }

bool vynAuthParseChallenge(const std::string &field, std::string *clientNonce) {
  // The length must match exactly, 12 + 32 = 44 bytes, so the nonce may hold any byte values,
  // zeros included.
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
  // A failed lookup gives the six zero bytes too.
  if (rc != 0 || any.ss_family != AF_INET) return out;
  const auto *in = reinterpret_cast<const sockaddr_in *>(&any);
  memcpy(&out[0], &in->sin_addr.s_addr, 4);  // both already in network order
  memcpy(&out[4], &in->sin_port, 2);
  return out;
}

std::string vynAuthProof(VynAuthSide side, const std::string &token, const std::string &clientNonce,
                         const std::string &serverNonce, const std::string &endpoint) {
  // The parts are joined without separators or lengths, so callers must pass full-sized ones: 19 +
  // 32 + 32 + 6 = 89 bytes.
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
  // The sizes are tested first because the comparison reads 32 bytes from each; two empty strings,
  // as from failed HMACs, therefore do not match.
  return expected.size() == kAuthProofBytes && received.size() == kAuthProofBytes &&
         CRYPTO_memcmp(expected.data(), received.data(), kAuthProofBytes) == 0;
}
