// SPDX-License-Identifier: MIT
// Wire frames of the vync protocol: a 4-byte big-endian payload length,
// then the payload: one kind byte and the fields of that kind.
#pragma once

#include "values.h"

#include <cstdint>
#include <string>
#include <vector>

enum : uint16_t { VYN_PROTOCOL_VERSION = 1 };

enum VynFrameKind : uint8_t {
  VYN_FRAME_HELLO = 1,    // version u16, session, tool, host, pid i32, token field
  VYN_FRAME_WELCOME = 2,  // client id i32, service text
  VYN_FRAME_REFUSE = 3,   // reason
  VYN_FRAME_CALL = 4,     // call id u32, procedure name, arguments
  VYN_FRAME_ONEWAY = 5,   // procedure name, arguments (also call-backs)
  VYN_FRAME_REPLY = 6,    // call id u32, value
  VYN_FRAME_ERROR = 7,    // call id u32, message
  // The token proof between HELLO and WELCOME (see auth.h): the server's
  // answer to a HELLO whose token field is a challenge, then the client's.
  VYN_FRAME_CHALLENGE = 8,  // server nonce, server proof
  VYN_FRAME_PROOF = 9,      // client proof
};

// Value tags (the kind codes of vynGetType; procedures travel as references).
enum : uint8_t { VYN_TAG_LIST = 1 };

struct VynFrame {
  uint8_t kind = 0;
  uint16_t version = 0;
  uint32_t callId = 0;
  int32_t number = 0;  // client id of WELCOME, pid of HELLO
  std::string name;    // procedure name, session, reason or message
  std::string tool, host;
  std::string token;         // HELLO's token field, CHALLENGE's server nonce
  std::string proof;         // of CHALLENGE and PROOF
  VynValue value = nullptr;  // arguments or reply; owned by the frame
  VynFrame() = default;
  VynFrame(const VynFrame &) = delete;
  VynFrame &operator=(const VynFrame &) = delete;
  ~VynFrame() { vynFree(value); }
};

// Appends one whole frame (length prefix included) to out.
void vynEncodeFrame(const VynFrame &frame, std::string *out);

// Appends a call frame (kind VYN_FRAME_CALL or VYN_FRAME_ONEWAY, whose
// callId is not sent) without a frame record, the client's hot path;
// vynEncodeFrame writes its calls through it. Returns the payload's size.
size_t vynEncodeCall(uint8_t kind, uint32_t callId, const char *name, size_t nameLength, VynValue args,
                     std::string *out);

// A string of a reply that the buffer does not hold: its bytes follow the
// buffer's byte `at` on the wire.
struct VynOutRef {
  size_t at;
  VynValue string;
};

// Appends a REPLY frame, as vynEncodeFrame would, except that the bytes of
// strings of minRef bytes or more are not copied: where they go and which
// strings they are is appended to refs. Returns the payload's size, those
// bytes included.
size_t vynEncodeReplyRefs(uint32_t callId, VynValue value, std::string *out, std::vector<VynOutRef> *refs,
                          size_t minRef);

// Decodes one payload (without its length prefix). Procedure references
// get `owner` as their client id; new symbols are charged to `symbols`
// when given. False with a reason on any fault; the frame then holds no
// value.
bool vynDecodePayload(const uint8_t *data, size_t size, int owner, VynFrame *frame, std::string *error,
                      VynSymbolShare *symbols = nullptr);

// What the bytes at the start of a receive buffer hold.
enum class VynFrameRead { more, frame, error };

// Reads the frame at the start of [data, data + size): `frame` when all of
// it is there, `more` while bytes are missing, `error` when its payload
// length is 0 or over `limit`. *length gets that length once the 4-byte
// header is in (0 before).
VynFrameRead vynReadFrame(const uint8_t *data, size_t size, uint32_t limit, uint32_t *length);

inline uint32_t vynLoad32(const uint8_t *p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
