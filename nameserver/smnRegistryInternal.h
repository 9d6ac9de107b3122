// SPDX-License-Identifier: MIT
// What the registry's files share: a record's size, the names' rule, the
// bound's verdict and the adding that a reclaim round resumes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nameserver.h"

namespace smnRegistry {

// The bytes a record counts for against the bound (smnRecordBytes of its texts).
size_t recordBytes(const Tuple *t);

// Whether t has these three names under the rule of smnFieldEqual.
bool sameNamesAs(const Tuple *t, const char *ssn, const char *tln, const char *svn);

enum Room { ROOM_OK, ROOM_FULL, ROOM_PEER_SHARE };

// Whether one more record of `bytes` from `peer` stays within the bounds,
// `replacing` (when given) going as it comes. Says so when `report` is set.
Room roomFor(const char *tag, size_t bytes, const Tuple *replacing, uint32_t peer, bool report);

// The log tag of adding a tuple or an interest.
const char *tagOf(bool tuple);

// The connection of the registration being handled stays open until what
// it started has ended, so a client that waits for the close knows its
// export has notified its interests. 0 when there is none.
uint64_t holdRequest();

// ROOM_OK unless the registration was refused for want of room (which it
// says).
// `request` is the connection held for a registration that waited for room
// (0: none yet); it ends once the registration has done all it started.
Room addRecord(bool tuple, const SmnRegistration &r, bool mayReclaim, uint64_t request,
               bool endIfFull = true);

// Waits for room when the registry is full: dead records are found and
// dropped first. False when it cannot wait.
bool waitForRoom(bool tuple, const SmnRegistration &r, uint64_t request);

}  // namespace smnRegistry
