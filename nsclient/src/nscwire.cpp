// SPDX-License-Identifier: MIT
#include "nscwire.h"

#include "nscpattern.h"

#include <cstring>

namespace nscwire {

namespace {

// Turns requests into whole wire messages and reply bodies into records, working on bytes in
// memory alone. Builders check their arguments, append items to a Writer in wire order and end in
// finishChecked, which has the header filled in and applies the size limit; buildEmpty goes
// straight to finish, as a bare header needs no check. Decoders take items off a Reader in the
// same fixed order, insist that nothing is left over, and set *out only on success, so a failed
// call leaves the caller's value as it was.
void storeWord(uint8_t *p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// The server keeps texts as C strings: an inner NUL would cut them short.
bool textsOk(std::initializer_list<const std::string *> texts) {
  for (const std::string *t : texts) {
    if (t->find('\0') != std::string::npos) return false;
  }
  return true;
}

int finishChecked(Writer &w, uint16_t type, std::vector<uint8_t> *out) {
  std::vector<uint8_t> msg = w.finish(type);
  // The size includes the header, so the limit is on the whole message.
  if (msg.size() > size_t(NSP_MAX_REQUEST)) return NSC_TOO_LARGE;
  *out = std::move(msg);
  return NSC_OK;
}

// Shared body of export and notify-on-export: five texts, the optional
// address, then port, pid and protocol.
int buildRecord(const NscTuple &t, uint16_t plain, uint16_t withAddr, std::vector<uint8_t> *out) {
  if (!textsOk({&t.ssn, &t.tln, &t.svn, &t.svv, &t.svh, &t.hostAddr})) return NSC_BAD_ARGUMENT;
  Writer w;
  for (const std::string *s : {&t.ssn, &t.tln, &t.svn, &t.svv, &t.svh}) w.putString(*s);
  // Nothing in the body marks the address as present. The type chosen below by the same test is
  // what tells the two layouts apart, so both tests must agree.
  if (!t.hostAddr.empty()) w.putString(t.hostAddr);
  w.putInt(t.port);
  // A negative pid travels as its two's complement: -1 is sent as 0xFFFFFFFF, and the decoders
  // cast it back.
  w.putInt(uint32_t(t.pid));
  w.putInt(t.protocol);
  return finishChecked(w, t.hostAddr.empty() ? plain : withAddr, out);
}

int buildHostAndInt(uint16_t type, const std::string &svh, uint32_t value, std::vector<uint8_t> *out) {
  if (!textsOk({&svh})) return NSC_BAD_ARGUMENT;
  Writer w;
  w.putString(svh);
  w.putInt(value);
  return finishChecked(w, type, out);
}

bool getTuple(Reader &r, NscTuple *t) {
  uint32_t port, pid, protocol;
  bool ok = r.getString(&t->ssn) && r.getString(&t->tln) && r.getString(&t->svn) && r.getString(&t->svv) &&
            r.getString(&t->svh) && r.getInt(&port) && r.getInt(&pid) && r.getInt(&protocol);
  // Both values arrive as full words but are kept in 16 bits; without the check a port of 65536
  // would turn into 0.
  if (!ok || port > 0xFFFF || protocol > 0xFFFF) return false;
  t->port = uint16_t(port);
  t->pid = int32_t(pid);
  t->protocol = uint16_t(protocol);
  return true;
}

}  // namespace

uint32_t getWord(const uint8_t *p) {
  // Each shifted byte is widened to unsigned first, since 0x80 << 24 does not fit a signed int.
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

bool peerMatches(uint32_t peer, uint32_t sender) {
  auto loopback = [](uint32_t a) { return (a >> 24) == 127; };
  return peer == sender || (loopback(peer) && loopback(sender));
}

void Writer::putInt(uint32_t value) {
  // The position is kept as an index because resize may move the buffer.
  size_t at = buf_.size();
  buf_.resize(at + 4);
  storeWord(&buf_[at], value);
}

void Writer::putString(const std::string &text) {
  putInt(uint32_t(text.size()));
  buf_.insert(buf_.end(), text.begin(), text.end());
  // Zero padding up to a multiple of four: a 5-byte text takes 4 + 5 + 3 = 12 bytes. The outer % 4
  // keeps an 8-byte text from getting four needless zeros.
  buf_.resize(buf_.size() + (4 - text.size() % 4) % 4, 0);
}

// Moves the buffer out, reserved header included, so a Writer can be finished only once and takes
// no items afterwards.
std::vector<uint8_t> Writer::finish(uint16_t type) {
  storeWord(&buf_[0], type);
  storeWord(&buf_[4], uint32_t(buf_.size() - NSP_HEADER_SIZE));
  return std::move(buf_);
}

bool Reader::getInt(uint32_t *value) {
  if (left_ < 4) return false;
  *value = getWord(p_);
  p_ += 4;
  left_ -= 4;
  return true;
}

// A failure may come after the length word was consumed, so decoding must stop at the first false.
bool Reader::getString(std::string *text) {
  uint32_t len;
  // The length is tested before padding is added: len is 32 bits wide, and 0xFFFFFFFF plus its one
  // byte of padding would wrap to 0.
  if (!getInt(&len) || len > left_) return false;
  size_t padded = len + (4 - len % 4) % 4;
  if (padded > left_) return false;
  text->assign(reinterpret_cast<const char *>(p_), len);
  p_ += padded;
  left_ -= padded;
  return true;
}

int buildExport(const NscTuple &service, std::vector<uint8_t> *out) {
  return buildRecord(service, NSP_REQ_EXPORT, NSP_REQ_EXPORT_ADDR, out);
}

// The NUL check on the pattern comes first because the compiler gets a C string and would judge
// only the part before the NUL.
int buildNotify(const NscTuple &interest, std::vector<uint8_t> *out) {
  // An interest whose pattern does not compile would never be told.
  if (!textsOk({&interest.svv}) || nscPatternFault(interest.svv)) return NSC_BAD_ARGUMENT;
  return buildRecord(interest, NSP_REQ_NOTIFY, NSP_REQ_NOTIFY_ADDR, out);
}

int buildUnexport(const std::string &svh, uint16_t port, std::vector<uint8_t> *out) {
  return buildHostAndInt(NSP_REQ_UNEXPORT, svh, port, out);
}

int buildServerExit(const std::string &svh, int32_t pid, std::vector<uint8_t> *out) {
  return buildHostAndInt(NSP_REQ_SERVER_EXIT, svh, uint32_t(pid), out);
}

int buildLookup(const NscQuery &q, unsigned flags, std::vector<uint8_t> *out) {
  // Indexed by the flag bits themselves, so the order holds only while NSC_LOOKUP_CHECK_PORT is 1
  // and NSC_LOOKUP_ADDR is 2. The mask test below keeps the index within 0 to 3.
  static const uint16_t codes[4] = {NSP_REQ_LOOKUP, NSP_REQ_LOOKUP_CHECK, NSP_REQ_LOOKUP_ADDR,
                                    NSP_REQ_LOOKUP_CHECK_ADDR};
  if (flags & ~unsigned(NSC_LOOKUP_CHECK_PORT | NSC_LOOKUP_ADDR)) return NSC_BAD_ARGUMENT;
  if (!textsOk({&q.ssn, &q.tln, &q.svn, &q.svvPattern})) return NSC_BAD_ARGUMENT;
  // A pattern the name server cannot compile would only find nothing.
  if (nscPatternFault(q.svvPattern)) return NSC_BAD_ARGUMENT;
  Writer w;
  for (const std::string *s : {&q.ssn, &q.tln, &q.svn, &q.svvPattern}) w.putString(*s);
  return finishChecked(w, codes[flags], out);
}

int buildInfo(const std::string &path, std::vector<uint8_t> *out) {
  if (path.empty() || path.size() > NSP_MAX_INFO_PATH || !textsOk({&path})) return NSC_BAD_ARGUMENT;
  Writer w;
  w.putString(path);
  return finishChecked(w, NSP_REQ_INFO, out);
}

int buildDebug(int level, std::vector<uint8_t> *out) {
  if (level < 0 || level > 255) return NSC_BAD_ARGUMENT;
  Writer w;
  w.putInt(uint32_t(level));
  return finishChecked(w, NSP_REQ_DEBUG, out);
}

int buildIoTest(const std::vector<int32_t> &words, std::vector<uint8_t> *out) {
  // Tested before anything is copied; the largest count allowed still fits the request limit
  // together with the header.
  if (words.size() > kMaxIotestWords) return NSC_TOO_LARGE;
  Writer w;
  for (int32_t v : words) w.putInt(uint32_t(v));
  return finishChecked(w, NSP_REQ_IOTEST, out);
}

std::vector<uint8_t> buildEmpty(uint16_t type) { return Writer().finish(type); }

int decodeLookup(const uint8_t *body, size_t size, const NscQuery &query, bool withAddr, NscTuple *out) {
  Reader r(body, size);
  NscTuple t;
  uint32_t port, pid, protocol;
  // withAddr must match the flag the request was built with, as the body does not say whether it
  // holds an address.
  bool ok = r.getString(&t.svv) && r.getString(&t.svh) && (!withAddr || r.getString(&t.hostAddr)) &&
            r.getInt(&port) && r.getInt(&pid) && r.getInt(&protocol);
  if (!ok || r.left() != 0 || port > 0xFFFF || protocol > 0xFFFF) return NSC_BAD_REPLY;
  // A miss needs both marker texts and three zeros; a record with the same texts but a nonzero
  // port counts as found.
  if (t.svv == NSP_NOT_FOUND_TEXT && t.svh == NSP_NOT_FOUND_TEXT && port == 0 && pid == 0 &&
      protocol == 0) {
    return NSC_NOT_FOUND;
  }
  // The reply leaves out these three names, so they come from the query. The version comes from
  // the reply, since the query holds only a pattern for it.
  t.ssn = query.ssn;
  t.tln = query.tln;
  t.svn = query.svn;
  t.port = uint16_t(port);
  t.pid = int32_t(pid);
  t.protocol = uint16_t(protocol);
  *out = std::move(t);
  return NSC_OK;
}

int decodeRefusal(const uint8_t *body, size_t size) {
  Reader r(body, size);
  uint32_t why;
  std::string text;
  if (!r.getInt(&why) || !r.getString(&text) || r.left() != 0) return NSC_BAD_REPLY;
  if (why == NSP_REFUSED_FULL) return NSC_REGISTRY_FULL;
  if (why == NSP_REFUSED_SHARE) return NSC_SHARE_USED_UP;
  // A well-formed refusal with an unknown reason is treated as malformed.
  return NSC_BAD_REPLY;
}

int decodeList(const uint8_t *body, size_t size, std::vector<NscTuple> *out) {
  Reader r(body, size);
  uint32_t count;
  // The smallest record is five empty strings and three ints: 32 bytes.
  if (!r.getInt(&count) || count > r.left() / 32) return NSC_BAD_REPLY;
  // The bound above ties this allocation to the bytes received: 100 bytes after the count allow at
  // most 3 records.
  std::vector<NscTuple> list(count);
  for (NscTuple &t : list) {
    if (!getTuple(r, &t)) return NSC_BAD_REPLY;
  }
  if (r.left() != 0) return NSC_BAD_REPLY;
  *out = std::move(list);
  return NSC_OK;
}

// Takes a body of exactly one text, which is why serverStats uses it as well.
int decodeVersion(const uint8_t *body, size_t size, std::string *out) {
  Reader r(body, size);
  std::string text;
  if (!r.getString(&text) || r.left() != 0) return NSC_BAD_REPLY;
  *out = std::move(text);
  return NSC_OK;
}

}  // namespace nscwire
