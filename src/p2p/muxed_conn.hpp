#pragma once
// A secured, multiplexed connection to one peer: yamux over TCP+TLS, or a
// QUIC connection. The host drives both through this interface.
#include <functional>
#include <memory>

#include "p2p/stream.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

class MuxedConn {
 public:
  virtual ~MuxedConn() = default;

  // Opens an outbound stream (not yet negotiated).
  virtual awaitable<Result<StreamPtr>> open_stream() = 0;

  // Called once for every stream the peer opens, on the connection's
  // executor. Set before the connection starts.
  using AcceptHandler = std::function<void(StreamPtr)>;
  virtual void set_accept_handler(AcceptHandler h) = 0;

  // Called once when the connection has ended, whoever ended it.
  using ClosedHandler = std::function<void(const Error&)>;
  virtual void set_closed_handler(ClosedHandler h) = 0;

  // Starts the connection's own tasks (reader, keep-alive, ...).
  virtual void start() = 0;

  // Ends the connection and every stream on it. Idempotent.
  virtual void close() = 0;
  virtual bool is_closed() const = 0;
  // Closed, and the last bytes (the goodbye close() sends) are out.
  virtual bool gone() const { return is_closed(); }
};

using MuxedConnPtr = std::shared_ptr<MuxedConn>;

}  // namespace peerexit::p2p
