#pragma once
// The stream under test as one end of a memory pipe behind a FaultStream,
// facing a peer whose whole input was sent at once and ended: the code under
// test reads `input` in pieces, then the peer's end of data.
#include <memory>
#include <string>
#include <string_view>

#include "support/fault_stream.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::testing {

struct ScriptedPipe {
  std::unique_ptr<FaultStream> stream;  // for the code under test
  std::unique_ptr<ByteStream> peer;

  // Once the code under test is done with `stream`: what it wrote, and
  // what it left unread of the input. Both end our side's writing.
  std::string written(asio::io_context& io);
  std::string unread(asio::io_context& io);
};

// Runs `io` until the input is in the pipe.
ScriptedPipe make_scripted_pipe(asio::io_context& io, std::string_view input, FailCount& count,
                                FaultStream::Options opts = {});

// Runs `io` until it has no work left, also after an earlier run.
void run_all(asio::io_context& io);

// Everything `s` yields until its first error, running `io` for it.
std::string read_to_end(asio::io_context& io, ByteStream& s);

}  // namespace peerexit::testing
