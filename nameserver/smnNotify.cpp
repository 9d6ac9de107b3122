// SPDX-License-Identifier: MIT
// Notifying interests and probing ports: the registry's waits on the event
// loop's deliveries.
#include <cstdint>
#include <memory>
#include <vector>

#include "nameserver.h"

namespace {

SmnDelivery deliveryTo(const Interest *interest, uint16_t word) {
  SmnDelivery d;
  d.hostAddr = interest->hostAddr.c_str();
  d.hostName = interest->svh.c_str();
  d.port = interest->port;
  d.word = word;
  return d;
}

// Outside the event loop, the wrappers below wait for what they started.
struct Waiting {
  bool done = false;
};
bool isDone(void *w) { return static_cast<Waiting *>(w)->done; }

}  // namespace

void smnNotifyThenFree(std::shared_ptr<std::vector<std::unique_ptr<Interest>>> interests,
                       uint64_t request) {
  std::vector<SmnDelivery> items;
  try {
    items.reserve(interests->size());
    for (const auto &interest : *interests) {
      smnReport("notifyInterest", nullptr, 1, "Enter( pid: %d, tuple: 0x%p )", interest->pid,
                static_cast<const void *>(interest.get()));
      items.push_back(deliveryTo(interest.get(), interest->protocol));
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    for (auto &interest : *interests) freeTuple(std::move(interest));
    smnEndRequest(request);
    return;
  }
  smnDeliver(std::move(items), [interests, request](std::vector<SmnDelivery> &done) {
    for (size_t i = 0; i < done.size(); i++) {
      if (done[i].result == NSP_REACHED)
        smnReport("notifyInterest", nullptr, 1, "Successfully sent notifyInterest");
      if ((*interests)[i]) freeTuple(std::move((*interests)[i]));
    }
    smnEndRequest(request);
  });
}

void notifyInterests(const Interest *const *interests, size_t count, int *results) {
  std::vector<SmnDelivery> items;
  try {
    for (size_t i = 0; i < count; i++) {
      smnReport("notifyInterest", nullptr, 1, "Enter( pid: %d, tuple: 0x%p )", interests[i]->pid,
                static_cast<const void *>(interests[i]));
      items.push_back(deliveryTo(interests[i], interests[i]->protocol));
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    for (size_t i = 0; results && i < count; i++) results[i] = NSP_UNREACHED;
    return;
  }
  Waiting waiting;
  smnDeliver(std::move(items), [&](std::vector<SmnDelivery> &done) {
    for (size_t i = 0; i < done.size(); i++) {
      bool sent = done[i].result == NSP_REACHED;
      if (sent) smnReport("notifyInterest", nullptr, 1, "Successfully sent notifyInterest");
      if (results) results[i] = sent ? NSP_REACHED : NSP_UNREACHED;
    }
    waiting.done = true;
  });
  smnRunUntil(isDone, &waiting);
}

int notifyInterest(const Interest *interest) {
  int result = NSP_UNREACHED;
  notifyInterests(&interest, 1, &result);
  return result;
}

int smanSendProtocol(int sock, uint16_t word) {
  MsgContext *ctx = nullptr;
  int err = 0;
  if (!msgOpen(&ctx, &err, sock)) {
    smnReport("smanSendProtocol", nullptr, 4, "open failed");
    return NSP_SEND_FAILED;
  }
  int result = NSP_SENT;
  if (!msgPutInt(ctx, word)) {
    smnReport("smanSendProtocol", nullptr, 4, "put protocol failed");
    result = NSP_SEND_FAILED;
  } else if (msgCloseSync(ctx, SMN_FLUSH_LIMIT_MS) != 0) {
    smnReport("smanSendProtocol", nullptr, 4, "closeSync failed");
    result = NSP_FLUSH_FAILED;
  }
  msgRelease(ctx);
  return result;
}

void smnCheckPorts(SmnPortCheck *checks, size_t count) {
  std::vector<SmnDelivery> probes;
  try {
    probes.resize(count);
    for (size_t i = 0; i < count; i++) {
      probes[i].hostAddr = checks[i].hostAddr ? checks[i].hostAddr : "";
      probes[i].hostName = checks[i].hostName ? checks[i].hostName : "";
    }
  } catch (const std::bad_alloc &) {
    smnError("\nssman: no more memory\n");
    // Nothing was probed, so no record is dropped for it.
    for (size_t i = 0; i < count; i++) checks[i].result = NSP_REACHED;
    return;
  }
  for (size_t i = 0; i < count; i++) probes[i].port = checks[i].port;
  Waiting waiting;
  smnCheckPortsThen(std::move(probes), [&](const std::vector<int> &results) {
    for (size_t i = 0; i < count; i++) checks[i].result = i < results.size() ? results[i] : NSP_REACHED;
    waiting.done = true;
  });
  smnRunUntil(isDone, &waiting);
}

int smnCheckPort(const char *hostAddr, const char *hostName, uint16_t port) {
  SmnPortCheck check{hostAddr, hostName, port, NSP_UNREACHED};
  smnCheckPorts(&check, 1);
  return check.result;
}
