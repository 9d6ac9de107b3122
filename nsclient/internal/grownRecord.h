// SPDX-License-Identifier: MIT
// Records a caller allocates that start with `int32_t size` and grow at
// their end: the checks every library applies to them, so that a program
// built against an older or a newer header is read and written within the
// bytes it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace grownRecord {

// A size this large is an unset record, not a grown one: refusing it keeps
// the scan of an unknown tail within what a caller could have allocated.
constexpr size_t kMaxSize = 4096;

// The size of the first release's record: the end of its last field, so
// that growing the record later does not move it.
#define GROWN_RECORD_FIRST(Record, lastField) (offsetof(Record, lastField) + sizeof(Record::lastField))

inline bool sizeFits(int64_t size, size_t first) {
  return size >= int64_t(first) && size <= int64_t(kMaxSize);
}

// True when `size` bytes at `record` may be read as an R: at least the
// first release's record, and past this build's record nothing but zeros
// (a field this build does not know, left at its default).
template <typename R>
bool readable(const R *record, size_t first) {
  if (record == nullptr || !sizeFits(record->size, first)) return false;
  const auto *bytes = reinterpret_cast<const unsigned char *>(record);
  for (size_t at = sizeof(R); at < size_t(record->size); at++)
    if (bytes[at] != 0) return false;
  return true;
}

// The caller's record as this build knows it; fields past the caller's
// size are zero, which each record documents as their default. False
// (and *out untouched) when the record is not readable().
template <typename R>
bool read(const R *record, size_t first, R *out) {
  if (!readable(record, first)) return false;
  R copy{};
  size_t n = size_t(record->size) < sizeof(R) ? size_t(record->size) : sizeof(R);
  memcpy(static_cast<void *>(&copy), record, n);
  copy.size = int32_t(sizeof(R));
  *out = copy;
  return true;
}

// Writes `value` into the caller's record for at most its size bytes, and
// zeros past this build's record (fields this build cannot fill). The
// caller's size stays. False, and nothing written, for a bad size.
template <typename R>
bool fill(R *record, size_t first, const R &value) {
  if (record == nullptr || !sizeFits(record->size, first)) return false;
  size_t size = size_t(record->size);
  size_t n = size < sizeof(R) ? size : sizeof(R);
  int32_t keep = record->size;
  memcpy(static_cast<void *>(record), &value, n);
  if (size > n) memset(reinterpret_cast<unsigned char *>(record) + n, 0, size - n);
  record->size = keep;
  return true;
}

// Sets up `size` bytes at `record`: `defaults` for the fields this build
// knows, zeros past them, and the size. False for a null record or a bad
// size.
template <typename R>
bool init(R *record, size_t size, size_t first, const R &defaults) {
  if (record == nullptr || size > kMaxSize || !sizeFits(int64_t(size), first)) return false;
  record->size = int32_t(size);
  return fill(record, first, defaults);
}

}  // namespace grownRecord
