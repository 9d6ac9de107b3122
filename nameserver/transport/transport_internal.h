// Shared inside the transport module.
#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <vector>

#include "transport.h"

void smnSetNonBlocking(int sock, bool on);  // false = blocking
void smnApplyBufferSizes(int sock, bool setRcv, int32_t rcvBuf, bool setSnd, int32_t sndBuf);

// The address a connect goes to, from the address text or else the host
// name; reports the choice, or the failure, as smnConnect does.
bool smnResolveTarget(uint16_t port, const char *hostAddr, const char *hostName, const Reporter *reporter,
                      sockaddr_in *target);

struct MsgContextList {
  MsgContext *head;
  std::vector<MsgContext *> due;  // scratch list of msgWait, kept between calls
};
MsgContextList &msgContexts();

// Returns a buffer of the chain to the pool and frees its record.
void msgFreeBuffer(MsgBuffer *buffer);
// Cancels the scheduled retry, if any.
void msgCancelRetry(MsgContext *ctx);
