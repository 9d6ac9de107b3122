// SPDX-License-Identifier: MIT
// The greeting with its token check, then the calls: argument checking,
// dispatch and the answers.
#include "auth.h"
#include "connectionParts.h"
#include "serverState.h"

#include <algorithm>
#include <cstring>

namespace vynServer {

namespace {

// The order matters: sendFrame and flush do nothing on a dead connection, so markDead comes last.
// The explicit flush is there because sendFrame inside a Scope only puts the connection on the
// list to be flushed later, and by then it would be dead and the reason would stay unsent.
void refuse(Conn *c, const std::string &reason) {
  VynFrame f;
  f.kind = VYN_FRAME_REFUSE;
  f.name = reason;
  sendFrame(c, f);
  flush(c);
  vynTrace(1, "refused %s from %s: %s", c->tool.c_str(), c->host.c_str(), reason.c_str());
  markDead(c, "refused");
}

// Reached from greet when the service has no token, else from checkProof once the proof matched.
void welcome(Conn *c) {
  ServerState &st = vynServerState();
  do {
    // Ids stay positive: after INT32_MAX they start again at 1, and the loop passes over those
    // still in use. With 1 and 2 taken, the client after INT32_MAX gets 3.
    st.lastClientId = st.lastClientId == INT32_MAX ? 1 : st.lastClientId + 1;
  } while (st.byId.count(st.lastClientId));
  c->id = st.lastClientId;
  c->greeted = true;
  c->clientProof.clear();
  // The share names its owner by id, so it is set up only once c->id is known.
  c->symbols.share.left = vynLimits().maxPeerSymbolBytes;
  c->symbols.share.owner = c->id;
  st.byId[c->id] = c;
  greeted(c);
  VynFrame w;
  w.kind = VYN_FRAME_WELCOME;
  w.number = c->id;
  w.name = c->svc->tool + "/" + c->svc->service + "/" + c->svc->version;
  sendFrame(c, w);
  vynTrace(1, "%s connected", describe(c).c_str());
  // Called last, when the id is in byId and the welcome is queued: a vynApply to this client from
  // within the call-back finds it, and its frame follows the welcome.
  if (c->svc->clientState) c->svc->clientState(c->id, VYN_CLIENT_CONNECTED);
}

// With a token the service proves it knows it and asks the client for its
// proof; neither end sends the token itself.
void challenge(Conn *c, const std::string &field) {
  // `field` is the token field of the greeting. It must hold the client's challenge, from which
  // the client's nonce is taken.
  std::string clientNonce, serverNonce;
  if (field.empty()) {
    refuse(c, "this service requires an access token");
    return;
  }
  if (!vynAuthParseChallenge(field, &clientNonce)) {
    refuse(c, "the greeting must carry a challenge, not the access token");
    return;
  }
  const std::string &token = c->svc->token;
  std::string endpoint = vynAuthEndpoint(c->fd, true);
  VynFrame f;
  f.kind = VYN_FRAME_CHALLENGE;
  if (vynAuthNonce(&serverNonce)) {
    f.token = serverNonce;
    // Both proofs are made from the same token, nonces and endpoint and differ in the side alone.
    // The client's is worked out now and kept, so that checkProof has only to compare.
    f.proof = vynAuthProof(VynAuthSide::server, token, clientNonce, serverNonce, endpoint);
    c->clientProof = vynAuthProof(VynAuthSide::client, token, clientNonce, serverNonce, endpoint);
  }
  // Without a nonce both proofs are still empty. An empty clientProof must not go on from here:
  // handleFrame reads it as "no challenge sent" and would wait for another greeting instead of the
  // proof.
  if (f.proof.empty() || c->clientProof.empty()) {
    vynReport("%s/%s: the crypto library failed to make a greeting challenge", c->svc->tool.c_str(),
              c->svc->service.c_str());
    refuse(c, "the service cannot make a challenge");
    return;
  }
  sendFrame(c, f);
}

// Tool and host are stored before the version check because refuse names them in its trace line.
// They are what the client says of itself.
void greet(Conn *c, VynFrame &f) {
  c->tool = f.tool;
  c->host = f.host;
  c->pid = f.number;
  if (f.version != VYN_PROTOCOL_VERSION) {
    char why[80];
    snprintf(why, sizeof why, "protocol version %u is not supported (this server speaks %u)", f.version,
             VYN_PROTOCOL_VERSION);
    refuse(c, why);
    return;
  }
  if (c->svc->token.empty()) welcome(c);
  else challenge(c, f.token);
}

// handleFrame calls this only while a challenge is out, so clientProof is not empty. A mismatch
// ends the connection: a client has one try for each.
void checkProof(Conn *c, const VynFrame &f) {
  if (vynAuthSameProof(c->clientProof, f.proof)) welcome(c);
  else refuse(c, "the access token does not match");
}

}  // namespace

const char *kindName(VynValue v) {
  switch (vynGetType(v)) {
    case VYN_NIL: return "nil";
    case VYN_CONS: return "a list";
    case VYN_SYMBOL: return "a symbol";
    case VYN_FLOAT: return "a float";
    case VYN_INT: return "an integer";
    case VYN_STRING: return "a string";
    default: return "a procedure";
  }
}

namespace {

// Empty when the arguments fit the procedure, else what is wrong. argv
// holds the caller's id and then the `given` arguments; `proper` tells
// whether the argument list ended in nil.
std::string checkArguments(const VynProcedure *p, const VynValue *argv, int given, bool proper) {
  // p->min and p->max count the caller's id, `given` does not, hence the + 1 here and the - 1 in
  // the messages. A procedure with min 2 and max 3 takes 1 to 2 arguments; called with none, 0 + 1
  // < 2 refuses it.
  char why[200];
  if (!proper) return "procedure '" + p->name + "': the arguments are not a proper list";
  if (given + 1 < p->min || given + 1 > p->max) {
    if (p->min == p->max)
      snprintf(why, sizeof why, "procedure '%s' takes %d argument%s, got %d", p->name.c_str(), p->min - 1,
               p->min == 2 ? "" : "s", given);
    else
      snprintf(why, sizeof why, "procedure '%s' takes %d to %d arguments, got %d", p->name.c_str(),
               p->min - 1, p->max - 1, given);
    return why;
  }
  for (int i = 1; i <= given; i++) {
    // Position 0 of the signature stands for the caller's id, so argument i has letter i. With
    // "xxl" the first argument must be an integer and the second a list; arguments past the end of
    // the signature count as 'g' and are not checked.
    char letter = static_cast<size_t>(i) < p->signature.size() ? p->signature[i] : 'g';
    VynValue v = argv[i];
    const char *want = nullptr;
    if (letter == 'x' && vynKind(v) != VYN_INT) want = "an integer";
    // Nil is the empty list, so a null value passes for 'l'.
    if (letter == 'l' && v && vynKind(v) != VYN_CONS) want = "a list";
    if (want) {
      snprintf(why, sizeof why, "procedure '%s': argument %d must be %s, got %s", p->name.c_str(), i, want,
               kindName(v));
      return why;
    }
  }
  return "";
}

// A one-way call gets no answer, so its error shows only in the trace. Otherwise callId ties the
// error to the call it answers.
void answerError(Conn *c, const VynFrame &call, bool oneway, const std::string &message) {
  vynTrace(2, "%s: %s", describe(c).c_str(), message.c_str());
  if (oneway) return;
  VynFrame e;
  e.kind = VYN_FRAME_ERROR;
  e.callId = call.callId;
  e.name = message;
  sendFrame(c, e);
}

// The procedure a call names; the last one found is tried first, as a
// client mostly calls the same few.
VynProcedure *findProcedure(VynService *svc, const std::string &name) {
  if (svc->lastProc && svc->lastProc->name == name) return svc->lastProc;
  auto it = svc->byName.find(name);
  if (it == svc->byName.end()) return nullptr;
  return svc->lastProc = it->second;
}

void runCall(Conn *c, VynFrame &f, bool oneway) {
  VynProcedure *p = findProcedure(c->svc, f.name);
  if (!p) {
    answerError(c, f, oneway, "unknown procedure '" + f.name + "'");
    return;
  }
  // One walk gathers the arguments; calls with a few, the usual case, need
  // no allocation here.
  VynValue fewArgs[8] = {};
  std::vector<VynValue> manyArgs;
  VynValue *argv = fewArgs;
  // Slot 0 is kept for the caller's id, so argc is always one more than the arguments gathered.
  int argc = 1;
  VynValue a = f.value;
  for (; vynKind(a) == VYN_CONS; a = vynCell(a)->cdr, ++argc) {
    // fewArgs holds the id and seven arguments. The eighth finds argc at 8: the array is copied
    // over once and this and later arguments are appended. Nine arguments end with argc 10 and ten
    // entries in manyArgs.
    if (argc == 8) manyArgs.assign(fewArgs, fewArgs + 8);
    if (argc >= 8) manyArgs.push_back(vynCell(a)->car);
    else fewArgs[argc] = vynCell(a)->car;
  }
  // Taken only after the walk, since push_back may move the vector's storage.
  if (argc > 8) argv = manyArgs.data();
  // The walk stops at the first value that is not a cons; anything but nil there means a dotted
  // list.
  std::string fault = checkArguments(p, argv, argc - 1, a == nullptr);
  if (!fault.empty()) {
    answerError(c, f, oneway, fault);
    return;
  }
  // The caller's id lives only as long as the call, so it needs no heap cell.
  VynInt caller(c->id);
  argv[0] = &caller;
  ServerState &st = vynServerState();
  CallFrame frame;
  frame.conn = c;
  frame.argv = argv;
  frame.argc = argc;
  frame.args = f.value;
  // The frame lives on this stack, and st.call is how vynSetRetVal, vynSetErrorReply and
  // vynTakeArgument reach it. The outer call is put back afterwards, so a call run within another
  // leaves that one's frame current again.
  CallFrame *outer = st.call;
  st.call = &frame;
  vynTrace(3, "%s calls %s", describe(c).c_str(), p->name.c_str());
  p->fn(argc, argv);
  st.call = outer;
  VynValue reply = frame.retval;
  // A reply that is one of the arguments is freed with them; any other is
  // the call's own, so its large strings can move into the queue.
  bool isArg = std::find(argv, argv + argc, reply) != argv + argc;
  // An error wins over a reply that was also set; the reply is still freed below.
  if (frame.error) {
    answerError(c, f, oneway, *frame.error);
  } else if (!oneway) {
    size_t size = 0;
    bool sent;
    if (isArg) {
      VynFrame r;
      r.kind = VYN_FRAME_REPLY;
      r.callId = f.callId;
      r.value = reply;
      sent = sendFrame(c, r, &size);
      // The frame must not free a value that belongs to the arguments.
      r.value = nullptr;
    } else {
      sent = sendReply(c, f.callId, reply, &size);
    }
    // A reply over the limit has been taken out of the queue again, so the error can answer the
    // call in its place.
    if (!sent) {
      char why[200];
      snprintf(why, sizeof why, "the reply of procedure '%s' (%zu bytes) exceeds the frame limit of %u",
               p->name.c_str(), size, vynLimits().maxFrame);
      answerError(c, f, false, why);
    }
  }
  if (!isArg) vynFree(reply);
  // A procedure may have put another value into slot 0; nothing else would free that.
  if (argv[0] != &caller) vynFree(argv[0]);
}

}  // namespace

void handleFrame(Conn *c, VynFrame &f) {
  if (!c->greeted) {
    // clientProof tells the two steps before the welcome apart: empty, a greeting is due; set, the
    // proof is. A second greeting after the challenge drops the client.
    if (c->clientProof.empty() && f.kind == VYN_FRAME_HELLO) greet(c, f);
    else if (!c->clientProof.empty() && f.kind == VYN_FRAME_PROOF) checkProof(c, f);
    else
      drop(c, "expected a %s, got frame kind %u", c->clientProof.empty() ? "greeting" : "token proof",
           f.kind);
    return;
  }
  switch (f.kind) {
    case VYN_FRAME_CALL: runCall(c, f, false); break;
    case VYN_FRAME_ONEWAY: runCall(c, f, true); break;
    default: drop(c, "unexpected frame kind %u", f.kind);
  }
}

}  // namespace vynServer

using namespace vynServer;

// min and max include the caller's id, so a procedure without arguments has 1 and 1. A null
// signature checks no argument types.
VynValue vynDefineProcedure(const char *name, VynProcFn fn, int min, int max, const char *signature) {
  const char *sig = signature ? signature : "";
  bool lettersOk = strspn(sig, "xlg") == strlen(sig);
  if (!name || !*name || !fn || min < 1 || max < min || !lettersOk) {
    vynReport("vynDefineProcedure(%s): needs a name, a function, 1 <= min <= max and the letters x, l, g",
              name ? name : "null");
    return nullptr;
  }
  return new VynProcedure(name, fn, min, max, sig);
}

// Takes over `value`: the caller must not free it afterwards.
void vynSetRetVal(VynValue value) {
  ServerState &st = vynServerState();
  if (!st.call) {
    vynReport("vynSetRetVal outside a procedure; the value is dropped");
    vynFree(value);
    return;
  }
  // A replaced reply is freed unless it is one of the arguments, which the
  // call frees itself.
  CallFrame &call = *st.call;
  bool isArg = std::find(call.argv, call.argv + call.argc, call.retval) != call.argv + call.argc;
  // Setting the same value twice must not free the reply that is still to be sent.
  if (call.retval && call.retval != value && !isArg) vynFree(call.retval);
  call.retval = value;
}

// Gives an argument to the procedure, which then owns it. Both the list cell and the argv slot are
// emptied, so freeing the arguments passes it by. Returns 0 when `value` is not itself an
// argument, for instance when it lies inside one.
int vynTakeArgument(VynValue value) {
  CallFrame *call = vynServerState().call;
  if (!call || !value) return 0;
  VynValue cell = call->args;
  // argv[1] belongs to the first cell of the list, so index and cell advance together.
  for (int i = 1; i < call->argc; ++i, cell = vynCell(cell)->cdr) {
    if (call->argv[i] != value) continue;
    vynCell(cell)->car = nullptr;
    call->argv[i] = nullptr;
    return 1;
  }
  return 0;
}

namespace vynServer {

size_t replyRoom() {
  CallFrame *call = vynServerState().call;
  if (!call || !call->conn) return SIZE_MAX;
  const Conn *c = call->conn;
  size_t unsent = unsentOf(c);
  size_t most = vynLimits().maxBacklog;
  // queued drops a client whose unsent output exceeds maxBacklog. The test keeps the unsigned
  // subtraction from wrapping round: with a limit of 64 MiB and 60 MiB unsent, 4 MiB remain.
  return unsent >= most ? 0 : most - unsent;
}

}  // namespace vynServer

int vynCollectSymbols() {
  if (vynServerState().call) return -1;
  long freed = collectSymbolsNow("asked for");
  return freed < 0 ? -1 : static_cast<int>(std::min<long>(freed, INT32_MAX));
}

void vynSetErrorReply(const char *message) {
  ServerState &st = vynServerState();
  if (!st.call) {
    vynReport("vynSetErrorReply outside a procedure: %s", message ? message : "");
    return;
  }
  // A null message still makes the call fail, with an empty text.
  st.call->error = message ? message : "";
}

// Takes over `args` on every path, failures included. A result of 0 does not mean that the client
// ran the call: queuing the frame may even drop a client that is over its backlog.
int vynApply(VynValue target, VynValue args) {
  VynFrame f;
  f.value = args;  // freed with the frame
  if (!vynProcRefp(target)) {
    char text[200];
    vynSprint(target, text, sizeof text);
    vynReport("vynApply: the target %s is not a client procedure", text);
    return -1;
  }
  auto it = vynServerState().byId.find(vynGetProcClient(target));
  if (it == vynServerState().byId.end() || it->second->dead) {
    vynReport("vynApply: client %d of procedure '%s' is gone", vynGetProcClient(target),
              vynGetProcName(target));
    return -1;
  }
  f.kind = VYN_FRAME_ONEWAY;
  f.name = vynGetProcName(target);
  size_t size = 0;
  if (!sendFrame(it->second, f, &size)) {
    vynReport(
        "vynApply: the call-back to '%s' of client %d (%zu bytes) exceeds the frame limit of %u; not sent",
        f.name.c_str(), it->second->id, size, vynLimits().maxFrame);
    return -1;
  }
  return 0;
}
