// SPDX-License-Identifier: MIT
// The calls behind nsclient.h's C interface, over the C++ records of
// nsclientpp.h (whose inline calls go through the C interface in turn).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nsclientpp.h"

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
