// SPDX-License-Identifier: MIT
// The calls behind nsclient.h's C interface, over the C++ records of
// nsclientpp.h (whose inline calls go through the C interface in turn).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nsclientpp.h"

namespace nscimpl {

int nscLookup(const NscEndpoint &ep, const NscQuery &query, unsigned flags, NscTuple *out);
int nscListTuples(const NscEndpoint &ep, std::vector<NscTuple> *out);
int nscListInterests(const NscEndpoint &ep, std::vector<NscTuple> *out);
int nscExport(const NscEndpoint &ep, const NscTuple &service);
int nscNotifyOnExport(const NscEndpoint &ep, const NscTuple &interest);
int nscUnexport(const NscEndpoint &ep, const std::string &svh, uint16_t port);
int nscServerExit(const NscEndpoint &ep, const std::string &svh, int32_t pid);
int nscLocalHostName(std::string *out);
int nscLocalHostAddress(std::string *out);
// ZEL_NS_HOST, or 127.0.0.1 when it is unset, empty or names this host.
std::string defaultHost();
bool isThisHost(const std::string &host);
int routeAddress(const std::string &host, std::string *out);
int nscVersion(const NscEndpoint &ep, std::string *out);
int nscStats(const NscEndpoint &ep, std::string *out);
int nscInfo(const NscEndpoint &ep, const std::string &path);
int nscDebug(const NscEndpoint &ep, int level);
int nscIoTest(const NscEndpoint &ep, const std::vector<int32_t> &words, std::vector<int32_t> *out);
int nscDie(const NscEndpoint &ep);
// A listening socket on all interfaces (port 0: any free one).
int listen(uint16_t port, int *fd, uint16_t *boundPort);
int awaitNotification(int listenFd, int timeoutMs, bool skipProbes, uint32_t *word,
                      const std::string &sender);
int awaitExactWord(int listenFd, int timeoutMs, uint32_t expected, const std::string &sender);

}  // namespace nscimpl
