#pragma once
// Fault injection in the manner of Beast's test streams: a count of
// operations that fails the n-th one, and a stream that cuts every read and
// every write into pieces of a chosen size. A test runs its operation once
// for each n until it succeeds (every failure must come back as an error
// value, with nothing left hanging) and once for each piece size (every
// size must give what reading it all at once gives).
#include <cstddef>
#include <limits>
#include <memory>

#include "util/byte_stream.hpp"
#include "util/errors.hpp"

namespace peerexit::testing {

inline constexpr std::size_t kNever = std::numeric_limits<std::size_t>::max();

// Operations are numbered from 0 across every stream that shares the
// count; the n-th fails with `ec`, and so does every later one.
class FailCount {
 public:
  explicit FailCount(std::size_t n = kNever, error_code ec = make_error_code(errc::reset)) : n_(n), ec_(ec) {}

  // One more operation: true (and `ec` set) when it fails.
  bool fail(error_code& ec);
  // Operations that went through.
  std::size_t passed() const { return passed_; }
  bool tripped() const { return tripped_; }
  const error_code& code() const { return ec_; }

 private:
  std::size_t n_;
  error_code ec_;
  std::size_t passed_ = 0;
  bool tripped_ = false;
};

// Reads of at most `read_size` bytes, writes as pieces of at most
// `write_size` bytes, each read and each piece one operation of `count`.
// A failed operation leaves the inner stream untouched: what was written
// before it stays written.
class FaultStream final : public ByteStream {
 public:
  struct Options {
    std::size_t read_size = kNever;
    std::size_t write_size = kNever;
    // readable() says 0, as a stream that cannot tell does; otherwise it
    // is the inner stream's.
    bool hide_readable = false;
  };
  FaultStream(std::unique_ptr<ByteStream> inner, FailCount& count, Options opts);

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override;
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override;
  std::size_t readable() const override { return opts_.hide_readable ? 0 : inner_->readable(); }
  void close() override { inner_->close(); }
  void set_read_deadline(SteadyClock::time_point when) override { inner_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  ByteStream& inner() { return *inner_; }
  // Bytes that reached the inner stream.
  std::size_t written() const { return written_; }

 private:
  std::unique_ptr<ByteStream> inner_;
  FailCount& count_;
  Options opts_;
  std::size_t written_ = 0;
};

}  // namespace peerexit::testing
