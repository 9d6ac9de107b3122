// Frame encoder and the bounded decoder that every received byte goes through.
#include "wire.h"

#include <cstring>

namespace {

void put8(std::string *out, uint8_t v) { out->push_back(static_cast<char>(v)); }

void put32(std::string *out, uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 4);
}

// A tag and the word after it in one append: most items are just that.
void putTagged32(std::string *out, uint8_t tag, uint32_t v) {
  char b[5] = {char(tag), char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out->append(b, 5);
}

// Overwrites the 4 bytes at `at` (a count or length reserved earlier) in
// place; replace() would cost a general splice per list and per frame.
void patch32(std::string *out, size_t at, uint32_t v) {
  char *p = &(*out)[at];
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}

void putText(std::string *out, const std::string &s) {
  put32(out, static_cast<uint32_t>(s.size()));
  out->append(s);
}

void putValue(std::string *out, VynValue x);

void putAtom(std::string *out, VynValue x) {
  int kind = vynKind(x);
  switch (kind) {
    case VYN_INT: putTagged32(out, VYN_INT, static_cast<uint32_t>(vynGetInt(x))); break;
    case VYN_FLOAT: {
      double d = vynGetFloat(x);
      uint64_t bits;
      memcpy(&bits, &d, sizeof bits);
      put8(out, VYN_FLOAT);
      put32(out, static_cast<uint32_t>(bits >> 32));
      put32(out, static_cast<uint32_t>(bits));
      break;
    }
    case VYN_STRING: case VYN_SYMBOL: {
      const std::string &text = vynText(x)->text;
      putTagged32(out, uint8_t(kind), static_cast<uint32_t>(text.size()));
      out->append(text);
      break;
    }
    case VYN_PROCREF: case VYN_PROCEDURE: put8(out, VYN_PROCREF); putText(out, vynGetProcName(x)); break;
    default: put8(out, VYN_NIL); break;
  }
}

void putValue(std::string *out, VynValue x) {
  if (vynKind(x) != VYN_CONS) { putAtom(out, x); return; }
  size_t countAt = out->size() + 1;
  putTagged32(out, VYN_TAG_LIST, 0);
  uint32_t n = 0;
  for (; vynKind(x) == VYN_CONS; x = vynCdr(x), n++) putValue(out, vynCar(x));
  putAtom(out, x);  // the tail, nil for a proper list
  patch32(out, countAt, n);
}

class Reader {
 public:
  Reader(const uint8_t *p, size_t n, int owner) : p_(p), end_(p + n), owner_(owner) {}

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
  bool atEnd() { return p_ == end_ || fail("bytes after the last field"); }

  // Depth and item count are bounded, and every count is checked against
  // the bytes left, so no input makes the decoder allocate beyond its size.
  bool value(VynValue *out, uint32_t depth) {
    *out = nullptr;
    if (++items_ > vynLimits().maxItems) return fail("too many values in one frame");
    uint8_t tag;
    if (!u8(&tag)) return false;
    switch (tag) {
      case VYN_NIL: return true;
      case VYN_TAG_LIST: return list(out, depth + 1);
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
      case VYN_STRING: case VYN_SYMBOL: case VYN_PROCREF: {
        const char *bytes;
        uint32_t n;
        if (!span(&bytes, &n)) return false;
        if (tag == VYN_STRING) {
          *out = vynMakeStringN(bytes, n);
        } else if (tag == VYN_SYMBOL) {
          *out = vynInternSymbol(bytes, n, true);
          if (!*out) return fail("the symbol table is full");
        } else {
          *out = vynMakeProcRef(std::string(bytes, n).c_str(), owner_);  // a name ends at its length
        }
        return true;
      }
      default: return fail("unknown value tag");
    }
  }

  const char *error() const { return error_; }

 private:
  bool fail(const char *why) {
    if (!error_) error_ = why;
    return false;
  }

  bool list(VynValue *out, uint32_t depth) {
    if (depth > vynLimits().maxDepth) return fail("lists nested too deep");
    uint32_t n;
    if (!u32(&n)) return false;
    if (n == 0 || n > static_cast<size_t>(end_ - p_)) return fail("bad list length");
    VynListBuilder built;
    uint32_t i = 0;
    for (VynValue element; i < n && value(&element, depth); i++) built.add(element);
    if (i < n || !value(&built.tail->cdr, depth)) {
      vynFree(built.head);
      return false;
    }
    *out = built.head;
    return true;
  }

  const uint8_t *p_, *end_;
  int owner_;
  uint32_t items_ = 0;
  const char *error_ = nullptr;
};

}  // namespace

void vynEncodeFrame(const VynFrame &f, std::string *out) {
  size_t start = out->size();
  put32(out, 0);
  put8(out, f.kind);
  switch (f.kind) {
    case VYN_FRAME_HELLO:
      put8(out, uint8_t(f.version >> 8));
      put8(out, uint8_t(f.version));
      putText(out, f.name);
      putText(out, f.tool);
      putText(out, f.host);
      put32(out, static_cast<uint32_t>(f.number));
      putText(out, f.token);
      break;
    case VYN_FRAME_WELCOME:
      put32(out, static_cast<uint32_t>(f.number));
      putText(out, f.name);
      break;
    case VYN_FRAME_REFUSE: putText(out, f.name); break;
    case VYN_FRAME_CALL: put32(out, f.callId); putText(out, f.name); putValue(out, f.value); break;
    case VYN_FRAME_ONEWAY: putText(out, f.name); putValue(out, f.value); break;
    case VYN_FRAME_REPLY: put32(out, f.callId); putValue(out, f.value); break;
    case VYN_FRAME_ERROR: put32(out, f.callId); putText(out, f.name); break;
  }
  patch32(out, start, static_cast<uint32_t>(out->size() - start - 4));
}

bool vynDecodePayload(const uint8_t *data, size_t size, int owner, VynFrame *f,
                      std::string *error) {
  Reader r(data, size, owner);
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
      default: ok = false; *error = "unknown frame kind"; return false;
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
