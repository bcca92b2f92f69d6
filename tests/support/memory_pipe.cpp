#include "support/memory_pipe.hpp"

#include <algorithm>
#include <deque>
#include <limits>

#include "util/errors.hpp"

namespace peerexit {

// One direction of the pipe: bytes from end `side` to end `1 - side`.
namespace {
struct Direction {
  explicit Direction(asio::any_io_executor ex)
      : reader_wake(ex, SteadyClock::time_point::max()), writer_wake(ex, SteadyClock::time_point::max()) {}
  std::deque<char> bytes;
  bool writer_done = false;  // the writing end closed: EOF after the bytes
  // Timers used as events: waiters sleep on them, cancel() wakes them.
  asio::steady_timer reader_wake;
  asio::steady_timer writer_wake;
};
}  // namespace

struct MemoryPipeEnd::Shared {
  Shared(asio::any_io_executor ex, std::size_t cap) : executor(ex), capacity(cap), dir{Direction(ex), Direction(ex)} {}
  asio::any_io_executor executor;
  std::size_t capacity;
  Direction dir[2];  // dir[s]: written by end s, read by end 1-s
  bool closed[2] = {false, false};  // end s was closed locally
  bool broken = false;              // a fault broke the connection
  error_code fault_ec[2];
  std::size_t ops_left[2] = {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()};
  SteadyClock::time_point deadline[2] = {SteadyClock::time_point::max(), SteadyClock::time_point::max()};

  void wake_all() {
    for (auto& d : dir) {
      d.reader_wake.cancel();
      d.writer_wake.cancel();
    }
  }
};

MemoryPipeEnd::MemoryPipeEnd(std::shared_ptr<Shared> shared, int side) : shared_(std::move(shared)), side_(side) {}

MemoryPipeEnd::~MemoryPipeEnd() { close(); }

bool MemoryPipeEnd::take_fault(error_code& ec) {
  auto& s = *shared_;
  if (s.fault_ec[side_] && s.ops_left[side_] == 0) {
    ec = s.fault_ec[side_];
    if (!s.broken) {
      s.broken = true;
      s.wake_all();
    }
    return true;
  }
  if (s.ops_left[side_] != std::numeric_limits<std::size_t>::max()) --s.ops_left[side_];
  return false;
}

awaitable<std::size_t> MemoryPipeEnd::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  // Keep the shared state alive on our own: the end may be destroyed while
  // this read sleeps, and then only the shared state may be touched.
  auto st = shared_;
  const int side = side_;
  if (take_fault(ec)) co_return 0;
  Direction& d = st->dir[1 - side];
  for (;;) {
    if (st->closed[side]) {
      ec = errc::closed;
      co_return 0;
    }
    if (buf.size() == 0) co_return 0;
    // Bytes that arrived before a break are still delivered, so a test can
    // make a connection fail right after a given frame.
    if (!d.bytes.empty()) {
      std::size_t n = std::min(buf.size(), d.bytes.size());
      auto* out = static_cast<char*>(buf.data());
      std::copy_n(d.bytes.begin(), n, out);
      d.bytes.erase(d.bytes.begin(), d.bytes.begin() + static_cast<std::ptrdiff_t>(n));
      d.writer_wake.cancel();
      co_return n;
    }
    if (st->broken) {
      ec = st->fault_ec[side] ? st->fault_ec[side] : make_error_code(errc::reset);
      co_return 0;
    }
    if (d.writer_done) {
      ec = errc::eof;
      co_return 0;
    }
    if (SteadyClock::now() >= st->deadline[side]) {
      ec = errc::timeout;
      co_return 0;
    }
    // The timer expires at the deadline; writers, close and a new deadline
    // cancel it. Either way the loop looks again.
    d.reader_wake.expires_at(st->deadline[side]);
    error_code wait_ec;
    co_await d.reader_wake.async_wait(asio::redirect_error(use_awaitable, wait_ec));
  }
}

awaitable<void> MemoryPipeEnd::write_all(asio::const_buffer buf, error_code& ec) {
  ec = {};
  auto st = shared_;
  const int side = side_;
  if (take_fault(ec)) co_return;
  Direction& d = st->dir[side];
  auto* p = static_cast<const char*>(buf.data());
  std::size_t left = buf.size();
  while (left > 0) {
    if (st->closed[side] || d.writer_done) {
      ec = errc::closed;
      co_return;
    }
    if (st->broken || st->closed[1 - side]) {
      // Nobody will read these bytes any more.
      ec = st->fault_ec[side] ? st->fault_ec[side] : make_error_code(errc::reset);
      co_return;
    }
    if (d.bytes.size() < st->capacity) {
      std::size_t n = std::min(left, st->capacity - d.bytes.size());
      d.bytes.insert(d.bytes.end(), p, p + n);
      p += n;
      left -= n;
      d.reader_wake.cancel();
      continue;
    }
    d.writer_wake.expires_at(SteadyClock::time_point::max());
    error_code wait_ec;
    co_await d.writer_wake.async_wait(asio::redirect_error(use_awaitable, wait_ec));
  }
}

void MemoryPipeEnd::close() {
  auto& s = *shared_;
  if (s.closed[side_]) return;
  s.closed[side_] = true;
  s.dir[side_].writer_done = true;
  // What the peer sent us will never be read.
  s.dir[1 - side_].bytes.clear();
  s.wake_all();
}

void MemoryPipeEnd::close_write() {
  auto& d = shared_->dir[side_];
  d.writer_done = true;
  d.reader_wake.cancel();
  d.writer_wake.cancel();
}

void MemoryPipeEnd::set_read_deadline(SteadyClock::time_point when) {
  shared_->deadline[side_] = when;
  shared_->dir[1 - side_].reader_wake.cancel();
}

asio::any_io_executor MemoryPipeEnd::get_executor() { return shared_->executor; }

void MemoryPipeEnd::fail_after(std::size_t ops, error_code ec) {
  shared_->ops_left[side_] = ops;
  shared_->fault_ec[side_] = ec ? ec : make_error_code(errc::reset);
}

std::size_t MemoryPipeEnd::readable() const {
  return shared_->closed[side_] ? 0 : shared_->dir[1 - side_].bytes.size();
}

std::size_t MemoryPipeEnd::buffered() const { return shared_->dir[side_].bytes.size(); }

std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>> make_memory_pipe(asio::any_io_executor ex,
                                                                                     std::size_t capacity) {
  auto shared = std::make_shared<MemoryPipeEnd::Shared>(ex, std::max<std::size_t>(capacity, 1));
  return {std::make_unique<MemoryPipeEnd>(shared, 0), std::make_unique<MemoryPipeEnd>(shared, 1)};
}

}  // namespace peerexit
