#pragma once
// A buffered reader over a byte stream, in the manner of a 4096-byte bufio
// reader: small reads are served from the buffer, large ones go straight
// to the stream when the buffer is empty. A head longer than the buffer
// makes it grow (fill() appends) so a parser can see the head whole; with a
// memory budget the growth is taken from it, and refused growth fails the
// fill with errc::limit_exceeded.
#include <cstddef>
#include <memory>
#include <string_view>

#include "p2p/memory_budget.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"

namespace peerexit::client {

class BufferedReader {
 public:
  explicit BufferedReader(ByteStream& stream, std::size_t size = 4096,
                          std::shared_ptr<p2p::MemoryBudget> budget = nullptr);
  ~BufferedReader();
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  std::string_view buffered() const { return {buf_.get() + r_, w_ - r_}; }
  void consume(std::size_t n);

  // One read from the stream, appended to what is buffered. Fails with the
  // stream's error (errc::eof at its end) and leaves the buffer as it was.
  awaitable<void> fill(error_code& ec);

  // n > 0 with ec clear, or 0 with ec set.
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec);

  ByteStream& stream() { return stream_; }

 private:
  ByteStream& stream_;
  // Room for what a read brings: never zero-filled, as only bytes a read
  // wrote are ever looked at.
  void reallocate(std::size_t cap);

  std::size_t size_;
  std::unique_ptr<char[]> buf_;
  std::size_t cap_;
  std::size_t r_ = 0;
  std::size_t w_ = 0;
  std::shared_ptr<p2p::MemoryBudget> budget_;
  std::size_t taken_ = 0;  // of budget_: the buffer beyond size_
};

}  // namespace peerexit::client
