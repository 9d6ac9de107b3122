// SPDX-License-Identifier: MIT
// The event-loop load shape: connections multiplexed on a few threads, each
// thread one epoll set of non-blocking sockets, each connection with a
// batch of requests in flight and the next batch written as soon as the
// last reply of the one before is complete. The loop speaks the peer's
// protocol and the board's frames itself, so nothing is hidden in a client
// library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "compareCommon.h"

// What one connection speaks. A request is either a store (push, put) or a
// take (pop, get); replies come back in request order.
class LoopProtocol {
 public:
  virtual ~LoopProtocol() = default;
  // Appends request number `seq` of this connection.
  virtual void request(uint64_t seq, bool take, std::string *out) = 0;
  // The size of the whole reply at `data`, 0 while it is incomplete, -1
  // (with the reason) when it is not a right answer to request `seq`.
  virtual long reply(const uint8_t *data, size_t have, uint64_t seq, bool take, std::string *why) = 0;
};

struct LoopConnection {
  int fd = -1;
  std::unique_ptr<LoopProtocol> protocol;
  LoopConnection() = default;
  LoopConnection(int f, std::unique_ptr<LoopProtocol> p) : fd(f), protocol(std::move(p)) {}
  LoopConnection(LoopConnection &&o) noexcept : fd(o.fd), protocol(std::move(o.protocol)) { o.fd = -1; }
  LoopConnection &operator=(LoopConnection &&) = delete;
  ~LoopConnection();
};

// Opens one connection, greeted and ready for requests (dies on failure).
using LoopConnector = std::function<LoopConnection()>;

struct LoopShape {
  int connections = 50;  // busy ones
  int threads = 1;
  int inFlight = 1;  // requests written together; half stores, half takes
  int idle = 0;      // connected clients that send nothing (opened by the row)
};

// One round: `seconds` of the shape over fresh connections. The server's
// CPU comes from serverStat; replies still in flight at the end are read
// before the connections close, but not counted.
Sample runLoop(const LoopShape &shape, const LoopConnector &connect, double seconds,
               const std::string &serverStat);

// The peer: LPUSH of `value` and LPOP on one list.
LoopConnector redisConnector(int port, std::string key, std::string value);

// The board, in its own frames: put of `pattern`, get of `query` (encoded
// values, see boardwire). The reply of a get must be `pattern` itself.
LoopConnector boardConnector(int port, std::string pattern, std::string query);

// The board's frames, written by hand.
namespace boardwire {
std::string symbol(const std::string &name);
std::string integer(int32_t v);
std::string string(const std::string &bytes);
std::string procRef(const std::string &name);
std::string list(const std::vector<std::string> &elements);  // a proper list; nil when empty
// A whole CALL frame of `proc` with the argument list `args` (encoded).
std::string call(uint32_t id, const std::string &proc, const std::string &args);
// Connects and greets without a token; dies when the board refuses.
int connectGreeted(int port);
// Reads one whole frame (blocking); its bytes, length word included.
std::string readFrame(int fd);
}  // namespace boardwire
