#pragma once
// A bidirectional byte stream: a libp2p stream (yamux or QUIC) or a TCP
// connection to a target. Handlers and the tunnel are written against this,
// so they do not care which transport is underneath.
//
// All calls happen on the stream's executor (the one network thread).
#include <chrono>
#include <cstddef>
#include <span>

#include "util/asio.hpp"

namespace peerexit {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads up to buf.size() bytes. Returns n > 0 with ec clear, or 0 with ec
  // set: errc::eof at the clean end of the peer's data, errc::timeout when
  // the read deadline passed, errc::reset / errc::closed otherwise.
  virtual awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) = 0;

  // Bytes a read_some would return now without waiting (0 when unknown:
  // a stream that cannot tell says 0). A hint for batching replies, never a
  // promise about the next read's result.
  virtual std::size_t readable() const { return 0; }

  // Writes every byte of buf or fails with ec set.
  virtual awaitable<void> write_all(asio::const_buffer buf, error_code& ec) = 0;

  // Writes the pieces in order, as one write_all of them joined would (a
  // muxer's frames around payloads it did not copy). The plain stream
  // joins them first.
  virtual awaitable<void> write_gather(std::span<const asio::const_buffer> pieces, error_code& ec);

  // Ends the stream in both directions: our side sends its end of data, and
  // further reads fail. Never blocks; pending operations end with an error.
  virtual void close() = 0;

  // Ends the stream the orderly way its protocol has (TLS: close_notify),
  // then closes it, waiting at most `limit` for the peer. Only when nothing
  // else reads or writes any more. The plain stream just closes.
  virtual awaitable<void> close_gracefully(SteadyClock::duration limit);

  // Pending and later reads fail with errc::timeout once `when` has passed.
  // time_point::max() removes the deadline.
  virtual void set_read_deadline(SteadyClock::time_point when) = 0;

  virtual asio::any_io_executor get_executor() = 0;
};

}  // namespace peerexit
