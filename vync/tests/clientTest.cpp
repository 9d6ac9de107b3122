// SPDX-License-Identifier: MIT
// The client side against a peer that is not a vync server: what a call
// does when the peer stops reading.
#include "support/sockets.h"
#include "vync.h"
#include "vyncpp.h"
#include "wire.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace {

// A server that greets and then reads nothing: a call that times out half
// sent leaves the connection unusable, so the next call must not append
// to the broken frame.
TEST(VyncClient, ACallHalfSentGivesUpTheConnection) {
  zeltest::Listener loopback(1);
  ASSERT_NE(loopback.port, 0);
  int listener = loopback.sock;
  std::promise<void> done;
  std::thread server([&] {
    int s = accept(listener, nullptr, nullptr);
    VynFrame w;
    w.kind = VYN_FRAME_WELCOME;
    w.number = 1;
    std::string bytes;
    vynEncodeFrame(w, &bytes);
    send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    done.get_future().wait();
    close(s);
  });
  VyncConnectOptions o = vyn::connectOptions();
  o.connectTimeoutMs = 200;  // also the limit of a send
  VyncClient *c = nullptr;
  ASSERT_EQ(vyncConnectTo(&c, "127.0.0.1", loopback.port, &o), VYNC_OK) << vyncErrorText(nullptr);
  VynLimits saved = vyn::limits(), large = vyn::limits();
  vynGetLimits(&saved);
  large.maxFrame = 128u << 20;
  vynSetLimits(&large);
  std::string text(64u << 20, 'x');  // far more than the socket buffers hold
  VynValue big = vynNCons(vynMakeStringN(text.data(), text.size()));
  EXPECT_EQ(vyncSend(c, "note", big), VYNC_TIMEOUT);
  vynFree(big);
  vynSetLimits(&saved);
  EXPECT_EQ(vyncCall(c, "add", nullptr, 1000, nullptr), VYNC_CONN_LOST);
  vyncDisconnect(c);
  done.set_value();
  server.join();
  loopback.close();
}

}  // namespace
