/*
 * Each read and each write piece first asks the shared FailCount, which lets it through to the
 * inner stream or stops it with the error. The chosen sizes only cap what goes down per call.
 */
#include "support/fault_stream.hpp"

#include <algorithm>

namespace peerexit::testing {

bool FailCount::fail(error_code& ec) {
  // With n_ = 2 the first two calls pass and the third trips; passed_ then stays at 2.
  if (tripped_ || passed_ == n_) {
    tripped_ = true;
    ec = ec_;
    return true;
  }
  ++passed_;
  return false;
}

FaultStream::FaultStream(std::unique_ptr<ByteStream> inner, FailCount& count, Options opts)
    : inner_(std::move(inner)), count_(count), opts_(opts) {
  opts_.read_size = std::max<std::size_t>(opts_.read_size, 1);
  // At 0, write_all would send empty pieces forever, as left would never shrink.
  opts_.write_size = std::max<std::size_t>(opts_.write_size, 1);
}

awaitable<std::size_t> FaultStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (count_.fail(ec)) co_return 0;
  const auto piece = asio::buffer(buf.data(), std::min(buf.size(), opts_.read_size));
  const std::size_t n = co_await inner_->read_some(piece, ec);
  co_return n;
}

awaitable<void> FaultStream::write_all(asio::const_buffer buf, error_code& ec) {
  ec = {};
  const auto* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  // The body runs once even for an empty buffer, so such a write also counts as an operation.
  do {
    if (count_.fail(ec)) co_return;
    const std::size_t n = std::min(left, opts_.write_size);
    const auto piece = asio::buffer(p, n);
    co_await inner_->write_all(piece, ec);
    if (ec) co_return;
    written_ += n;
    p += n;
    left -= n;
  } while (left > 0);
}

}  // namespace peerexit::testing
