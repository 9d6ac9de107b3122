// SPDX-License-Identifier: MIT
// The listener with its accept pause, and the export and its re-check
// through the name server.
#include "libraryState.h"
#include "names.h"
#include "sender.h"
#include "server.h"
#include "serverState.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vynServer {

namespace {

constexpr uint32_t kDefaultRecheckSeconds = 5;
// The recheck runs on the event loop: a name server held by another peer
// must not hold this service's clients for long.
constexpr int kRecheckTimeoutMs = 1000;
constexpr uint32_t kAcceptPauseSeconds = 1;

void onAccept(void *data, int *, KelInputId *);

void resumeAccept(void *data, int32_t) {
  VynService *svc = static_cast<VynService *>(data);
  svc->acceptPaused = false;
  if (!svc->closed) kelAddInput(&svc->listenInput, svc->listenFd, onAccept, svc);
}

// Out of descriptors the listener would report readiness without end:
// one line, then a rest, so the loop keeps serving the clients it has.
void pauseAccept(VynService *svc, int error) {
  vynReport("%s/%s: accept failed: %s; not accepting for %u s", svc->tool.c_str(), svc->service.c_str(),
            strerror(error), kAcceptPauseSeconds);
  kelCancelInput(svc->listenInput);
  svc->acceptPaused = kelAddReservedTimeout(&svc->pauseTimer, kAcceptPauseSeconds, resumeAccept, svc) ==
                      KEL_OK;
}

void onAccept(void *data, int *, KelInputId *) {
  Scope scope;
  VynService *svc = static_cast<VynService *>(data);
  for (;;) {
    int fd = accept4(svc->listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) pauseAccept(svc, errno);
      return;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!vynAdoptConnection(svc, fd)) close(fd);
  }
}

bool indexProcedures(VynService *svc, VynValue procedures) {
  for (VynValue p = procedures; vynConsp(p); p = vynCdr(p)) {
    VynValue v = vynCar(p);
    if (vynGetType(v) != VYN_PROCEDURE) {
      vynReport("%s/%s: the procedure list holds %s", svc->tool.c_str(), svc->service.c_str(), kindName(v));
      return false;
    }
    auto *proc = static_cast<VynProcedure *>(v);
    if (!svc->byName.emplace(proc->name, proc).second) {
      vynReport("%s/%s: procedure '%s' is defined twice", svc->tool.c_str(), svc->service.c_str(),
                proc->name.c_str());
      return false;
    }
  }
  return true;
}

bool openListener(VynService *svc, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
      kelAddInput(&svc->listenInput, fd, onAccept, svc) != KEL_OK) {
    close(fd);
    return false;
  }
  svc->listenFd = fd;
  svc->port = ntohs(addr.sin_port);
  return true;
}

void stopListening(VynService *svc) {
  if (svc->closed) return;
  svc->closed = true;
  if (svc->timerArmed) kelRemoveTimeout(svc->timer);
  svc->timerArmed = false;
  if (svc->acceptPaused) kelRemoveTimeout(svc->pauseTimer);
  svc->acceptPaused = false;
  kelCancelInput(svc->listenInput);
  close(svc->listenFd);
  svc->listenFd = -1;
}

bool liveService(VynService *svc) {
  auto &list = vynServerState().services;
  return svc && std::find(list.begin(), list.end(), svc) != list.end() && !svc->released;
}

NscTuple ownTuple(const VynService *svc) {
  NscTuple t;
  t.ssn = vynDefaultSessionName();
  t.tln = svc->tool;
  t.svn = svc->service;
  t.svv = svc->version;
  t.svh = vynHostName();
  t.hostAddr = vynHostAddress();
  t.port = static_cast<uint16_t>(svc->port);
  t.pid = getpid();
  t.protocol = VYN_PROTOCOL_VERSION;
  return t;
}

bool isOwn(const VynService *svc, const NscTuple &t) {
  return t.port == svc->port && t.pid == getpid() && t.svh == vynHostName() && t.tln == svc->tool &&
         t.svn == svc->service && t.svv == svc->version;
}

// Registers the service, starting the name server when none answers.
bool exportNow(VynService *svc, std::string *error, int *status = nullptr) {
  NscEndpoint ep = vynNameServer();
  NscTuple t = ownTuple(svc);
  int rc = nscExportService(ep, t);
  if (status) *status = rc;
  if (vynNameServerDown(rc) && vynRemote(ep)) {
    *error = vynNoNameServer(ep, rc);
    return false;
  }
  if (vynNameServerDown(rc)) {
    if (!vynEnsureNameServer(error)) return false;
    rc = nscExportService(ep, t);
    if (status) *status = rc;
  }
  if (rc != NSC_OK) {
    *error = nscStatusText(rc);
    return false;
  }
  svc->exported = true;
  vynServerState().registered = true;
  return true;
}

enum class Listing { Own, Gone, Shadowed, Displaced, NoAnswer };

// Own when the newest matching export is ours, or the full list has it;
// Shadowed when a sole service finds a newer live export on its own host
// (in *other); Displaced, with a displaced handler set, when the newest
// live one is another host's (in *other). A name server that accepted but did not
// answer in time (busy with a slow peer) said nothing about the export.
Listing checkListing(VynService *svc, NscTuple *other) {
  NscEndpoint ep = vynNameServer();
  ep.timeoutMs = kRecheckTimeoutMs;
  NscQuery q{vynDefaultSessionName(), svc->tool, svc->service, vynExactVersion(svc->version)};
  NscTuple found;
  int status = nscFindService(ep, q, NSC_LOOKUP_ADDR, &found);
  if (status == NSC_TIMED_OUT || status == NSC_IO_ERROR || status == NSC_SHORT_REPLY)
    return Listing::NoAnswer;
  // A remote name server out of reach is no reason to start one here; the
  // export is looked at again once it answers.
  if (vynNameServerDown(status) && vynRemote(ep)) return Listing::NoAnswer;
  if (status != NSC_OK) return Listing::Gone;
  if (isOwn(svc, found)) return Listing::Own;
  if (vynLibraryState().displacedHandler.load() && found.svh != vynHostName()) {
    // Only a live one displaces: the port check drops a dead one, and
    // then answers the next newest. A probe still running says nothing.
    status = nscFindService(ep, q, NSC_LOOKUP_CHECK_PORT | NSC_LOOKUP_ADDR, &found);
    if (status == NSC_NOT_FOUND) return Listing::Gone;
    if (status != NSC_OK) return Listing::NoAnswer;
    if (isOwn(svc, found)) return Listing::Own;
    if (found.svh != vynHostName()) {
      *other = found;
      return Listing::Displaced;
    }
  }
  if (svc->sole && found.svh == vynHostName()) {
    // Only a live one counts: the name server drops a dead one as it probes.
    status = nscFindService(ep, q, NSC_LOOKUP_CHECK_PORT, &found);
    if (status == NSC_OK && !isOwn(svc, found) && found.svh == vynHostName()) {
      *other = found;
      return Listing::Shadowed;
    }
  }
  std::vector<NscTuple> all;
  status = nscListServices(ep, &all);
  if (status != NSC_OK) return Listing::NoAnswer;
  bool listed = std::any_of(all.begin(), all.end(), [&](const NscTuple &t) { return isOwn(svc, t); });
  return listed ? Listing::Own : Listing::Gone;
}

// ZEL_VYNC_PORT: the one port an exported service listens on, so that a
// firewall can let it through; 0 (unset) takes any free port.
int fixedPort() {
  const char *text = getenv("ZEL_VYNC_PORT");
  if (!text || !*text) return 0;
  char *end;
  long v = strtol(text, &end, 10);
  if (*end || v < 0 || v > 65535) {
    vynReport("ZEL_VYNC_PORT=%s is no port (0 to 65535); listening on any free one", text);
    return 0;
  }
  return static_cast<int>(v);
}

uint32_t recheckSeconds() {
  const char *text = getenv("ZEL_VYNC_RECHECK_SECONDS");
  long v = text ? strtol(text, nullptr, 10) : 0;
  return v > 0 && v < 86400 ? static_cast<uint32_t>(v) : kDefaultRecheckSeconds;
}

void armRecheck(VynService *svc);

// A refusal of the registry is no passing fault: the service runs on, not
// listed, and its clients cannot find it, so it is said once (and again
// when an export is made); it is tried again at each recheck, as the name
// server frees the room of dead entries.
void exportAgain(VynService *svc) {
  std::string error;
  int rc = NSC_OK;
  bool made = exportNow(svc, &error, &rc);
  bool refused = rc == NSC_REGISTRY_FULL || rc == NSC_SHARE_USED_UP;
  if (made && svc->refusalReported)
    vynReport("%s/%s exported again after a refusal", svc->tool.c_str(), svc->service.c_str());
  else if (refused && !svc->refusalReported)
    vynReport("%s/%s: export again %s; running unlisted, trying again every %u s", svc->tool.c_str(),
              svc->service.c_str(), error.c_str(), recheckSeconds());
  else if (made) vynTrace(1, "%s/%s exported again", svc->tool.c_str(), svc->service.c_str());
  else
    vynTrace(1, "%s/%s: export again failed: %s", svc->tool.c_str(), svc->service.c_str(), error.c_str());
  if (made) svc->refusalReported = false;
  else if (refused) svc->refusalReported = true;
}

void onRecheck(void *data, int32_t) {
  Scope scope;
  VynService *svc = static_cast<VynService *>(data);
  svc->timerArmed = false;
  if (svc->closed) return;
  NscTuple other;
  // Without an answer, exporting again would only register the service
  // twice once the name server gets to the queued requests.
  Listing listing = checkListing(svc, &other);
  if (listing == Listing::Displaced) {
    // Exporting again would put this service before the one the clients
    // now reach: the handler decides, and may close the service.
    VynDisplacedFn fn = vynLibraryState().displacedHandler.load();
    if (fn) fn(svc, other.svh.c_str(), other.hostAddr.c_str(), other.port);
    if (!liveService(svc) || svc->closed) return;
  }
  if (listing == Listing::Shadowed) {
    vynReport(
        "%s/%s: another live export of session %s on this host (port %u, pid %d) stands before ours; "
        "exporting again",
        svc->tool.c_str(), svc->service.c_str(), vynDefaultSessionName(), other.port, other.pid);
    // Ours goes first, so the list holds it once, at its head.
    NscEndpoint ep = vynNameServer();
    ep.timeoutMs = kRecheckTimeoutMs;
    nscWithdrawPort(ep, vynHostName(), static_cast<uint16_t>(svc->port));
  }
  if (listing == Listing::Gone || listing == Listing::Shadowed) exportAgain(svc);
  armRecheck(svc);
}

void armRecheck(VynService *svc) {
  if (kelAddReservedTimeout(&svc->timer, recheckSeconds(), onRecheck, svc) == KEL_OK)
    svc->timerArmed = true;
}

}  // namespace

}  // namespace vynServer

using namespace vynServer;

VynServiceHandle vynListenService(const char *tool, const char *service, const char *version,
                                  VynValue procedures, const VynServiceOptions *options, int port,
                                  int *portOut) {
  if (!tool || !service || !version) {
    vynReport("vynListenService: tool, service and version are needed");
    return nullptr;
  }
  auto *svc = new VynService;
  svc->tool = tool;
  svc->service = service;
  svc->version = version;
  if (options && (options->flags & VYN_OPT_CLIENT_STATE)) svc->clientState = options->clientState;
  svc->sole = options && (options->flags & VYN_OPT_SOLE);
  const char *token = getenv("ZEL_VYNC_TOKEN");
  if (token) svc->token = token;
  const char *greeting = getenv("ZEL_VYNC_GREETING_SECONDS");
  long seconds = greeting ? strtol(greeting, nullptr, 10) : 0;
  if (seconds > 0 && seconds <= 3600) svc->greetingSeconds = static_cast<uint32_t>(seconds);
  if (!indexProcedures(svc, procedures)) {
    delete svc;
    return nullptr;
  }
  if (!openListener(svc, port)) {
    if (port > 0)
      vynReport("%s/%s: cannot listen on TCP port %d: %s", tool, service, port, strerror(errno));
    else vynReport("%s/%s: cannot listen on a TCP port: %s", tool, service, strerror(errno));
    delete svc;
    return nullptr;
  }
  svc->procedures = procedures;
  vynServerState().services.push_back(svc);
  if (portOut) *portOut = svc->port;
  vynTrace(1, "%s/%s/%s listens on port %d", tool, service, version, svc->port);
  return svc;
}

VynServiceHandle vynExportService(const char *tool, const char *service, const char *version,
                                  VynValue procedures, const VynServiceOptions *options) {
  VynService *svc = vynListenService(tool, service, version, procedures, options, fixedPort(), nullptr);
  if (!svc) return nullptr;
  std::string error;
  if (!exportNow(svc, &error)) {
    vynReport("cannot export %s/%s/%s: %s", tool, service, version, error.c_str());
    svc->procedures = nullptr;  // stays the caller's
    stopListening(svc);
    svc->released = true;
    freeReleasedServices();
    return nullptr;
  }
  armRecheck(svc);
  return svc;
}

void vynSetDisplacedHandler(VynDisplacedFn fn) { vynLibraryState().displacedHandler.store(fn); }

int vynServicePort(VynServiceHandle handle) { return liveService(handle) ? handle->port : 0; }

int vynIsExported(const char *tool, const char *service, const char *version, const char *session,
                  int *portOut) {
  if (!tool || !service || !version) return 0;
  NscQuery q{session ? session : vynDefaultSessionName(), tool, service, vynExactVersion(version)};
  NscTuple found;
  if (nscFindService(vynNameServer(), q, NSC_LOOKUP_CHECK_PORT, &found) != NSC_OK || found.svv != version)
    return 0;
  if (portOut) *portOut = found.port;
  return 1;
}

void vynClose(VynServiceHandle handle) {
  if (!liveService(handle) || handle->closed) return;
  Scope scope;
  if (handle->exported) {
    int rc = nscWithdrawPort(vynNameServer(), vynHostName(), static_cast<uint16_t>(handle->port));
    if (rc != NSC_OK)
      vynTrace(1, "unexport of %s/%s: %s", handle->tool.c_str(), handle->service.c_str(),
               nscStatusText(rc));
    handle->exported = false;
  }
  stopListening(handle);
}

void vynServerExit() {
  Scope scope;
  senderDrain();  // what the I/O threads hold goes out as it would have without them
  ServerState &st = vynServerState();
  for (VynService *svc : st.services) {
    stopListening(svc);
    svc->exported = false;
    svc->released = true;
  }
  if (st.registered) {
    nscWithdrawProcess(vynNameServer(), vynHostName(), getpid());
    st.registered = false;
  }
  for (Conn *c : st.conns) {
    c->silent = true;
    markDead(c, "library exit");
  }
}
