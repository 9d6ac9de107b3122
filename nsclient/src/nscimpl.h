// SPDX-License-Identifier: MIT
// The calls behind nsclient.h's C interface, over the C++ records of
// nsclientpp.h (whose inline calls go through the C interface in turn).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "nsclientpp.h"

// The library's process state. Calls come from any thread: each part says
// what guards it.
struct NscState {
  std::once_flag addressChosen;  // guards address, chosen once (nscHostAddress)
  std::string address;
  std::mutex hostLock;  // guards the answer for the last name (nscIsThisHost)
  std::string lastHost;
  bool lastAnswer = false;
  std::mutex patternLock;  // the pattern compiler keeps one program for the whole process
};
NscState &nscState();  // made on first use

namespace nscimpl {

int findService(const NscEndpoint &ep, const NscQuery &query, unsigned flags, NscTuple *out);
int listServices(const NscEndpoint &ep, std::vector<NscTuple> *out);
int listNotifyRequests(const NscEndpoint &ep, std::vector<NscTuple> *out);
int exportService(const NscEndpoint &ep, const NscTuple &service);
int requestNotify(const NscEndpoint &ep, const NscTuple &interest);
int withdrawPort(const NscEndpoint &ep, const std::string &svh, uint16_t port);
int withdrawProcess(const NscEndpoint &ep, const std::string &svh, int32_t pid);
int hostName(std::string *out);
int hostAddress(std::string *out);
// ZEL_NS_HOST, or 127.0.0.1 when it is unset, empty or names this host.
std::string defaultHost();
bool isThisHost(const std::string &host);
int routeAddress(const std::string &host, std::string *out);
int serverVersion(const NscEndpoint &ep, std::string *out);
int serverStats(const NscEndpoint &ep, std::string *out);
int serverInfo(const NscEndpoint &ep, const std::string &path);
int serverDebug(const NscEndpoint &ep, int level);
int serverEcho(const NscEndpoint &ep, const std::vector<int32_t> &words, std::vector<int32_t> *out);
int stopServer(const NscEndpoint &ep);
// A listening socket on all interfaces (port 0: any free one).
int listen(uint16_t port, int *fd, uint16_t *boundPort);
int awaitNotification(int listenFd, int timeoutMs, bool skipProbes, uint32_t *word,
                      const std::string &sender);
int awaitExactWord(int listenFd, int timeoutMs, uint32_t expected, const std::string &sender);

}  // namespace nscimpl
