// SPDX-License-Identifier: MIT
// Reading one request: size limits, assembly from pieces, peers that close
// early, and the dispatcher's failure lines.
#include <fcntl.h>

#include <vector>

#include "support.h"

namespace {

using wire::Body;

// Eight bytes, the type and then the body length, with no body behind them; the length may
// therefore announce bytes that are never sent.
std::string header(uint16_t type, uint32_t length) { return Body().i(type).i(length).bytes; }

TEST(ReadBuffer, LimitsPiecesAndEarlyClose) {
  const std::string full = header(25, 4088) + std::string(4088, 'x');
  const std::string request = wire::request(25, Body().s("abcde").s("fg").i(7));
  struct Case {
    const char *name;
    int sockType;
    std::vector<std::string> pieces;
    bool closeAfter;
    int expect;
    std::string held;  // what the buffer must start with on success
  } cases[] = {
      {"largest body is read", SOCK_STREAM, {full}, false, 1, full},
      {"one byte more is refused", SOCK_STREAM, {header(25, 4089)}, false, 0, ""},
      {"length near the int limit is refused", SOCK_STREAM, {header(25, 0x7ffffff9)}, false, 0, ""},
      {"negative length is complete with the header",
       SOCK_STREAM,
       {header(3, 0xfffffffb)},
       false,
       1,
       header(3, 0xfffffffb)},
      {"pieces are assembled",
       SOCK_SEQPACKET,
       {request.substr(0, 3), request.substr(3, 2), request.substr(5, 4), request.substr(9, 6),
        request.substr(15)},
       false,
       1,
       request},
      {"three bytes then close fail at once", SOCK_STREAM, {"abc"}, true, 0, ""},
      {"half a body then close fails at once", SOCK_STREAM, {request.substr(0, 12)}, true, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    SocketPair pair(c.sockType);
    for (const std::string &piece : c.pieces) ASSERT_TRUE(wire::sendAll(pair.peer, piece));
    if (c.closeAfter) pair.closePeer();
    std::vector<char> buffer(NSP_MAX_REQUEST, 0);
    EXPECT_EQ(readBuffer(pair.sock, buffer.data()), c.expect);
    if (c.expect == 1) {
      EXPECT_EQ(std::string(buffer.data(), c.held.size()), c.held);
    } else {
      EXPECT_TRUE(log.has("#readBuffer# BAD read (sock:" + std::to_string(pair.sock)));
      EXPECT_FALSE(log.has("within 10 secs"));
    }
  }
}

TEST(ReadBuffer, RefusalFollowsTheHeaderLine) {
  LogCapture log;
  SocketPair pair;
  ASSERT_TRUE(wire::sendAll(pair.peer, header(25, 4089)));
  std::vector<char> buffer(NSP_MAX_REQUEST, 0);
  EXPECT_EQ(readBuffer(pair.sock, buffer.data()), 0);
  std::string text = log.text();
  size_t headerLine = text.find("      #readBuffer# (msgType:25) (tlen:8) (numExpected:4089)\n");
  ASSERT_NE(headerLine, std::string::npos);
  EXPECT_NE(text.find("#readBuffer# BAD read", headerLine), std::string::npos);
}

TEST(Dispatch, FailedReadRunsNoHandler) {
  LogCapture log;
  SocketPair pair;
  ASSERT_TRUE(wire::sendAll(pair.peer, "abc"));
  pair.closePeer();
  smnDispatch(pair.sock);
  const std::string sock = std::to_string(pair.sock);
  EXPECT_TRUE(log.has("#smnDispatch#ENTER (sock:" + sock + ")\n"));
  EXPECT_TRUE(log.has("   #smnError# ssman: bad read\n \n"));
  EXPECT_TRUE(log.has("#smnDispatch# BAD read (sock:" + sock + ")"));
  EXPECT_FALSE(log.has("EXIT"));
}

TEST(Dispatch, UnknownCodeIsTracedAndIgnored) {
  LogCapture log;
  SocketPair pair;
  ASSERT_TRUE(wire::sendAll(pair.peer, header(5, 0)));
  smnDispatch(pair.sock);
  const std::string sock = std::to_string(pair.sock);
  EXPECT_EQ(log.text(), "#smnDispatch#ENTER (sock:" + sock +
                            ")\n      #readBuffer# (msgType:5) (tlen:8) (numExpected:0)\n"
                            "      #readBuffer# (numExpected:0)\n   #smnDispatch# 5\n"
                            "#smnDispatch#EXIT (sock:" +
                            sock + ")\n");
  EXPECT_EQ(replyOf(pair).bytes, "");
}

// The body is decoded from the whole zero-filled buffer: fields the client
// left out read as empty and 0, whatever the request before held.
TEST(Dispatch, FieldsBeyondTheBodyDecodeAsEmptyAndZero) {
  smnResetRegistry();
  LogCapture log;
  const Body full = Body().s("x").s("x").s("x").s("x").s("x").i(1).i(2).i(3);
  for (const Body &body : {full, Body().s("a").s("b")}) {
    SocketPair pair;
    ASSERT_TRUE(wire::sendAll(pair.peer, wire::request(25, body)));
    smnDispatch(pair.sock);
  }
  ASSERT_EQ(smnState().tuples.size(), 2u);
  const Tuple *t = smnState().tuples.records().front().get();
  EXPECT_EQ(std::string(t->ssn) + "|" + t->tln.c_str() + "|" + t->svn.c_str() + "|" + t->svv.c_str() + "|" +
                t->svh.c_str(),
            "a|b|||");
  EXPECT_EQ(t->port + t->pid + t->protocol, 0);
  smnResetRegistry();
}

int64_t stampClock() { return 5000; }

TEST(HandleConnection, StampsEveryAcceptedConnection) {
  LogCapture log;
  smnSetClock(stampClock);
  wire::Listener listener;
  ASSERT_EQ(fcntl(listener.sock, F_SETFL, O_NONBLOCK), 0);  // nobody waiting: accept fails

  smnState().lastActivity = 1;
  smnHandleConnection(nullptr, &listener.sock, nullptr);
  EXPECT_EQ(smnState().lastActivity, 1);
  EXPECT_TRUE(log.has("   #smnError# \nssman: bad socket from accept\n \n"));

  // A request that fails to read counts as activity all the same, and its
  // connection is closed.
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(listener.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_TRUE(wire::sendAll(client, "abc"));
  shutdown(client, SHUT_WR);
  smnHandleConnection(nullptr, &listener.sock, nullptr);
  EXPECT_EQ(smnState().lastActivity, 5000);
  bool closed = false;
  EXPECT_EQ(wire::readUntilClosed(client, 20000, &closed), "");
  EXPECT_TRUE(closed);
  close(client);
  smnSetClock(nullptr);
  smnState().lastActivity = 0;
}

TEST(Dispatch, OnlyTheLowSixteenBitsOfTheTypeCount) {
  smnResetRegistry();
  LogCapture log;
  SocketPair pair;
  Body body;
  body.s("s").s("t").s("v").s("1").s("h").i(65536 + 5).i(9).i(0xffffffff);
  std::string request = Body().i(0x10000 + 25).i(static_cast<uint32_t>(body.bytes.size())).bytes +
                        body.bytes;
  ASSERT_TRUE(wire::sendAll(pair.peer, request));
  smnDispatch(pair.sock);
  ASSERT_EQ(smnState().tuples.size(), 1u);
  const Tuple *t = smnState().tuples.records().front().get();
  EXPECT_EQ(t->port, 5);
  EXPECT_EQ(t->protocol, 65535);
  EXPECT_EQ(t->hostAddr, "");
  smnResetRegistry();
}

}  // namespace
