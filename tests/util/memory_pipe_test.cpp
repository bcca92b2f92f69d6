/*
 * Runs small coroutines over the two ends of an in-memory pipe and checks the bytes that cross and
 * the error each side ends with. The helpers report through pointers into the test's locals, so
 * each test keeps those alive while it drives the io_context. poll() brings a task to the point
 * where it blocks, the test then changes something, and run() lets the outcome play out.
 */
#include "support/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/errors.hpp"

namespace peerexit {
namespace {

using Pipe = std::pair<std::unique_ptr<ByteStream>, std::unique_ptr<ByteStream>>;

// Takes data by value so that the bytes live in the coroutine frame while the write is suspended;
// the buffer only refers to them. The close follows a failed write too, so it may hit an end that
// is already closed.
awaitable<void> write_then_close(ByteStream* s, std::string data, error_code* out) {
  co_await s->write_all(asio::buffer(data), *out);
  s->close();
}

// Only an error, EOF included, ends the loop. Bytes are appended before ec is checked, so any that
// arrive along with the error are kept.
awaitable<void> read_to_end(ByteStream* s, std::size_t chunk, std::string* out, error_code* end) {
  std::string buf(chunk, '\0');
  for (;;) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    out->append(buf.data(), n);
    if (ec) {
      *end = ec;
      co_return;
    }
  }
}

// A writer far larger than the buffer must wait for the reader (it never
// fails or drops bytes), and the reader sees every byte, then EOF.
TEST(MemoryPipe, BackpressureKeepsEveryByteThenEof) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor(), 7);
  std::string data;
  // 31 is odd, so the pattern repeats only every 256 bytes and a lost or swapped piece shows up in
  // the comparison.
  for (int i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i * 31));
  error_code wec, rec;
  std::string got;
  asio::co_spawn(io, write_then_close(a.get(), data, &wec), asio::detached);
  asio::co_spawn(io, read_to_end(b.get(), 5, &got, &rec), asio::detached);
  io.run();
  EXPECT_FALSE(wec);
  EXPECT_EQ(rec, make_error_code(errc::eof));
  EXPECT_EQ(got, data);
}

TEST(MemoryPipe, BlockedWriterFailsWhenEitherEndCloses) {
  for (bool close_writer : {false, true}) {
    asio::io_context io;
    auto [a, b] = make_memory_pipe(io.get_executor(), 4);
    error_code wec;
    asio::co_spawn(io, write_then_close(a.get(), std::string(100, 'x'), &wec), asio::detached);
    // The writer now waits with 4 of its 100 bytes in the buffer.
    io.poll();
    EXPECT_EQ(static_cast<MemoryPipeEnd&>(*a).buffered(), 4u);
    EXPECT_EQ(b->readable(), 4u);
    EXPECT_EQ(a->readable(), 0u);
    if (close_writer) a->close(); else b->close();
    io.run();
    // Closing the writer's own end gives closed, closing the peer gives reset.
    EXPECT_EQ(wec, make_error_code(close_writer ? errc::closed : errc::reset)) << close_writer;
    // What was written stays readable until the reading end closes.
    EXPECT_EQ(b->readable(), close_writer ? 4u : 0u) << close_writer;
  }
}

awaitable<void> write_then_close_write(ByteStream* s, std::string data, error_code* out) {
  co_await s->write_all(asio::buffer(data), *out);
  static_cast<MemoryPipeEnd*>(s)->close_write();
}

TEST(MemoryPipe, HalfCloseEndsOneDirectionOnly) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  error_code wec, rec, late, back_wec, back_rec;
  std::string got, back;
  asio::co_spawn(io, write_then_close_write(a.get(), "ping", &wec), asio::detached);
  io.run();
  // run() left the context stopped when it ran out of work; without restart() the next run() would
  // return at once.
  io.restart();
  // a's direction has ended; b can still answer and a can still read.
  asio::co_spawn(io, read_to_end(b.get(), 16, &got, &rec), asio::detached);
  asio::co_spawn(io, write_then_close_write(b.get(), "pong", &back_wec), asio::detached);
  asio::co_spawn(io, read_to_end(a.get(), 16, &back, &back_rec), asio::detached);
  // Writing after a's own half-close must fail, though a can still read.
  asio::co_spawn(io, write_then_close_write(a.get(), "x", &late), asio::detached);
  io.run();
  EXPECT_EQ(got, "ping");
  EXPECT_EQ(rec, make_error_code(errc::eof));
  EXPECT_EQ(back, "pong");
  EXPECT_EQ(back_rec, make_error_code(errc::eof));
  EXPECT_FALSE(wec);
  EXPECT_FALSE(back_wec);
  EXPECT_EQ(late, make_error_code(errc::closed));
}

TEST(MemoryPipe, ReadDeadlineTimesOutAndCanBeLifted) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  b->set_read_deadline(SteadyClock::now() + std::chrono::milliseconds(1));
  std::string got;
  error_code rec;
  asio::co_spawn(io, read_to_end(b.get(), 16, &got, &rec), asio::detached);
  io.run();
  EXPECT_EQ(rec, make_error_code(errc::timeout));
  EXPECT_EQ(rec.message(), "i/o timeout");

  // A deadline moved into the past wakes a pending read; removing it lets
  // reads go on.
  io.restart();
  b->set_read_deadline(SteadyClock::time_point::max());
  // Cleared so that the check below can't pass on the first read's timeout.
  rec = {};
  asio::co_spawn(io, read_to_end(b.get(), 16, &got, &rec), asio::detached);
  // Lets the read suspend first, so that the new deadline meets a pending read.
  io.poll();
  b->set_read_deadline(SteadyClock::now() - std::chrono::seconds(1));
  io.run();
  EXPECT_EQ(rec, make_error_code(errc::timeout));
}

TEST(MemoryPipe, InjectedFaultBreaksBothEnds) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  // With a count of 1 the first write passes and the second gets this error; the peer still reads
  // "ok" before its reset.
  static_cast<MemoryPipeEnd&>(*a).fail_after(1, make_error_code(errc::unexpected_eof));
  error_code first, second;
  std::string got;
  error_code rec;
  asio::co_spawn(io, read_to_end(b.get(), 16, &got, &rec), asio::detached);
  // The lambda captures nothing: parameters are copied into the coroutine frame, while captures
  // would die with the temporary lambda.
  asio::co_spawn(io, [](ByteStream* s, error_code* e1, error_code* e2) -> awaitable<void> {
    co_await s->write_all(asio::buffer("ok", 2), *e1);
    co_await s->write_all(asio::buffer("no", 2), *e2);
  }(a.get(), &first, &second), asio::detached);
  io.run();
  EXPECT_FALSE(first);
  EXPECT_EQ(second, make_error_code(errc::unexpected_eof));
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(rec, make_error_code(errc::reset));
}

TEST(MemoryPipe, DestroyingAnEndWakesItsPendingRead) {
  asio::io_context io;
  auto [a, b] = make_memory_pipe(io.get_executor());
  std::string got;
  error_code rec;
  asio::co_spawn(io, read_to_end(b.get(), 16, &got, &rec), asio::detached);
  io.poll();
  // The reader still holds the raw pointer, but it leaves its loop on the error and doesn't touch
  // the stream again.
  b.reset();
  io.run();
  EXPECT_EQ(rec, make_error_code(errc::closed));
}

}  // namespace
}  // namespace peerexit
