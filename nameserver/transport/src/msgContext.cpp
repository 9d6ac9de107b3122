// SPDX-License-Identifier: MIT
// Outgoing message contexts: the pooled buffer chain, position marks and the
// XDR put operations.
#include <cerrno>
#include <cstring>
#include <new>

#include "transportInternal.h"

namespace {

uint8_t *wordAt(uint8_t *at, uint32_t value) {
  at[0] = uint8_t(value >> 24);
  at[1] = uint8_t(value >> 16);
  at[2] = uint8_t(value >> 8);
  at[3] = uint8_t(value);
  return at + 4;
}

uint32_t roomLeft(const MsgContext *ctx) { return uint32_t(ctx->write.buffer->end - ctx->write.pointer); }

void recomputeMarkLimit(MsgContext *ctx, uint32_t length) {
  ctx->markLimit = nullptr;
  if (ctx->marks == nullptr || ctx->write.buffer == nullptr) return;
  uint32_t distance = ctx->marks->offset - length;  // unsigned on purpose: a passed mark is far away
  if (distance <= roomLeft(ctx)) ctx->markLimit = ctx->write.pointer + distance;
}

bool addMark(MsgContext *ctx, uint32_t offset, MsgMarkAction action, void *data) {
  MsgMark *mark = new (std::nothrow) MsgMark{offset, action, data, nullptr};
  if (mark == nullptr) return false;
  MsgMark **link = &ctx->marks;
  while (*link != nullptr && (*link)->offset <= offset) link = &(*link)->next;
  mark->next = *link;
  *link = mark;
  recomputeMarkLimit(ctx, msgLength(ctx));
  return true;
}

bool takeBuffer(MsgContext *ctx, void *unused);

bool addEndOfBufferMark(MsgContext *ctx) {
  return addMark(ctx, msgLength(ctx) + roomLeft(ctx), takeBuffer, nullptr);
}

// The action of the end-of-buffer mark, and the first put's buffer.
bool takeBuffer(MsgContext *ctx, void *) {
  uint8_t *data = nullptr;
  if (!msgBufferGet(&data)) return false;
  MsgBuffer *buffer = new (std::nothrow)
      MsgBuffer{data, data + kMsgBufferSize, nullptr, nullptr, ctx->last};
  if (buffer == nullptr) {
    msgBufferPut(data);
    return false;
  }
  ctx->baseOffset = msgLength(ctx);
  if (ctx->last != nullptr) ctx->last->next = buffer;
  bool messageHasNoByteYet = ctx->commit.buffer == nullptr ||
                             (ctx->commit.buffer == ctx->last && ctx->commit.pointer == ctx->last->end);
  ctx->last = buffer;
  if (messageHasNoByteYet) ctx->commit = {buffer, buffer->start};
  ctx->write = {buffer, buffer->start};
  return addEndOfBufferMark(ctx);
}

bool fireDueMarks(MsgContext *ctx) {
  uint32_t due = ctx->marks->offset;
  bool ok = true;
  do {
    MsgMark *mark = ctx->marks;
    ctx->marks = mark->next;
    recomputeMarkLimit(ctx, due);
    ok = mark->action(ctx, mark->data) && ok;
    delete mark;
  } while (ok && ctx->markLimit == ctx->write.pointer);
  return ok;
}

// Makes room for the next word: a write buffer, a mark limit, and the buffer
// switch when the write pointer sits on the limit.
bool preamble(MsgContext *ctx) {
  if (ctx->write.buffer == nullptr && !takeBuffer(ctx, nullptr)) return false;
  if (ctx->markLimit == nullptr && !addEndOfBufferMark(ctx)) return false;
  if (ctx->markLimit == ctx->write.pointer) return fireDueMarks(ctx);
  return true;
}

bool fits(const MsgContext *ctx, uint64_t bytes) {
  return uint64_t(msgLength(ctx)) + bytes <= kMsgMaxLength;
}

}  // namespace

bool msgBufferGet(uint8_t **bufferOut) {
  MsgBufferPool &pool = smnTransportState().pool;
  if (pool.count > 0) {
    *bufferOut = pool.cached[--pool.count];
    return true;
  }
  *bufferOut = new (std::nothrow) uint8_t[kMsgBufferSize];
  return *bufferOut != nullptr;
}

void msgBufferPut(uint8_t *buffer) {
  MsgBufferPool &pool = smnTransportState().pool;
  if (pool.count == kMsgPoolMax) delete[] pool.cached[--pool.count];
  pool.cached[pool.count++] = buffer;
}

int msgPoolCachedCount() { return smnTransportState().pool.count; }

void msgPoolDrain() {
  MsgBufferPool &pool = smnTransportState().pool;
  while (pool.count > 0) delete[] pool.cached[--pool.count];
}

void msgFreeBuffer(MsgBuffer *buffer) {
  while (MsgCompletion *done = buffer->completions) {
    buffer->completions = done->next;
    delete done;
  }
  msgBufferPut(buffer->start);
  delete buffer;
}

uint32_t msgLength(const MsgContext *ctx) {
  if (ctx->commit.buffer == nullptr) return 0;
  const uint8_t *from = ctx->write.buffer == ctx->commit.buffer ? ctx->commit.pointer
                                                                : ctx->write.buffer->start;
  return ctx->baseOffset + uint32_t(ctx->write.pointer - from);
}

void msgDropMarks(MsgContext *ctx) {
  while (MsgMark *mark = ctx->marks) {
    ctx->marks = mark->next;
    delete mark;
  }
  ctx->markLimit = nullptr;
}

bool msgOpen(MsgContext **ctxOut, int *errOut, int sock) {
  MsgContext *ctx = new (std::nothrow) MsgContext{};
  if (ctx == nullptr) {
    *ctxOut = nullptr;
    *errOut = ENOMEM;
    return false;
  }
  ctx->socket = sock;
  MsgContextList &list = smnTransportState().contexts;
  ctx->next = list.head;
  list.head = ctx;
  *errOut = 0;
  *ctxOut = ctx;
  return true;
}

bool msgPutInt(MsgContext *ctx, uint32_t value) {
  if (!fits(ctx, 4) || !preamble(ctx)) return false;
  ctx->write.pointer = wordAt(ctx->write.pointer, value);
  return true;
}

bool msgPutString(MsgContext *ctx, const char *bytes, uint32_t length) {
  uint32_t pad = (4 - length % 4) % 4;
  if (bytes == nullptr && length > 0) return false;
  if (!fits(ctx, 4 + uint64_t(length) + pad) || !preamble(ctx)) return false;
  ctx->write.pointer = wordAt(ctx->write.pointer, length);
  const uint8_t *from = reinterpret_cast<const uint8_t *>(bytes);
  uint32_t left = length;
  while (left > 0) {
    if (ctx->markLimit == nullptr && !addEndOfBufferMark(ctx)) return false;
    uint32_t room = uint32_t(ctx->markLimit - ctx->write.pointer);
    if (room == 0) {
      if (!fireDueMarks(ctx)) return false;
      continue;
    }
    uint32_t part = left < room ? left : room;
    memcpy(ctx->write.pointer, from, part);
    ctx->write.pointer += part;
    from += part;
    left -= part;
  }
  // Buffer ends lie on word boundaries and the bytes ended off one, so the
  // padding stays inside this buffer.
  memset(ctx->write.pointer, 0, pad);
  ctx->write.pointer += pad;
  return true;
}

bool msgPutPad(MsgContext *ctx) { return msgPutInt(ctx, 0) && msgPutInt(ctx, 0); }

bool msgHdrUpdate(MsgContext *ctx, uint16_t type) {
  uint32_t length = msgLength(ctx);
  if (length < 8) return false;
  uint8_t *second = wordAt(ctx->commit.pointer, type);
  if (second == ctx->commit.buffer->end) second = ctx->commit.buffer->next->start;
  wordAt(second, length - 8);
  return true;
}

void msgRelease(MsgContext *ctx) {
  MsgContext **link = &smnTransportState().contexts.head;
  while (*link != nullptr && *link != ctx) link = &(*link)->next;
  if (*link != nullptr) *link = ctx->next;
  ctx->socket = -1;
  msgDropMarks(ctx);
  while (MsgBuffer *buffer = ctx->last) {
    ctx->last = buffer->previous;
    msgFreeBuffer(buffer);
  }
  msgCancelRetry(ctx);
  delete ctx;
}
