// SPDX-License-Identifier: MIT
// Frame encoder and the bounded decoder that every received byte goes through.
#include "wire.h"

#include "serverState.h"

#include <cstring>

namespace {

// Encoding sizes the frame first, grows the buffer once and then writes
// through a plain pointer: a call is a dozen small fields, and one append
// per field cost more than the rest of the call's encoding.
char *put8(char *p, uint8_t v) {
  *p = static_cast<char>(v);
  // The put functions return the place after what they wrote, so calls nest from the inside out:
  // put32(put8(p, tag), v) writes the tag and then v. They check no bounds, so the buffer must
  // have its final size before the first one runs.
  return p + 1;
}

// Writes the high byte first whatever the host's byte order, as vynLoad32 reads it: 300 becomes 00
// 00 01 2C.
char *put32(char *p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
  return p + 4;
}

char *putBytes(char *p, const std::string &s) {
  memcpy(p, s.data(), s.size());
  return p + s.size();
}

char *putText(char *p, const std::string &s) {
  return putBytes(put32(p, static_cast<uint32_t>(s.size())), s);
}

const std::string &procName(VynValue x) {
  return vynKind(x) == VYN_PROCREF ? static_cast<VynProcRef *>(x)->name
                                   : static_cast<VynProcedure *>(x)->name;
}

size_t atomSize(VynValue x) {
  switch (vynKind(x)) {
    case VYN_INT: return 5;
    case VYN_FLOAT: return 9;
    case VYN_STRING:
    case VYN_SYMBOL: return 5 + vynText(x)->text.size();
    case VYN_PROCREF:
    case VYN_PROCEDURE: return 5 + procName(x).size();
    default: return 1;
  }
}

// Recursion follows the elements, iteration the tails (as everywhere).
size_t valueSize(VynValue x) {
  if (vynKind(x) != VYN_CONS) return atomSize(x);
  // The list tag and its 32-bit count. (1 2) comes to 5 + 5 + 5 + 1 = 16 bytes, the last one being
  // the nil tail.
  size_t n = 5;
  for (; vynKind(x) == VYN_CONS; x = vynCell(x)->cdr) n += valueSize(vynCell(x)->car);
  return n + atomSize(x);  // the tail, nil for a proper list
}

char *putAtom(char *p, VynValue x) {
  int kind = vynKind(x);
  switch (kind) {
    case VYN_INT: return put32(put8(p, VYN_INT), static_cast<uint32_t>(static_cast<VynInt *>(x)->value));
    case VYN_FLOAT: {
      uint64_t bits;
      memcpy(&bits, &static_cast<VynFloat *>(x)->value, sizeof bits);
      return put32(put32(put8(p, VYN_FLOAT), static_cast<uint32_t>(bits >> 32)),
                   static_cast<uint32_t>(bits));
    }
    case VYN_STRING:
    case VYN_SYMBOL: return putText(put8(p, uint8_t(kind)), vynText(x)->text);
    case VYN_PROCREF:
    case VYN_PROCEDURE: return putText(put8(p, VYN_PROCREF), procName(x));
    default: return put8(p, VYN_NIL);
  }
}

// A value's encoding, its atoms written by atom(p, x).
template <typename AtomFn>
char *putValueWith(char *p, VynValue x, const AtomFn &atom) {
  if (vynKind(x) != VYN_CONS) return atom(p, x);
  char *count = p + 1;
  p += 5;
  uint32_t n = 0;
  for (; vynKind(x) == VYN_CONS; x = vynCell(x)->cdr, n++) p = putValueWith(p, vynCell(x)->car, atom);
  p = atom(p, x);
  put32(put8(count - 1, VYN_TAG_LIST), n);
  return p;
}

char *putValue(char *p, VynValue x) {
  return putValueWith(p, x, [](char *at, VynValue atom) { return putAtom(at, atom); });
}

// The encoding with large strings left out of the buffer: their header is
// written, their places and values are listed in refs.
struct RefWriter {
  char *base;
  std::vector<VynOutRef> *refs;
  size_t minRef;

  // valueSize(x), with the bytes of its big strings (which the buffer will
  // not hold) added to *left: one walk for both.
  size_t size(VynValue x, size_t *left) const {
    if (vynKind(x) != VYN_CONS) {
      if (vynKind(x) == VYN_STRING && vynText(x)->text.size() >= minRef) *left += vynText(x)->text.size();
      return atomSize(x);
    }
    size_t n = 5;
    for (; vynKind(x) == VYN_CONS; x = vynCell(x)->cdr) n += size(vynCell(x)->car, left);
    return n + atomSize(x);
  }

  char *atom(char *p, VynValue x) {
    if (vynKind(x) != VYN_STRING || vynText(x)->text.size() < minRef) return putAtom(p, x);
    const std::string &t = vynText(x)->text;
    p = put32(put8(p, VYN_STRING), static_cast<uint32_t>(t.size()));
    refs->push_back({static_cast<size_t>(p - base), x});
    return p;
  }

  char *value(char *p, VynValue x) {
    return putValueWith(p, x, [this](char *at, VynValue a) { return atom(at, a); });
  }
};

size_t textSize(const std::string &s) { return 4 + s.size(); }

// Counts what the decoder will count, stopping as soon as a limit is passed.
struct ReplyMeasure {
  const VynLimits &limits;
  size_t bytes = 1 + 4;  // kind and call id
  size_t items = 0;
  bool over = false;

  void value(VynValue x, uint32_t depth) {
    if (over) return;
    ++items;
    if (vynKind(x) != VYN_CONS) {
      bytes += atomSize(x);
    } else if (depth + 1 > limits.maxDepth) {
      over = true;
      return;
    } else {
      bytes += 5;
      for (; !over && vynKind(x) == VYN_CONS; x = vynCell(x)->cdr) value(vynCell(x)->car, depth + 1);
      value(x, depth + 1);  // the tail
    }
    if (bytes > limits.maxFrame || items > limits.maxItems) over = true;
  }
};

// The payload's size: its kind byte and fields (calls: vynEncodeCall).
size_t payloadSize(const VynFrame &f) {
  switch (f.kind) {
    case VYN_FRAME_HELLO:
      return 1 + 2 + textSize(f.name) + textSize(f.tool) + textSize(f.host) + 4 + textSize(f.token);
    case VYN_FRAME_WELCOME: return 1 + 4 + textSize(f.name);
    case VYN_FRAME_REFUSE: return 1 + textSize(f.name);
    case VYN_FRAME_REPLY: return 1 + 4 + valueSize(f.value);
    case VYN_FRAME_ERROR: return 1 + 4 + textSize(f.name);
    case VYN_FRAME_CHALLENGE: return 1 + textSize(f.token) + textSize(f.proof);
    case VYN_FRAME_PROOF: return 1 + textSize(f.proof);
    default: return 1;
  }
}

class Reader {
 public:
  Reader(const uint8_t *p, size_t n, int owner, VynSymbolShare *symbols)
      : p_(p), end_(p + n), owner_(owner), limits_(vynLimits()), symbols_(symbols) {}

  bool u8(uint8_t *v) {
    if (end_ - p_ < 1) return fail("truncated");
    *v = *p_++;
    return true;
  }
  bool u16(uint16_t *v) {
    if (end_ - p_ < 2) return fail("truncated");
    *v = static_cast<uint16_t>(p_[0] << 8 | p_[1]);
    p_ += 2;
    return true;
  }
  bool u32(uint32_t *v) {
    if (end_ - p_ < 4) return fail("truncated");
    *v = vynLoad32(p_);
    p_ += 4;
    return true;
  }
  // A text's bytes where they lie in the frame.
  bool span(const char **bytes, uint32_t *n) {
    if (!u32(n)) return false;
    // Comparing with the bytes left, not adding n to p_, keeps a length such as 0xFFFFFFFF from
    // running the pointer out of the buffer.
    if (*n > static_cast<size_t>(end_ - p_)) return fail("text runs past the frame");
    *bytes = reinterpret_cast<const char *>(p_);
    p_ += *n;
    return true;
  }
  bool text(std::string *s) {
    const char *bytes;
    uint32_t n;
    if (!span(&bytes, &n)) return false;
    s->assign(bytes, n);
    return true;
  }
  // fail returns false, so leftover bytes both record their reason and give the result.
  bool atEnd() { return p_ == end_ || fail("bytes after the last field"); }

  // One value: a whole argument, or an element or the tail of a list.
  // Depth and item count are bounded, and every count is checked against
  // the bytes left, so no input makes the decoder allocate beyond its size.
  __attribute__((always_inline)) bool value(VynValue *out, uint32_t depth) {
    *out = nullptr;
    uint8_t tag;
    if (!item(&tag)) return false;
    // Atoms do not add to the depth, and an outermost list is at depth 1. Since *out starts null,
    // nil needs no further work and a failed read leaves nothing to free.
    return tag == VYN_TAG_LIST ? list(out, depth + 1) : atom(tag, out);
  }

  const char *error() const { return error_; }

 private:
  bool fail(const char *why) {
    // The first reason is kept, as it is the one nearest the fault.
    if (!error_) error_ = why;
    return false;
  }

  // Counts one more value and reads its tag.
  bool item(uint8_t *tag) {
    // The count runs over the whole frame and includes lists and tails: (1 2) uses four, for the
    // list, 1, 2 and the nil tail.
    if (++items_ > limits_.maxItems) return fail("too many values in one frame");
    return u8(tag);
  }

  // Atoms are decoded in the loop of the list that holds them: a call
  // costs one function call per level of nesting, not one per value.
  __attribute__((always_inline)) bool atom(uint8_t tag, VynValue *out) {
    switch (tag) {
      case VYN_NIL: return true;
      case VYN_INT: {
        uint32_t v;
        if (!u32(&v)) return false;
        *out = vynMakeInt(static_cast<int32_t>(v));
        return true;
      }
      case VYN_FLOAT: {
        uint32_t hi, lo;
        if (!u32(&hi) || !u32(&lo)) return false;
        uint64_t bits = uint64_t(hi) << 32 | lo;
        double d;
        memcpy(&d, &bits, sizeof d);
        *out = vynMakeFloat(d);
        return true;
      }
      case VYN_STRING:
      case VYN_SYMBOL:
      case VYN_PROCREF: return text(tag, out);
      default: return fail("unknown value tag");
    }
  }

  bool text(uint8_t tag, VynValue *out) {
    const char *bytes;
    uint32_t n;
    if (!span(&bytes, &n)) return false;
    if (tag == VYN_STRING) {
      *out = vynMakeStringN(bytes, n);
    } else if (tag == VYN_SYMBOL) {
      *out = vynInternSymbol(bytes, n, true, symbols_);
      if (!*out)
        return fail(symbols_ && symbols_->exceeded ? "this peer's share of new symbols is used up"
                                                   : "the symbol table is full");
    } else {
      *out = vynMakeProcRef(std::string(bytes, n).c_str(), owner_);  // a name ends at its length
    }
    return true;
  }

  bool list(VynValue *out, uint32_t depth) {
    // list and value call each other, so this bounds the stack. With maxDepth 256 the 256th level
    // still passes and the 257th fails.
    if (depth > limits_.maxDepth) return fail("lists nested too deep");
    uint32_t n;
    if (!u32(&n)) return false;
    // An element takes at least one byte, so a count above the bytes left is refused before
    // anything is built. Zero is refused too, because the encoder writes an empty list as nil.
    if (n == 0 || n > static_cast<size_t>(end_ - p_)) return fail("bad list length");
    VynListBuilder built;
    uint32_t i = 0;
    for (VynValue e; i < n && value(&e, depth); i++) built.add(e);
    // n is at least 1, so there is a last cell to take the tail. On failure the elements built so
    // far are freed here, while the value that failed left null behind.
    if (i < n || !value(&built.tail->cdr, depth)) {
      vynFree(built.head);
      return false;
    }
    *out = built.head;
    return true;
  }

  const uint8_t *p_, *end_;
  int owner_;
  const VynLimits &limits_;
  VynSymbolShare *symbols_;
  uint32_t items_ = 0;
  const char *error_ = nullptr;
};

}  // namespace

void vynEncodeFrame(const VynFrame &f, std::string *out) {
  if (f.kind == VYN_FRAME_CALL || f.kind == VYN_FRAME_ONEWAY) {
    vynEncodeCall(f.kind, f.callId, f.name.data(), f.name.size(), f.value, out);
    return;
  }
  size_t payload = payloadSize(f);
  size_t start = out->size();
  out->resize(start + 4 + payload);
  char *p = put8(put32(&(*out)[start], static_cast<uint32_t>(payload)), f.kind);
  switch (f.kind) {
    case VYN_FRAME_HELLO:
      p = put8(put8(p, uint8_t(f.version >> 8)), uint8_t(f.version));
      p = putText(putText(putText(p, f.name), f.tool), f.host);
      putText(put32(p, static_cast<uint32_t>(f.number)), f.token);
      break;
    case VYN_FRAME_WELCOME: putText(put32(p, static_cast<uint32_t>(f.number)), f.name); break;
    case VYN_FRAME_REFUSE: putText(p, f.name); break;
    case VYN_FRAME_REPLY: putValue(put32(p, f.callId), f.value); break;
    case VYN_FRAME_ERROR: putText(put32(p, f.callId), f.name); break;
    case VYN_FRAME_CHALLENGE: putText(putText(p, f.token), f.proof); break;
    case VYN_FRAME_PROOF: putText(p, f.proof); break;
  }
}

size_t vynEncodeReplyRefs(uint32_t callId, VynValue value, std::string *out, std::vector<VynOutRef> *refs,
                          size_t minRef) {
  RefWriter w{nullptr, refs, minRef};
  size_t left = 0;
  size_t payload = 1 + 4 + w.size(value, &left);
  size_t start = out->size();
  size_t kept = payload - left;
  out->resize(start + 4 + kept);
  w.base = &(*out)[0];
  char *p = put32(put8(put32(&(*out)[start], static_cast<uint32_t>(payload)), VYN_FRAME_REPLY), callId);
  w.value(p, value);
  return payload;
}

int vynReplyFits(VynValue value) {
  ReplyMeasure m{vynLimits()};
  m.value(value, 0);
  // Within a call, the reply must also fit beside the caller's unsent
  // output: over that bound the caller would be dropped and the reply lost.
  return !m.over && 4 + m.bytes <= vynServer::replyRoom() ? 1 : 0;
}

size_t vynEncodeCall(uint8_t kind, uint32_t callId, const char *name, size_t nameLength, VynValue args,
                     std::string *out) {
  bool call = kind == VYN_FRAME_CALL;
  // The length leaves out its own 4 bytes, and a one-way call has no id. "note" with (1) gives 1 +
  // 4 + 4 + 11 = 20; as a call with a reply it would be 24.
  size_t payload = 1 + (call ? 4 : 0) + 4 + nameLength + valueSize(args);
  size_t start = out->size();
  out->resize(start + 4 + payload);
  char *p = put8(put32(&(*out)[start], static_cast<uint32_t>(payload)), kind);
  if (call) p = put32(p, callId);
  p = put32(p, static_cast<uint32_t>(nameLength));
  memcpy(p, name, nameLength);
  putValue(p + nameLength, args);
  return payload;
}

bool vynDecodePayload(const uint8_t *data, size_t size, int owner, VynFrame *f, std::string *error,
                      VynSymbolShare *symbols) {
  Reader r(data, size, owner, symbols);
  vynFree(f->value);
  f->value = nullptr;
  bool ok = r.u8(&f->kind);
  if (ok) {
    switch (f->kind) {
      case VYN_FRAME_HELLO:
        ok = r.u16(&f->version) && r.text(&f->name) && r.text(&f->tool) && r.text(&f->host) &&
             r.u32(reinterpret_cast<uint32_t *>(&f->number)) && r.text(&f->token);
        break;
      case VYN_FRAME_WELCOME:
        ok = r.u32(reinterpret_cast<uint32_t *>(&f->number)) && r.text(&f->name);
        break;
      case VYN_FRAME_REFUSE: ok = r.text(&f->name); break;
      case VYN_FRAME_CALL: ok = r.u32(&f->callId) && r.text(&f->name) && r.value(&f->value, 0); break;
      case VYN_FRAME_ONEWAY: ok = r.text(&f->name) && r.value(&f->value, 0); break;
      case VYN_FRAME_REPLY: ok = r.u32(&f->callId) && r.value(&f->value, 0); break;
      case VYN_FRAME_ERROR: ok = r.u32(&f->callId) && r.text(&f->name); break;
      case VYN_FRAME_CHALLENGE: ok = r.text(&f->token) && r.text(&f->proof); break;
      case VYN_FRAME_PROOF: ok = r.text(&f->proof); break;
      default:
        ok = false;
        *error = "unknown frame kind";
        return false;
    }
  }
  ok = ok && r.atEnd();
  if (!ok) {
    vynFree(f->value);
    f->value = nullptr;
    *error = r.error() ? r.error() : "malformed frame";
  }
  return ok;
}

VynFrameRead vynReadFrame(const uint8_t *data, size_t size, uint32_t limit, uint32_t *length) {
  *length = 0;
  if (size < 4) return VynFrameRead::more;
  *length = vynLoad32(data);
  if (*length == 0 || *length > limit) return VynFrameRead::error;
  return size - 4 < *length ? VynFrameRead::more : VynFrameRead::frame;
}
