// SPDX-License-Identifier: MIT
// Values as a client sends them, decoded as the server decodes a client's
// frame, so that tests of a server's procedures hold what the server would.
#include <cstring>
#include <string>

#include "values.h"
#include "vyncTesting.h"
#include "wire.h"

namespace {

// High byte first, as vynLoad32 reads it: 258 is appended as 0, 0, 1, 2.
void put32(std::string *out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<char>(v >> shift));
}

void putText(std::string *out, const std::string &s) {
  put32(out, static_cast<uint32_t>(s.size()));
  *out += s;
}

// The wire form of v with every symbol renamed.
void appendRenamed(VynValue v, std::string *out) {
  switch (vynGetType(v)) {
    case VYN_CONS: {
      out->push_back(1);
      // An offset, not a pointer, because appending the elements may move the string's buffer. The
      // count is known only after the walk, so four zero bytes hold its place: a list of the
      // integers 7 and 8 takes 5 + 5 + 5 + 1 = 16 bytes and gets count 2.
      size_t count = out->size();
      put32(out, 0);
      uint32_t n = 0;
      for (; vynConsp(v); v = vynCdr(v), n++) appendRenamed(vynCar(v), out);
      // The decoder reads a tail after the n counted elements, so one is written even for a proper
      // list, as a single nil tag.
      appendRenamed(v, out);
      for (int i = 0; i < 4; i++) (*out)[count + size_t(i)] = static_cast<char>(n >> (24 - 8 * i));
      return;
    }
    case VYN_SYMBOL:
      out->push_back(VYN_SYMBOL);
      putText(out, std::string(vynGetPname(v), vynGetStringLength(v)) + "~");
      return;
    case VYN_INT:
      out->push_back(VYN_INT);
      put32(out, static_cast<uint32_t>(vynGetInt(v)));
      return;
    case VYN_FLOAT: {
      double d = vynGetFloat(v);
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      out->push_back(VYN_FLOAT);
      put32(out, static_cast<uint32_t>(bits >> 32));
      put32(out, static_cast<uint32_t>(bits));
      return;
    }
    case VYN_STRING:
      out->push_back(VYN_STRING);
      putText(out, std::string(vynGetString(v), vynGetStringLength(v)));
      return;
    case VYN_PROCREF:
    case VYN_PROCEDURE:
      out->push_back(VYN_PROCREF);
      putText(out, vynGetProcName(v));
      return;
    default: out->push_back(VYN_NIL);
  }
}

}  // namespace

VynValue vynTestReceived(VynValue v, int owner) {
  std::string payload(1, static_cast<char>(VYN_FRAME_REPLY));
  put32(&payload, 0);
  appendRenamed(v, &payload);
  VynSymbolShare share;
  // Passing a share is what lets the new symbols be collected; at this size it refuses no name,
  // though the table's own limit still applies.
  share.left = SIZE_MAX;
  VynFrame f;
  std::string error;
  // A decoded nil is null too, so a null result alone does not prove a refusal.
  if (!vynDecodePayload(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), owner, &f,
                        &error, &share))
    return nullptr;
  VynValue out = f.value;
  // The frame's destructor frees its value, so it must let go before the caller takes ownership.
  f.value = nullptr;
  return out;
}

size_t vynTestSymbolTableBytes() { return vynSymbolTableBytes(); }
