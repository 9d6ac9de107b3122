// SPDX-License-Identifier: MIT
// The registry's records: their texts, the list with its name index, and
// their wire and dump forms.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "nameserver.h"
#include "smnRegistryInternal.h"

namespace {

// Bookkeeping of one record beside its texts: the list node and its share
// of the name index.
constexpr size_t kLinkBytes = 4 * sizeof(void *);

// Hash of the three names under the rule of smnFieldEqual (first character
// folded to lower case, the rest exact), so equal names share a slot.
size_t namesHash(const char *ssn, const char *tln, const char *svn) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char *name : {ssn, tln, svn}) {
    for (const char *p = name; *p; ++p) {
      unsigned char c = static_cast<unsigned char>(*p);
      h = (h ^ (p == name ? static_cast<unsigned char>(tolower(c)) : c)) * 1099511628211ull;
    }
    h = (h ^ 0xff) * 1099511628211ull;  // names end here
  }
  return static_cast<size_t>(h ^ (h >> 29));
}

}  // namespace

namespace smnRegistry {

size_t recordBytes(const Tuple *t) {
  const char *texts[6] = {t->ssn.c_str(), t->tln.c_str(), t->svn.c_str(),
                          t->svv.c_str(), t->svh.c_str(), t->hostAddr.c_str()};
  return smnRecordBytes(texts);
}

bool sameNamesAs(const Tuple *t, const char *ssn, const char *tln, const char *svn) {
  return smnFieldEqual(t->ssn.c_str(), ssn) && smnFieldEqual(t->tln.c_str(), tln) &&
         smnFieldEqual(t->svn.c_str(), svn);
}

}  // namespace smnRegistry

using namespace smnRegistry;

// ---- SmnText ----

char *SmnText::heap() const {
  char *p;
  memcpy(&p, bytes_, sizeof p);
  return p;
}

void SmnText::assign(const char *text) {
  size_t n = strlen(text);
  if (n < sizeof bytes_) {
    memcpy(bytes_, text, n + 1);
    bytes_[15] = 0;
    return;
  }
  char *p = new char[n + 1];
  memcpy(p, text, n + 1);
  memcpy(bytes_, &p, sizeof p);
  bytes_[15] = 1;
}

void SmnText::release() {
  if (onHeap()) delete[] heap();
  memset(bytes_, 0, sizeof bytes_);
}

SmnText &SmnText::operator=(const SmnText &other) { return this == &other ? *this : *this = other.c_str(); }

SmnText &SmnText::operator=(const char *text) {
  SmnText copy(text);  // text may lie inside this one
  release();
  memcpy(bytes_, copy.bytes_, sizeof bytes_);
  memset(copy.bytes_, 0, sizeof copy.bytes_);
  return *this;
}

bool operator==(const SmnText &a, const char *b) { return strcmp(a.c_str(), b) == 0; }
std::string operator+(const SmnText &a, const char *b) { return std::string(a.c_str()) + b; }
std::ostream &operator<<(std::ostream &out, const SmnText &text) { return out << text.c_str(); }

// ---- SmnRecordList ----

size_t SmnRecordList::findSlot(const char *ssn, const char *tln, const char *svn) const {
  size_t mask = heads_.size() - 1;
  size_t slot = namesHash(ssn, tln, svn) & mask;
  while (heads_[slot] && !sameNamesAs(heads_[slot], ssn, tln, svn)) slot = (slot + 1) & mask;
  return slot;
}

void SmnRecordList::grow() {
  std::vector<Tuple *> old(heads_.empty() ? 16 : heads_.size() * 2, nullptr);
  old.swap(heads_);
  for (Tuple *head : old)
    if (head) heads_[findSlot(head->ssn.c_str(), head->tln.c_str(), head->svn.c_str())] = head;
}

// Backward-shift deletion keeps every probe chain unbroken without markers.
void SmnRecordList::eraseSlot(size_t slot) {
  size_t mask = heads_.size() - 1;
  heads_[slot] = nullptr;
  --used_;
  for (size_t next = (slot + 1) & mask; heads_[next]; next = (next + 1) & mask) {
    Tuple *t = heads_[next];
    size_t home = namesHash(t->ssn.c_str(), t->tln.c_str(), t->svn.c_str()) & mask;
    // Move t into the hole when its home does not lie in (slot, next].
    if (((next - home) & mask) >= ((next - slot) & mask)) {
      heads_[slot] = t;
      heads_[next] = nullptr;
      slot = next;
    }
  }
}

Tuple *SmnRecordList::pushFront(std::unique_ptr<Tuple> record) {
  Tuple *raw = record.get();
  // Everything that allocates comes first, so running out of memory leaves
  // the list as it was.
  try {
    if (2 * (used_ + 1) > heads_.size()) grow();
    if (raw->peer != 0) perPeer_.reserve(perPeer_.size() + 1);
    records_.emplace_front();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
  if (raw->peer != 0) ++perPeer_[raw->peer];  // room reserved above: no allocation
  records_.front() = std::move(record);
  raw->listPos = records_.begin();
  bytes_ += recordBytes(raw);
  size_t slot = findSlot(raw->ssn.c_str(), raw->tln.c_str(), raw->svn.c_str());
  raw->samePrev = nullptr;
  raw->sameNext = heads_[slot];
  if (raw->sameNext) raw->sameNext->samePrev = raw;
  else ++used_;
  heads_[slot] = raw;
  return raw;
}

std::unique_ptr<Tuple> SmnRecordList::unlink(Tuple *record) {
  if (record->sameNext) record->sameNext->samePrev = record->samePrev;
  if (record->samePrev) {
    record->samePrev->sameNext = record->sameNext;
  } else {
    size_t slot = findSlot(record->ssn.c_str(), record->tln.c_str(), record->svn.c_str());
    if (record->sameNext) heads_[slot] = record->sameNext;
    else eraseSlot(slot);
  }
  record->sameNext = record->samePrev = nullptr;
  bytes_ -= recordBytes(record);
  if (record->peer != 0) {
    auto held = perPeer_.find(record->peer);
    if (held != perPeer_.end() && --held->second == 0) perPeer_.erase(held);
  }
  std::unique_ptr<Tuple> owned = std::move(*record->listPos);
  records_.erase(record->listPos);
  return owned;
}

Tuple *SmnRecordList::sameNames(const char *ssn, const char *tln, const char *svn) const {
  return heads_.empty() ? nullptr : heads_[findSlot(ssn, tln, svn)];
}

size_t SmnRecordList::heldBy(uint32_t peer) const {
  auto held = perPeer_.find(peer);
  return held == perPeer_.end() ? 0 : held->second;
}

void SmnRecordList::clear() {
  perPeer_.clear();
  heads_.clear();
  used_ = 0;
  bytes_ = 0;
  records_.clear();
}

size_t smnRecordBytes(const char *const texts[6]) {
  size_t bytes = sizeof(Tuple) + kLinkBytes;
  for (int i = 0; i < 6; i++) {
    size_t length = strlen(texts[i]);
    if (length >= 16) bytes += length + 1;  // shorter ones live inside the record
  }
  return bytes;
}

// ---- Wire and dump forms ----

bool smnPutTuple(MsgContext *ctx, const Tuple *t) {
  for (const SmnText *text : {&t->ssn, &t->tln, &t->svn, &t->svv, &t->svh})
    if (!msgPutString(ctx, text->c_str(), static_cast<uint32_t>(strlen(text->c_str())))) return false;
  return msgPutInt(ctx, t->port) && msgPutInt(ctx, static_cast<uint32_t>(t->pid)) &&
         msgPutInt(ctx, t->protocol);
}

bool smnPrintTuples(const SmnRecordList &list, SmnDumpSink &out) {
  for (const auto &record : list.records()) {
    const Tuple *t = record.get();
    if (!out.line("     %s %s %s %s %s %hu %d %d\n", ZelEscaped(t->ssn.c_str()).c_str(),
                  ZelEscaped(t->tln.c_str()).c_str(), ZelEscaped(t->svn.c_str()).c_str(),
                  ZelEscaped(t->svv.c_str()).c_str(), ZelEscaped(t->svh.c_str()).c_str(), t->port, t->pid,
                  t->protocol))
      return false;
  }
  return true;
}
