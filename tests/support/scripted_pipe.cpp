/*
 * Prepares a memory pipe whose input is already delivered and ended, then drains either end to EOF
 * to show what was written or left over. Each step runs the io_context dry, so no coroutine may be
 * left waiting.
 */
#include "support/scripted_pipe.hpp"

#include <vector>

namespace peerexit::testing {
namespace {

awaitable<void> send_and_end(ByteStream& s, std::string data) {
  error_code ec;
  co_await s.write_all(asio::buffer(data), ec);
  static_cast<MemoryPipeEnd&>(s).close_write();
}

awaitable<void> collect(ByteStream& s, std::string& out) {
  std::vector<char> buf(4096);
  for (;;) {
    error_code ec;
    std::size_t n = co_await s.read_some(asio::buffer(buf), ec);
    out.append(buf.data(), n);
    if (ec) co_return;
  }
}

}  // namespace

void run_all(asio::io_context& io) {
  io.restart();
  io.run();
}

ScriptedPipe make_scripted_pipe(asio::io_context& io, std::string_view input, FailCount& count,
                                FaultStream::Options opts) {
  // Room beyond the input lets send_and_end finish with no reader; a writer still waiting would
  // keep run_all from returning.
  auto [ours, theirs] = make_memory_pipe(io.get_executor(), input.size() + 64 * 1024);
  asio::co_spawn(io, send_and_end(*theirs, std::string(input)), asio::detached);
  run_all(io);
  return {std::make_unique<FaultStream>(std::move(ours), count, opts), std::move(theirs)};
}

std::string read_to_end(asio::io_context& io, ByteStream& s) {
  std::string out;
  asio::co_spawn(io, collect(s, out), asio::detached);
  run_all(io);
  return out;
}

std::string ScriptedPipe::written(asio::io_context& io) {
  // Without this end of data, collect would sleep once the bytes ran out and run_all would never
  // return.
  static_cast<MemoryPipeEnd&>(stream->inner()).close_write();
  return read_to_end(io, *peer);
}

std::string ScriptedPipe::unread(asio::io_context& io) {
  static_cast<MemoryPipeEnd&>(stream->inner()).close_write();
  // Reading the inner stream bypasses the FailCount, so a tripped count cannot hide leftovers.
  return read_to_end(io, stream->inner());
}

}  // namespace peerexit::testing
