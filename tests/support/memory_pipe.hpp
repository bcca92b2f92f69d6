#pragma once
// Two connected in-memory byte streams, the test stand-in for a TCP
// connection. Each direction has a bounded buffer so a writer waits while
// the reader lags (backpressure behaves as on a socket), close() lets the
// peer drain what was written and then read EOF, and read deadlines work.
//
// Everything runs on the one executor given; like a socket, one reader and
// one writer per end at a time.
#include <cstddef>
#include <memory>
#include <utility>

#include "util/byte_stream.hpp"

namespace peerexit {

class MemoryPipeEnd final : public ByteStream {
 public:
  struct Shared;
  MemoryPipeEnd(std::shared_ptr<Shared> shared, int side);
  ~MemoryPipeEnd() override;

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  // What the peer wrote that this end has not read yet (0 once closed).
  std::size_t readable() const override;
  void close() override;
  void set_read_deadline(SteadyClock::time_point when) override;
  asio::any_io_executor get_executor() override;

  // Half-close, as shutdown(SHUT_WR) on a socket: the peer reads EOF after
  // draining, our reads go on; our later writes fail with errc::closed.
  void close_write();

  // Fault injection: after `ops` more successful operations (read_some or
  // write_all calls) on this end, the next one fails with `ec`, as do all
  // later ones, and the pipe breaks: the peer reads what was already
  // written, then its operations fail with errc::reset. ops = 0 fails the
  // very next operation.
  void fail_after(std::size_t ops, error_code ec);

  // Bytes written by this end that the peer has not read yet.
  std::size_t buffered() const;

 private:
  bool take_fault(error_code& ec);

  std::shared_ptr<Shared> shared_;
  int side_;
};

// `capacity` bounds each direction's buffer (at least 1 byte).
std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe(
    asio::any_io_executor ex, std::size_t capacity = 64 * 1024);

}  // namespace peerexit
