// SPDX-License-Identifier: MIT
// The access-token greeting: each end proves it knows the token over the
// other's nonce and neither sends the token. The proofs here are computed
// from the documented layout, apart from the library's code, so a change
// of layout shows as well as a check that lets a wrong proof through.
#include "vync.h"
#include "vyncpp.h"

#include "support/sockets.h"
#include "vyncTesting.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <poll.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kToken[] = "s3cret-token";
constexpr char kChallengePrefix[] = "hmac-sha256:";

// HMAC-SHA256(token, "vync auth v1 " side || client nonce || server nonce
// || 127.0.0.1 || port), the proof of `side` ("client" or "server").
std::string documentedProof(const char *side, const std::string &token, const std::string &clientNonce,
                            const std::string &serverNonce, uint16_t port) {
  std::string message = std::string("vync auth v1 ") + side + clientNonce + serverNonce;
  message += std::string("\x7f\0\0\x01", 4);
  message += static_cast<char>(port >> 8);
  message += static_cast<char>(port & 0xff);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
       reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &length);
  return std::string(reinterpret_cast<const char *>(mac), length);
}

// ---- raw ends of a connection ----

// A listener on loopback; with an owner, its socket is that user's (made
// under that file-system user id, which is what the kernel records).
int listenLoopback(uint16_t *port, int owner = -1) {
  int previous = owner >= 0 ? setfsuid(static_cast<uid_t>(owner)) : -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (owner >= 0) setfsuid(static_cast<uid_t>(previous));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    abort();
  *port = ntohs(a.sin_port);
  return fd;
}

int connectLoopback(uint16_t port) {
  int fd = zeltest::connectLoopback(port);
  if (fd < 0) abort();
  return fd;
}

std::string encode(const VynFrame &f) {
  std::string bytes;
  vynEncodeFrame(f, &bytes);
  return bytes;
}

void sendBytes(int fd, const std::string &bytes) {
  EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

VynFrame *hello(VynFrame *f, const std::string &tokenField) {
  f->kind = VYN_FRAME_HELLO;
  f->version = VYN_PROTOCOL_VERSION;
  f->tool = "raw";
  f->token = tokenField;
  return f;
}

// Whole frames off a blocking socket; every byte read is kept.
class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // False when the peer closed or nothing whole came within ms.
  bool next(VynFrame *f, int ms = 10000) {
    for (;;) {
      if (buffer_.size() >= 4) {
        uint32_t len = vynLoad32(reinterpret_cast<const uint8_t *>(buffer_.data()));
        if (buffer_.size() - 4 >= len) {
          std::string error;
          bool ok = vynDecodePayload(reinterpret_cast<const uint8_t *>(buffer_.data()) + 4, len, 0, f,
                                     &error);
          buffer_.erase(0, 4 + len);
          EXPECT_TRUE(ok) << error;
          return ok;
        }
      }
      if (!readSome(ms)) return false;
    }
  }
  // Reads until the peer closes (false when it is still open after ms).
  bool drain(int ms = 10000) {
    while (readSome(ms)) {
    }
    return closed_;
  }
  const std::string &all() const { return all_; }

 private:
  bool readSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (closed_ || poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(buf, static_cast<size_t>(n));
    all_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_;
  bool closed_ = false;
  std::string buffer_, all_;
};

// The kinds of the frames in a byte stream, in order.
std::vector<int> kindsOf(const std::string &bytes) {
  std::vector<int> kinds;
  for (size_t at = 0; at + 5 <= bytes.size();) {
    kinds.push_back(static_cast<uint8_t>(bytes[at + 4]));
    at += 4 + vynLoad32(reinterpret_cast<const uint8_t *>(bytes.data()) + at);
  }
  return kinds;
}

// What the service answered last before it closed or waited: "welcome",
// the reason of a refusal, or "closed".
std::string outcome(FrameReader &in) {
  VynFrame f;
  std::string last = "closed";
  while (in.next(&f)) {
    if (f.kind == VYN_FRAME_WELCOME) return "welcome";
    if (f.kind == VYN_FRAME_REFUSE) last = f.name;
  }
  return last;
}

std::atomic<int> gConnected{0};

int fnAdd(int, VynValue argv[]) {
  vynSetRetVal(vynMakeInt(vynGetInt(argv[1]) + vynGetInt(argv[2])));
  return 0;
}

void onClientState(int, int state) {
  if (state == VYN_CLIENT_CONNECTED) gConnected++;
}

// A service started with the token, on an ephemeral port.
class TokenService : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZEL_VYNC_TOKEN");
    gConnected = 0;
    setenv("ZEL_VYNC_TOKEN", kToken, 1);
    VynServiceOptions opts{24, VYN_OPT_CLIENT_STATE, 0, 0, onClientState, 0};
    VynValue procs = vynNCons(vynDefineProcedure("add", fnAdd, 3, 3, "xxx"));
    service_ = vynListenService("vynctest", "svc", "v1", procs, &opts, 0, &port_);
    unsetenv("ZEL_VYNC_TOKEN");
    ASSERT_NE(service_, nullptr);
    loop_ = std::make_unique<TestLoop>();
  }
  void TearDown() override {
    loop_->run([] { vyncExit(); });
    loop_.reset();
  }

  uint16_t port() const { return static_cast<uint16_t>(port_); }

  VynServiceHandle service_ = nullptr;
  int port_ = 0;
  std::unique_ptr<TestLoop> loop_;
};

TEST_F(TokenService, GreetingsOutOfOrderOrWithoutAChallengeAreRefused) {
  const std::string challenge = kChallengePrefix + std::string(32, 'n');
  VynFrame proof, call, h;
  proof.kind = VYN_FRAME_PROOF;
  proof.proof = std::string(32, 'p');
  call.kind = VYN_FRAME_CALL;
  call.callId = 1;
  call.name = "add";
  struct Case {
    const char *what;
    std::string bytes;
    const char *outcome;
  } cases[] = {
      {"no token", encode(*hello(&h, "")), "requires an access token"},
      {"the token in the clear", encode(*hello(&h, kToken)), "must carry a challenge"},
      {"a challenge one byte short", encode(*hello(&h, challenge.substr(0, challenge.size() - 1))),
       "must carry a challenge"},
      {"a call instead of the proof", encode(*hello(&h, challenge)) + encode(call), "closed"},
      {"a second greeting instead of the proof",
       encode(*hello(&h, challenge)) + encode(*hello(&h, challenge)), "closed"},
      {"a proof before any greeting", encode(proof), "closed"},
  };
  for (const Case &k : cases) {
    int fd = connectLoopback(port());
    sendBytes(fd, k.bytes);
    FrameReader in(fd);
    EXPECT_NE(outcome(in).find(k.outcome), std::string::npos) << k.what;
    EXPECT_TRUE(in.drain()) << k.what << ": the service closes";
    close(fd);
  }
  EXPECT_EQ(gConnected.load(), 0);
}

// The client's proof after a well-formed challenge: only the one made with
// the token, for this connection's nonces, side and port, is accepted.
TEST_F(TokenService, OnlyTheClientProofOfThisConnectionIsAccepted) {
  struct Challenged {
    std::string clientNonce, serverNonce, serverProof;
    uint16_t port;
  };
  std::string earlier;  // a proof the service accepted on an earlier connection
  struct Case {
    const char *what;
    std::function<std::string(const Challenged &)> proof;
    const char *outcome;
  } cases[] = {
      {"the documented proof",
       [&](const Challenged &c) {
         return earlier = documentedProof("client", kToken, c.clientNonce, c.serverNonce, c.port);
       },
       "welcome"},
      {"the service's own proof reflected", [](const Challenged &c) { return c.serverProof; },
       "does not match"},
      {"an earlier connection's proof replayed", [&](const Challenged &) { return earlier; },
       "does not match"},
      {"another token",
       [](const Challenged &c) {
         return documentedProof("client", "s3cret-tokeX", c.clientNonce, c.serverNonce, c.port);
       },
       "does not match"},
      {"a proof made for another port",
       [](const Challenged &c) {
         return documentedProof("client", kToken, c.clientNonce, c.serverNonce,
                                static_cast<uint16_t>(c.port + 1));
       },
       "does not match"},
      {"a proof one byte short",
       [](const Challenged &c) {
         return documentedProof("client", kToken, c.clientNonce, c.serverNonce, c.port).substr(0, 31);
       },
       "does not match"},
      {"an empty proof", [](const Challenged &) { return std::string(); }, "does not match"},
  };
  const std::string clientNonce(32, 'n');  // the same each time: only the service's nonce differs
  for (const Case &k : cases) {
    int fd = connectLoopback(port());
    VynFrame h;
    sendBytes(fd, encode(*hello(&h, kChallengePrefix + clientNonce)));
    FrameReader in(fd);
    VynFrame challenge;
    ASSERT_TRUE(in.next(&challenge)) << k.what;
    ASSERT_EQ(challenge.kind, VYN_FRAME_CHALLENGE) << k.what;
    ASSERT_EQ(challenge.token.size(), 32u) << k.what;
    Challenged c{clientNonce, challenge.token, challenge.proof, port()};
    EXPECT_EQ(challenge.proof, documentedProof("server", kToken, clientNonce, challenge.token, port()))
        << k.what;
    VynFrame proof;
    proof.kind = VYN_FRAME_PROOF;
    proof.proof = k.proof(c);
    sendBytes(fd, encode(proof));
    EXPECT_NE(outcome(in).find(k.outcome), std::string::npos) << k.what;
    close(fd);
  }
  EXPECT_EQ(gConnected.load(), 1) << "refused peers are no clients";
}

// A stand-in service on a port of its own: it answers the one client it
// gets as `act` says and keeps every byte the client sent.
enum class Act {
  welcome,       // as a service without a token
  madeUpProof,   // a challenge with random bytes for the proof
  staleProof,    // a true proof, but for another client nonce
  clientsProof,  // the client's side of the proof, reflected
  relay,         // everything to and from the real service on its port
  genuine,       // knows the token and proves it
};

class StandIn {
 public:
  StandIn(Act act, uint16_t realPort, int owner = -1) {
    int listener = listenLoopback(&port, owner);
    thread_ = std::thread([this, act, realPort, listener, owner] {
      // The accepted socket is recorded as its accepter's: this thread
      // plays the other user throughout (the file-system id is per thread).
      if (owner >= 0) setfsuid(static_cast<uid_t>(owner));
      int fd = accept(listener, nullptr, nullptr);
      close(listener);
      serve(fd, act, realPort);
      close(fd);
    });
  }
  ~StandIn() {
    if (thread_.joinable()) thread_.join();
  }
  // What the client sent, once it has closed.
  std::string received() {
    thread_.join();
    return received_;
  }
  uint16_t port = 0;

 private:
  void serve(int fd, Act act, uint16_t realPort) {
    FrameReader in(fd);
    VynFrame first;
    if (!in.next(&first)) return;
    std::string clientNonce = first.token.substr(std::min(first.token.size(), sizeof kChallengePrefix - 1));
    const std::string serverNonce(32, 's');
    VynFrame answer;
    answer.kind = VYN_FRAME_CHALLENGE;
    answer.token = serverNonce;
    switch (act) {
      case Act::welcome:
        answer.kind = VYN_FRAME_WELCOME;
        answer.number = 1;
        answer.name = "vynctest/svc/v1";
        break;
      case Act::madeUpProof: answer.proof = std::string(32, 'p'); break;
      case Act::staleProof:
        answer.proof = documentedProof("server", kToken, std::string(32, 'o'), serverNonce, port);
        break;
      case Act::clientsProof:
        answer.proof = documentedProof("client", kToken, clientNonce, serverNonce, port);
        break;
      case Act::genuine:
        answer.proof = documentedProof("server", kToken, clientNonce, serverNonce, port);
        break;
      case Act::relay: relay(fd, realPort, in.all()); break;
    }
    if (act == Act::relay) {
      received_ = in.all() + received_;
      return;
    }
    sendBytes(fd, encode(answer));
    VynFrame proof;
    if (act == Act::genuine && in.next(&proof)) {
      EXPECT_EQ(proof.proof, documentedProof("client", kToken, clientNonce, serverNonce, port));
      VynFrame w;
      w.kind = VYN_FRAME_WELCOME;
      w.number = 1;
      sendBytes(fd, encode(w));
    }
    in.drain();
    received_ = in.all();
  }

  // Passes bytes both ways until either end closes; what the client sent
  // after `sent` goes to received_.
  void relay(int fd, uint16_t realPort, const std::string &sent) {
    int up = connectLoopback(realPort);
    sendBytes(up, sent);
    pollfd p[2] = {{fd, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[65536];
    while (poll(p, 2, 10000) > 0) {
      bool fromClient = p[0].revents != 0;
      ssize_t n = recv(fromClient ? fd : up, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (fromClient) received_.append(buf, static_cast<size_t>(n));
      sendBytes(fromClient ? up : fd, std::string(buf, static_cast<size_t>(n)));
    }
    close(up);
  }

  std::thread thread_;
  std::string received_;
};

// The client refuses a service that does not prove the token before it
// sends anything but its greeting, and the token never leaves it.
TEST_F(TokenService, AStandInServiceIsRefusedBeforeAnyCallLeavesTheClient) {
  struct Case {
    const char *what;
    Act act;
    const char *token;
    int result;
    const char *error;
    std::vector<int> after;  // frame kinds the client sent after its greeting
  } cases[] = {
      {"a service without a token", Act::welcome, kToken, VYNC_REFUSED, "asks for no access token", {}},
      {"a made-up proof",
       Act::madeUpProof,
       kToken,
       VYNC_REFUSED,
       "did not prove it knows the access token",
       {}},
      {"a proof for another challenge", Act::staleProof, kToken, VYNC_REFUSED, "did not prove", {}},
      {"the client's own proof reflected", Act::clientsProof, kToken, VYNC_REFUSED, "did not prove", {}},
      {"the real service relayed from its port", Act::relay, kToken, VYNC_REFUSED, "did not prove", {}},
      {"a service that knows the token",
       Act::genuine,
       kToken,
       VYNC_OK,
       "",
       {VYN_FRAME_PROOF, VYN_FRAME_ONEWAY}},
      {"no token on either side", Act::welcome, nullptr, VYNC_OK, "", {VYN_FRAME_ONEWAY}},
  };
  for (const Case &k : cases) {
    StandIn standIn(k.act, port());
    VyncConnectOptions o = vyn::connectOptions();
    o.token = k.token;
    VyncClient *c = nullptr;
    EXPECT_EQ(vyncConnectTo(&c, "127.0.0.1", standIn.port, &o), k.result) << k.what;
    EXPECT_NE(std::string(vyncErrorText(c)).find(k.error), std::string::npos)
        << k.what << ": " << vyncErrorText(c);
    if (c) {
      VynValue args = vynNCons(vynMakeString("payroll"));
      EXPECT_EQ(vyncSend(c, "note", args), VYNC_OK) << k.what;
      vynFree(args);
      vyncDisconnect(c);
    }
    std::string sent = standIn.received();
    std::vector<int> kinds = kindsOf(sent);
    ASSERT_FALSE(kinds.empty()) << k.what;
    EXPECT_EQ(kinds[0], VYN_FRAME_HELLO) << k.what;
    EXPECT_EQ(std::vector<int>(kinds.begin() + 1, kinds.end()), k.after) << k.what;
    EXPECT_EQ(sent.find(kToken), std::string::npos) << k.what << ": the token crossed the wire";
    if (!k.token) {
      // Without a token the greeting's last field is an empty text, as ever.
      uint32_t helloLength = vynLoad32(reinterpret_cast<const uint8_t *>(sent.data()));
      EXPECT_EQ(sent.substr(helloLength, 4), std::string(4, '\0')) << k.what;
    }
  }
  EXPECT_EQ(gConnected.load(), 0) << "the relayed client never completed its greeting";
}

// Without a token nothing proves who serves a port; on this host the
// kernel tells, and another user's service gets nothing, not even the
// greeting, unless a token or ZEL_VYNC_TRUST_OTHER_USERS=1 allows it.
TEST(OtherUsersService, GetsNothingWithoutATokenOrTheSetting) {
  if (geteuid() != 0) GTEST_SKIP() << "owning a socket as another user needs root";
  const int nobody = 65534;
  struct Case {
    const char *what;
    int owner;
    Act act;
    const char *token;
    const char *trust;  // ZEL_VYNC_TRUST_OTHER_USERS; null: unset
    int result;
    bool greeted;
  } cases[] = {
      {"another user, no token", nobody, Act::welcome, nullptr, nullptr, VYNC_REFUSED, false},
      {"another user, the setting", nobody, Act::welcome, nullptr, "1", VYNC_OK, true},
      {"another user, another value", nobody, Act::welcome, nullptr, "yes", VYNC_REFUSED, false},
      {"another user who proves the token", nobody, Act::genuine, kToken, nullptr, VYNC_OK, true},
      {"this user, no token", -1, Act::welcome, nullptr, nullptr, VYNC_OK, true},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    if (k.trust) setenv("ZEL_VYNC_TRUST_OTHER_USERS", k.trust, 1);
    else unsetenv("ZEL_VYNC_TRUST_OTHER_USERS");
    StandIn standIn(k.act, 0, k.owner);
    VyncConnectOptions o = vyn::connectOptions();
    o.token = k.token;
    VyncClient *c = nullptr;
    EXPECT_EQ(vyncConnectTo(&c, "127.0.0.1", standIn.port, &o), k.result);
    if (k.result == VYNC_REFUSED) {
      EXPECT_NE(std::string(vyncErrorText(nullptr)).find("belongs to another user (uid 65534)"),
                std::string::npos)
          << vyncErrorText(nullptr);
    }
    vyncDisconnect(c);
    std::vector<int> kinds = kindsOf(standIn.received());
    EXPECT_EQ(!kinds.empty(), k.greeted);
    if (!kinds.empty()) {
      EXPECT_EQ(kinds[0], VYN_FRAME_HELLO);
    }
  }
  unsetenv("ZEL_VYNC_TRUST_OTHER_USERS");
}

}  // namespace
