/*
 * Unread bytes lie between r_ and w_ in one block: fill() appends at w_, and consume() advances
 * r_. When w_ reaches the end, fill() slides unread bytes to the front, or doubles the block if
 * none were consumed. Budget taken for growth is returned on shrinking or destruction.
 */
#include "client/buffered_reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "util/errors.hpp"

namespace peerexit::client {

BufferedReader::BufferedReader(ByteStream& stream, std::size_t size, std::shared_ptr<p2p::MemoryBudget> budget)
    : stream_(stream),
      size_(size),
      buf_(std::make_unique_for_overwrite<char[]>(size)),
      cap_(size),
      budget_(std::move(budget)) {}

BufferedReader::~BufferedReader() {
  if (budget_ && taken_ > 0) budget_->give_back(taken_);
}

// cap must hold the w_ - r_ unread bytes; fill() shrinks only when there are none.
void BufferedReader::reallocate(std::size_t cap) {
  auto bigger = std::make_unique_for_overwrite<char[]>(cap);
  std::memcpy(bigger.get(), buf_.get() + r_, w_ - r_);
  w_ -= r_;
  r_ = 0;
  buf_ = std::move(bigger);
  cap_ = cap;
}

void BufferedReader::consume(std::size_t n) {
  r_ += std::min(n, w_ - r_);
  // Rewinding once empty gives the next fill the whole block without a move.
  if (r_ == w_) r_ = w_ = 0;
}

awaitable<void> BufferedReader::fill(error_code& ec) {
  // Once a long head has been consumed, go back to the normal size.
  if (r_ == w_ && cap_ > size_) {
    reallocate(size_);
    if (budget_) budget_->give_back(std::exchange(taken_, 0));
  }
  if (w_ == cap_) {
    if (r_ > 0) {
      std::memmove(buf_.get(), buf_.get() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    } else {
      // From 4096, two doublings take 4096 then 8192: 12288 held for a 16384 block.
      const std::size_t more = cap_;
      if (budget_ && !budget_->take(more)) {
        ec = make_error_code(errc::limit_exceeded);
        co_return;
      }
      taken_ += budget_ ? more : 0;
      reallocate(cap_ * 2);
    }
  }
  std::size_t n = co_await stream_.read_some(asio::buffer(buf_.get() + w_, cap_ - w_), ec);
  w_ += n;
}

awaitable<std::size_t> BufferedReader::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  if (buf.size() == 0) co_return 0;
  if (r_ == w_) {
    // Bypassing a non-empty buffer would deliver newer bytes before older ones.
    if (buf.size() >= size_) co_return co_await stream_.read_some(buf, ec);
    co_await fill(ec);
    if (ec) co_return 0;
  }
  std::size_t n = std::min(buf.size(), w_ - r_);
  std::memcpy(buf.data(), buf_.get() + r_, n);
  consume(n);
  co_return n;
}

}  // namespace peerexit::client
