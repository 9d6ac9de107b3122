// SPDX-License-Identifier: MIT
// Internal to nsclient: request encoding and reply decoding, with no I/O,
// so both can be tested and fuzzed on plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nsclientpp.h"

namespace nscwire {

constexpr size_t kMaxIotestWords = (NSP_MAX_REQUEST - NSP_HEADER_SIZE) / 4;
// Replies have no size limit on the wire; this one keeps a hostile server
// from making the client allocate without end.
constexpr uint32_t kMaxReplyBody = 64u << 20;
// A refusal is a word and a short text.
constexpr uint32_t kMaxRefusalBody = 1024;

// Appends XDR items behind a reserved 8-byte header.
class Writer {
 public:
  Writer() : buf_(NSP_HEADER_SIZE, 0) {}
  void putInt(uint32_t value);
  void putString(const std::string &text);
  // Fills in the header (type, body length) and hands the message out.
  std::vector<uint8_t> finish(uint16_t type);

 private:
  std::vector<uint8_t> buf_;
};

// Reads XDR items from a bounded byte range; every get fails rather than
// running past the end.
class Reader {
 public:
  Reader(const uint8_t *data, size_t size) : p_(data), left_(size) {}
  bool getInt(uint32_t *value);
  bool getString(std::string *text);
  size_t left() const { return left_; }

 private:
  const uint8_t *p_;
  size_t left_;
};

uint32_t getWord(const uint8_t *p);  // big-endian

// Whether a connection from `peer` counts as coming from `sender` (IPv4,
// host order): the same address, or both on this machine's loopback, where
// the source a server connects from need not be the address it listens on.
bool peerMatches(uint32_t peer, uint32_t sender);

// Request builders: NSC_OK with the whole message in *out, NSC_BAD_ARGUMENT
// (NUL inside a text, value out of range) or NSC_TOO_LARGE.
int buildExport(const NscTuple &service, std::vector<uint8_t> *out);
int buildNotify(const NscTuple &interest, std::vector<uint8_t> *out);
int buildUnexport(const std::string &svh, uint16_t port, std::vector<uint8_t> *out);
int buildServerExit(const std::string &svh, int32_t pid, std::vector<uint8_t> *out);
int buildLookup(const NscQuery &query, unsigned flags, std::vector<uint8_t> *out);
int buildInfo(const std::string &path, std::vector<uint8_t> *out);
int buildDebug(int level, std::vector<uint8_t> *out);
int buildIoTest(const std::vector<int32_t> &words, std::vector<uint8_t> *out);
std::vector<uint8_t> buildEmpty(uint16_t type);  // list, version, die

// Reply body decoders: NSC_OK, NSC_NOT_FOUND (lookup miss) or NSC_BAD_REPLY.
// The body must be consumed exactly.
int decodeLookup(const uint8_t *body, size_t size, const NscQuery &query, bool withAddr, NscTuple *out);
int decodeList(const uint8_t *body, size_t size, std::vector<NscTuple> *out);
int decodeVersion(const uint8_t *body, size_t size, std::string *out);
// A registration's refusal: NSC_REGISTRY_FULL, NSC_SHARE_USED_UP or
// NSC_BAD_REPLY.
int decodeRefusal(const uint8_t *body, size_t size);

}  // namespace nscwire
