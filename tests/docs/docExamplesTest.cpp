// SPDX-License-Identifier: MIT
// The worked examples of the protocol documents, replayed against the real
// servers: every ```hex block of docs/nameserver-protocol.md goes to a
// zelNameServer, those of docs/vync.md and docs/board-protocol.md to a
// zelMsgServer, in document order, and the answers must be the documented
// bytes. A document that drifts from the code fails here.
//
// Block tags: "ns" (one name-server connection: everything sent, then all
// that comes back until the server closes), "ns find" (the same, retried
// until it matches; its last 12 bytes give the port of the found service),
// "ns-word PORT" (the words the test's listener on PORT may receive, each
// on a connection of its own), "vync new" (a fresh connection to the board)
// and "vync" (more frames on the same one). In a line, ".." is one byte of
// any value, "..." (in "ns" blocks) the rest of the reply; "(closed)" and
// "(nothing...)" say the server closes with nothing (more) to send. An
// "auth" block holds named byte strings: the access-token example, whose
// proofs are recomputed and whose formula a board with a token must follow.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "support/process.h"
#include "support/sockets.h"
#include "support/tempDir.h"

namespace {

constexpr int kAny = -1;   // ".."
constexpr int kRest = -2;  // "..."
constexpr int kIoMs = 20000;

// Consecutive lines of one direction.
struct Segment {
  char dir = '>';
  std::vector<int> bytes;  // values 0-255, kAny, kRest
  bool closes = false;     // "(closed)" / "(nothing...)"
};

struct Block {
  std::string where;  // file:line, for messages
  std::vector<std::string> tag;
  std::vector<Segment> segments;
  // "auth" blocks: named byte strings, a name at the start of a line and
  // indented lines going on with it.
  std::map<std::string, std::string> fields;

  std::string sent() const {
    std::string out;
    for (const Segment &s : segments)
      if (s.dir == '>')
        for (int b : s.bytes) out.push_back(char(b));
    return out;
  }
};

std::string docPath(const std::string &name) { return std::string(ZEL_DOCS_DIR) + "/" + name; }

// The hex blocks of a document, in order; parse errors fail the test.
std::vector<Block> readBlocks(const std::string &name) {
  std::ifstream in(docPath(name));
  EXPECT_TRUE(in.good()) << "cannot read " << docPath(name);
  std::vector<Block> blocks;
  std::string line;
  int number = 0;
  Block *open = nullptr;
  std::string fieldName;
  while (std::getline(in, line)) {
    ++number;
    std::string where = name + ":" + std::to_string(number);
    if (!open) {
      if (line.rfind("```hex", 0) != 0) continue;
      blocks.emplace_back();
      open = &blocks.back();
      open->where = where;
      std::istringstream words(line.substr(6));
      for (std::string w; words >> w;) open->tag.push_back(w);
      continue;
    }
    if (line.rfind("```", 0) == 0) {
      open = nullptr;
      continue;
    }
    std::string body = line.substr(0, line.find('#'));
    if (!open->tag.empty() && open->tag[0] == "auth") {
      std::istringstream tokens(body);
      if (!body.empty() && body[0] != ' ') tokens >> fieldName;
      for (std::string t; tokens >> t;) {
        if (t.size() != 2 || t.find_first_not_of("0123456789abcdef") != std::string::npos) {
          ADD_FAILURE() << where << ": not a byte: " << t;
          continue;
        }
        open->fields[fieldName].push_back(char(std::stoi(t, nullptr, 16)));
      }
      continue;
    }
    std::istringstream tokens(body);
    std::string dir;
    if (!(tokens >> dir)) continue;
    if (dir != ">" && dir != "<") {
      ADD_FAILURE() << where << ": a line must start with > or <";
      continue;
    }
    if (open->segments.empty() || open->segments.back().dir != dir[0]) {
      open->segments.emplace_back();
      open->segments.back().dir = dir[0];
    }
    Segment &seg = open->segments.back();
    for (std::string t; tokens >> t;) {
      if (t[0] == '(') {
        seg.closes = true;
        break;
      }
      if (t == "..") {
        seg.bytes.push_back(kAny);
      } else if (t == "...") {
        seg.bytes.push_back(kRest);
      } else if (t.size() % 2 == 0 && t.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
        for (size_t i = 0; i < t.size(); i += 2)
          seg.bytes.push_back(std::stoi(t.substr(i, 2), nullptr, 16));
      } else {
        ADD_FAILURE() << where << ": not a byte: " << t;
      }
    }
  }
  EXPECT_EQ(open, nullptr) << name << ": a hex block is not closed";
  return blocks;
}

std::string hex(const std::string &bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  return out;
}

// Empty when `got` fits the pattern, else where it does not.
std::string mismatch(const std::vector<int> &want, const std::string &got) {
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i] == kRest) return "";
    if (i >= got.size()) return "the answer ends after " + std::to_string(got.size()) + " bytes";
    if (want[i] != kAny && want[i] != static_cast<unsigned char>(got[i]))
      return "byte " + std::to_string(i) + " differs";
  }
  if (got.size() > want.size())
    return std::to_string(got.size() - want.size()) + " bytes more than documented";
  return "";
}

std::vector<int> expected(const Block &b) {
  std::vector<int> out;
  for (const Segment &s : b.segments)
    if (s.dir == '<') out.insert(out.end(), s.bytes.begin(), s.bytes.end());
  return out;
}

uint32_t word(const std::string &s, size_t at) {
  return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 |
         uint32_t(uint8_t(s[at + 2])) << 8 | uint8_t(s[at + 3]);
}

// One name-server request: what came back before the server closed.
std::string exchange(const Block &b, uint16_t port = 7325) {
  int sock = zeltest::connectLoopback(port);
  EXPECT_GE(sock, 0) << b.where << ": no name server";
  if (sock < 0) return "";
  EXPECT_TRUE(zeltest::sendAll(sock, b.sent())) << b.where;
  bool closed = false;
  std::string got = zeltest::readUntilClosed(sock, kIoMs, &closed);
  close(sock);
  EXPECT_TRUE(closed) << b.where << ": the server did not close the connection";
  return got;
}

void checkExchange(const Block &b) {
  std::string got = exchange(b);
  std::string why = mismatch(expected(b), got);
  EXPECT_EQ(why, "") << b.where << ": the server answered " << hex(got);
}

// A loopback listener on a fixed port (this test runs in a private network
// namespace), as the documents' example records name them.
class FixedListener {
 public:
  explicit FixedListener(uint16_t port) {
    sock_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = bind(sock_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 && listen(sock_, 64) == 0;
  }
  ~FixedListener() { close(sock_); }
  bool ok() const { return ok_; }
  // What each connection already queued carried, in order.
  std::vector<std::string> drain() {
    std::vector<std::string> out;
    for (;;) {
      pollfd watch{sock_, POLLIN, 0};
      if (poll(&watch, 1, 0) <= 0) return out;
      int conn = accept(sock_, nullptr, nullptr);
      if (conn < 0) return out;
      out.push_back(zeltest::readUntilClosed(conn, kIoMs));
      close(conn);
    }
  }

 private:
  int sock_ = -1;
  bool ok_ = false;
};

// A board connection the vync blocks share.
class BoardLink {
 public:
  ~BoardLink() { drop(); }
  void open(uint16_t port) {
    drop();
    sock_ = zeltest::connectLoopback(port);
  }
  void drop() {
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }

  void run(const Block &b) {
    ASSERT_GE(sock_, 0) << b.where << ": no connection to the board";
    for (const Segment &s : b.segments) {
      if (s.dir == '>') {
        std::string bytes;
        for (int v : s.bytes) bytes.push_back(char(v));
        ASSERT_TRUE(zeltest::sendAll(sock_, bytes)) << b.where;
        continue;
      }
      std::string got = readExactly(s.bytes.size());
      std::string why = mismatch(s.bytes, got);
      ASSERT_EQ(why, "") << b.where << ": the board answered " << hex(got);
      if (s.closes) {
        bool closed = false;
        std::string more = zeltest::readUntilClosed(sock_, kIoMs, &closed);
        EXPECT_TRUE(closed && more.empty())
            << b.where << ": the board sent " << hex(more) << "instead of closing";
        drop();
      }
    }
  }

 private:
  std::string readExactly(size_t n) {
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
      pollfd watch{sock_, POLLIN, 0};
      if (poll(&watch, 1, kIoMs) <= 0) break;
      ssize_t r = read(sock_, chunk, std::min(sizeof chunk, n - got.size()));
      if (r <= 0) break;
      got.append(chunk, size_t(r));
    }
    return got;
  }
  int sock_ = -1;
};

class DocExamples : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    env_ = {"ZEL_TMP_DIR=" + tmp_.path(), "ZEL_SESSION=doc"};
    drop_ = {"ZEL_DEBUG_VYN", "ZEL_VYNC_TOKEN", "ZEL_VYNC_NS_PORT"};
    nameServer_.startIn(tmp_.path());
    ASSERT_TRUE(nameServer_.start({zeltest::binPath("zelNameServer"), "-noDaemonize"}, env_, drop_));
    ASSERT_TRUE(nameServer_.awaitPort(7325));
  }

  zeltest::TempDir tmp_{"zeldocs"};
  std::vector<std::string> env_, drop_;
  zeltest::Child nameServer_;
};

TEST_F(DocExamples, NameServerDocumentReplaysAgainstTheServer) {
  std::vector<Block> blocks = readBlocks("nameserver-protocol.md");
  std::map<uint16_t, std::set<std::string>> words;  // per port, the words it may get
  std::map<uint16_t, std::unique_ptr<FixedListener>> listeners;
  for (uint16_t port : {5000, 5001, 6000}) {
    listeners[port] = std::make_unique<FixedListener>(port);
    ASSERT_TRUE(listeners[port]->ok()) << "port " << port;
  }
  std::set<uint32_t> codes;
  for (const Block &b : blocks) {
    ASSERT_FALSE(b.tag.empty()) << b.where;
    if (b.tag[0] == "ns-word") {
      ASSERT_EQ(b.tag.size(), 2u) << b.where;
      uint16_t port = uint16_t(std::stoi(b.tag[1]));
      ASSERT_TRUE(listeners.count(port)) << b.where << ": the test listens on 5000, 5001 and 6000 only";
      for (const Segment &s : b.segments) {
        ASSERT_EQ(s.bytes.size() % 4, 0u) << b.where;
        for (size_t i = 0; i < s.bytes.size(); i += 4) {
          std::string w;
          for (size_t k = 0; k < 4; ++k) w.push_back(char(s.bytes[i + k]));
          words[port].insert(w);
        }
      }
      continue;
    }
    ASSERT_EQ(b.tag[0], "ns") << b.where;
    std::string sent = b.sent();
    ASSERT_GE(sent.size(), 8u) << b.where;
    EXPECT_EQ(word(sent, 4), sent.size() - 8) << b.where << ": the header's body length";
    codes.insert(word(sent, 0));
    checkExchange(b);
  }
  // One worked example per request kind.
  EXPECT_EQ(codes,
            (std::set<uint32_t>{1, 2, 3, 15, 22, 24, 25, 27, 30, 32, 34, 35, 38, 39, 40, 41, 50, 99}));
  // The last example ends the server.
  EXPECT_EQ(nameServer_.waitExit(), 0);

  // Every word a listener got is a documented one, and every documented
  // word came.
  for (auto &entry : listeners) {
    std::set<std::string> seen;
    for (const std::string &w : entry.second->drain()) {
      EXPECT_TRUE(words[entry.first].count(w)) << "port " << entry.first << " got " << hex(w);
      seen.insert(w);
    }
    EXPECT_EQ(seen, words[entry.first]) << "port " << entry.first;
  }
  // The server writes dumps into its own folder under its temporary one.
  const std::string dump = "zelNameServer_dumps_" + std::to_string(geteuid()) + "/ns-dump.txt";
  EXPECT_NE(zeltest::fileText(tmp_.at(dump)).find("STATUS  (port:7325)"), std::string::npos)
      << "the info example's dump";
}

TEST_F(DocExamples, BoardDocumentsReplayAgainstTheBoard) {
  zeltest::Child board;
  board.startIn(tmp_.path());
  ASSERT_TRUE(board.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"}, env_, drop_));

  // The vync document says how a client finds the board: its "ns find"
  // example, asked until the board has exported itself.
  std::vector<Block> vyncBlocks = readBlocks("vync.md");
  const Block *find = nullptr;
  for (const Block &b : vyncBlocks)
    if (b.tag.size() == 2 && b.tag[0] == "ns" && b.tag[1] == "find") find = &b;
  ASSERT_NE(find, nullptr) << "vync.md has no \"ns find\" example";
  std::string found;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (mismatch(expected(*find), found = exchange(*find)) != "") {
    ASSERT_TRUE(board.running()) << "the board ended";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline)
        << find->where << ": the name server answered " << hex(found);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the board is still exporting
  }
  ASSERT_GE(found.size(), 12u);
  uint16_t port = uint16_t(word(found, found.size() - 12));

  std::vector<Block> blocks = vyncBlocks;
  for (const Block &b : readBlocks("board-protocol.md")) blocks.push_back(b);
  BoardLink link;
  std::set<std::string> procedures;
  for (const Block &b : blocks) {
    ASSERT_FALSE(b.tag.empty()) << b.where;
    if (b.tag[0] == "ns" || b.tag[0] == "auth") continue;
    ASSERT_EQ(b.tag[0], "vync") << b.where;
    if (b.tag.size() > 1 && b.tag[1] == "new") link.open(port);
    // The procedure each call names (kind 4: after the call id; kind 5: at once).
    std::string sent = b.sent();
    for (size_t at = 0; at + 5 <= sent.size();) {
      uint32_t length = word(sent, at);
      uint8_t kind = uint8_t(sent[at + 4]);
      size_t name = at + 5 + (kind == 4 ? 4 : 0);
      if ((kind == 4 || kind == 5) && name + 4 <= sent.size())
        procedures.insert(sent.substr(name + 4, word(sent, name)));
      at += 4 + length;
    }
    link.run(b);
    if (HasFatalFailure()) return;
  }
  // Every procedure of the board has a worked example.
  for (const char *p : {"send",      "put",         "pput",           "dput",           "get",
                        "getAll",    "read",        "readAll",        "remove",         "removeAll",
                        "regClause", "regClauseId", "unregClause",    "reset",          "exit",
                        "dump",      "debug",       "setExitTimeout", "getExitTimeout", "replace"})
    EXPECT_TRUE(procedures.count(p)) << "no example calls " << p;
  // The last example asks the board to end.
  EXPECT_EQ(board.waitExit(), 0);
}

// ---- The access-token example ----

std::string text(const std::string &bytes) {
  std::string out;
  zeltest::putBe32(&out, uint32_t(bytes.size()));
  return out + bytes;
}

std::string frame(char kind, const std::string &fields) {
  std::string out;
  zeltest::putBe32(&out, uint32_t(1 + fields.size()));
  return out + kind + fields;
}

std::string hmacSha256(const std::string &key, const std::string &message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char *>(message.data()),
       message.size(), digest, &size);
  return std::string(reinterpret_cast<char *>(digest), size);
}

// The proof as the document defines it.
std::string proof(const char *side, const std::map<std::string, std::string> &f, const std::string &ns,
                  const std::string &endpoint) {
  return hmacSha256(f.at("token"), std::string("vync auth v1 ") + side + f.at("Nc") + ns + endpoint);
}

std::string hello(const std::string &tokenField) {
  std::string fields("\x00\x01", 2);
  fields += text("doctok") + text("doctest") + text("ws1");
  zeltest::putBe32(&fields, 4242);
  return frame(1, fields + text(tokenField));
}

// One frame's payload (kind and fields), or "" when the peer closed first.
std::string readFrame(int sock) {
  auto exactly = [sock](size_t n) {
    std::string got;
    char chunk[4096];
    while (got.size() < n) {
      pollfd watch{sock, POLLIN, 0};
      if (poll(&watch, 1, kIoMs) <= 0) break;
      ssize_t r = read(sock, chunk, std::min(sizeof chunk, n - got.size()));
      if (r <= 0) break;
      got.append(chunk, size_t(r));
    }
    return got;
  };
  std::string length = exactly(4);
  if (length.size() < 4) return "";
  return exactly(word(length, 0));
}

TEST_F(DocExamples, AccessTokenExampleHoldsAndTheBoardFollowsIt) {
  const Block *auth = nullptr;
  std::vector<Block> blocks = readBlocks("vync.md");
  for (const Block &b : blocks)
    if (!b.tag.empty() && b.tag[0] == "auth") auth = &b;
  ASSERT_NE(auth, nullptr) << "vync.md has no \"auth\" example";
  const std::map<std::string, std::string> &f = auth->fields;
  for (const char *name : {"token", "Nc", "Ns", "Ap", "Ps", "Pc"}) ASSERT_TRUE(f.count(name)) << name;
  ASSERT_EQ(f.at("Nc").size(), 32u);
  ASSERT_EQ(f.at("Ns").size(), 32u);
  ASSERT_EQ(f.at("Ap").size(), 6u);
  EXPECT_EQ(hex(proof("server", f, f.at("Ns"), f.at("Ap"))), hex(f.at("Ps")));
  EXPECT_EQ(hex(proof("client", f, f.at("Ns"), f.at("Ap"))), hex(f.at("Pc")));

  // A board that knows the token, in a session of its own.
  zeltest::Child board;
  board.startIn(tmp_.path());
  std::vector<std::string> env = {"ZEL_TMP_DIR=" + tmp_.path(), "ZEL_SESSION=doctok",
                                  "ZEL_VYNC_TOKEN=" + f.at("token")};
  ASSERT_TRUE(board.start({zeltest::binPath("zelMsgServer"), "-noDaemonize"}, env, drop_));
  std::string lookup;
  zeltest::putBe32(&lookup, 39);
  std::string body;
  for (const char *t : {"doctok", "zelMsgServer", "BB", ""}) {
    std::string s = text(t);
    s.resize((s.size() + 3) / 4 * 4, '\0');  // XDR pads texts to whole words
    body += s;
  }
  zeltest::putBe32(&lookup, uint32_t(body.size()));
  Block find;
  find.segments.push_back(Segment{});
  for (char c : lookup + body) find.segments.back().bytes.push_back(uint8_t(c));
  std::string found;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((found = exchange(find)).find("smanNotFound") != std::string::npos || found.size() < 12) {
    ASSERT_TRUE(board.running()) << "the board ended";
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the board is still exporting
  }
  uint16_t port = uint16_t(word(found, found.size() - 12));
  std::string endpoint("\x7f\x00\x00\x01", 4);
  endpoint += char(port >> 8);
  endpoint += char(port & 0xff);
  std::string challengeField = "hmac-sha256:" + f.at("Nc");
  ASSERT_EQ(text(challengeField).substr(0, 16), std::string("\x00\x00\x00\x2c", 4) + "hmac-sha256:");

  // The right proof: CHALLENGE as the formula says, then WELCOME.
  int good = zeltest::connectLoopback(port);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(zeltest::sendAll(good, hello(challengeField)));
  std::string challenge = readFrame(good);
  ASSERT_EQ(challenge.size(), 1u + 36 + 36) << hex(challenge);
  ASSERT_EQ(challenge[0], 8);
  ASSERT_EQ(word(challenge, 1), 32u);
  ASSERT_EQ(word(challenge, 37), 32u);
  std::string ns = challenge.substr(5, 32);
  EXPECT_EQ(hex(challenge.substr(41, 32)), hex(proof("server", f, ns, endpoint)));
  ASSERT_TRUE(zeltest::sendAll(good, frame(9, text(proof("client", f, ns, endpoint)))));
  std::string welcome = readFrame(good);
  ASSERT_FALSE(welcome.empty());
  EXPECT_EQ(welcome[0], 2) << hex(welcome);

  // A wrong proof, and no challenge at all: refused, then closed.
  struct Case {
    std::string field;
    bool proves;
    std::string reason;
  };
  for (const Case &c : {Case{challengeField, true, "the access token does not match"},
                        Case{"", false, "this service requires an access token"}}) {
    int sock = zeltest::connectLoopback(port);
    ASSERT_GE(sock, 0);
    ASSERT_TRUE(zeltest::sendAll(sock, hello(c.field)));
    if (c.proves) {
      ASSERT_EQ(readFrame(sock)[0], 8);
      ASSERT_TRUE(zeltest::sendAll(sock, frame(9, text(std::string(32, '\0')))));
    }
    EXPECT_EQ(hex(readFrame(sock)), hex(std::string(1, 3) + text(c.reason))) << c.reason;
    bool closed = false;
    EXPECT_EQ(zeltest::readUntilClosed(sock, kIoMs, &closed), "");
    EXPECT_TRUE(closed);
    close(sock);
  }
  close(good);  // the last client: the board, holding nothing, ends
  EXPECT_EQ(board.waitExit(), 0);
}

}  // namespace
