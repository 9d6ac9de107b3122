// SPDX-License-Identifier: MIT
// vyncpp: C++ conveniences on top of vync's C interface, header only, so
// that nothing of C++ crosses the library's boundary.
#ifndef ZEL_VYNCPP_H
#define ZEL_VYNCPP_H

#include <memory>
#include <string>

#include "vync.h"

// The text form as a string (vynSprint into a buffer of the right size).
inline std::string vynToText(VynValue x) {
  char small[256];
  size_t need = vynSprint(x, small, sizeof small);
  if (need < sizeof small) return std::string(small, need);
  std::string text(need, '\0');
  vynSprint(x, &text[0], need + 1);
  return text;
}

namespace vyn {

struct FreeValue {
  void operator()(VynValue v) const { vynFree(v); }
};
// Owns a value and all it holds; nil is the empty handle.
using Value = std::unique_ptr<struct VynObject, FreeValue>;

struct Disconnect {
  void operator()(VyncClient *c) const { vyncDisconnect(c); }
};
// Owns a client connection.
using Client = std::unique_ptr<VyncClient, Disconnect>;

struct CloseService {
  void operator()(VynServiceHandle s) const { vynClose(s); }
};
// Owns an exported (or listening) service.
using Service = std::unique_ptr<struct VynService, CloseService>;

// The records that grow, set up by their init calls, so that one line
// declares one: VyncConnectOptions o = vyn::connectOptions();
inline VyncConnectOptions connectOptions() {
  VyncConnectOptions o;
  vyncConnectOptionsInit(&o, sizeof o);
  return o;
}
inline VynLimits limits() {  // every limit 0: vynSetLimits keeps it
  VynLimits l;
  vynLimitsInit(&l, sizeof l);
  return l;
}
inline VynParseError parseError() {
  VynParseError e;
  vynParseErrorInit(&e, sizeof e);
  return e;
}

// vyncConnect into an owning handle; the result code as vyncConnect gives it.
inline int connect(Client *out, const char *tool, const char *service, const char *versionPattern,
                   const VyncConnectOptions *options = nullptr) {
  VyncClient *c = nullptr;
  int rc = vyncConnect(&c, tool, service, versionPattern, options);
  out->reset(c);
  return rc;
}

// vyncCall with an owned reply; args stay the caller's.
inline int call(VyncClient *client, const char *procedure, VynValue args, int timeoutMs, Value *result) {
  VynValue r = nullptr;
  int rc = vyncCall(client, procedure, args, timeoutMs, &r);
  if (result) result->reset(r);
  else vynFree(r);
  return rc;
}

}  // namespace vyn

#endif  // ZEL_VYNCPP_H
