// The proxy intake under fault injection: the stream fails its n-th
// operation for every n until the request head is read untouched, and the
// head arrives in pieces of every size. A failure must end in the one
// "failed to read http request" entry with the stream's error and a closed
// stream; any piece size must end as the whole head at once does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/proxy.hpp"
#include "log_capture.hpp"
#include "support/scripted_pipe.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::FailCount;
using peerexit::testing::FaultStream;
using peerexit::testing::kNever;
using peerexit::testing::LogCapture;
using ::testing::ElementsAre;

// A proxy stream over the scripted pipe that counts how it was ended.
class ScriptedStream final : public p2p::Stream {
 public:
  explicit ScriptedStream(ByteStream& inner) : inner_(inner) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    return inner_.read_some(buf, ec);
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override { return inner_.write_all(buf, ec); }
  void close() override {
    ++closes;
    inner_.close();
  }
  void close_write() override {}
  void reset() override {
    ++resets;
    inner_.close();
  }
  void set_read_deadline(SteadyClock::time_point when) override { inner_.set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

  int closes = 0;
  int resets = 0;

 private:
  ByteStream& inner_;
};

struct Case {
  const char* name;
  std::string head;  // everything the server sends, then its end of data
  std::string ends;  // part of the one entry that the whole head ends in
};

std::vector<Case> cases() {
  const std::string dial = R"("msg":"dial context not found")";
  return {
      {"origin_form", "GET /path?q=1 HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: t\r\n\r\n",
       dial + R"(,"connected":true,"error":"failed to dial","host":"example.test:8080")"},
      {"absolute_form_with_body",
       "POST http://example.test/form HTTP/1.1\r\nHost: example.test\r\nContent-Length: 5\r\n\r\nhello", dial},
      {"connect_with_early_bytes", "CONNECT example.test:443 HTTP/1.1\r\nHost: example.test:443\r\n\r\n\x16\x03\x01",
       R"("msg":"failed to dial the host")"},
      {"head_past_the_buffer",
       "GET http://example.test/ HTTP/1.1\r\nX-Filler: " + std::string(4500, 'a') + "\r\n\r\n", dial},
      {"malformed_field", "GET / HTTP/1.1\r\nHost: example.test\r\nNo colon here\r\n\r\n",
       R"("msg":"failed to read http request","error":"malformed HTTP request: bad field")"},
      {"head_cut_short", "GET / HTTP/1.1\r\nHost: exam", R"("error":"unexpected EOF")"},
      {"nothing_at_all", "", R"("msg":"failed to read http request","error":"EOF")"},
  };
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

struct Outcome {
  bool finished = false;
  std::vector<std::string> logs;
  int closes = 0;
  int resets = 0;
  std::string written;

  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& o, std::ostream* os) {
  *os << (o.finished ? "" : "unfinished, ") << "closes " << o.closes << ", resets " << o.resets << ", wrote "
      << ::testing::PrintToString(o.written) << ", logs " << ::testing::PrintToString(o.logs);
}

Outcome take_in(const std::string& head, FailCount& count, FaultStream::Options opts) {
  asio::io_context io;
  LogCapture logs;
  Config cfg;  // no dialer: what was read shows in the entry about the failed dial
  auto pipe = peerexit::testing::make_scripted_pipe(io, head, count, opts);
  auto stream = std::make_shared<ScriptedStream>(*pipe.stream);
  bool finished = false;
  asio::co_spawn(io, proxyProtocol(stream, cfg, logs.logger()), [&](std::exception_ptr) { finished = true; });
  peerexit::testing::run_all(io);
  return {finished, logs.lines(), stream->closes, stream->resets, pipe.written(io)};
}

class IntakeFault : public ::testing::TestWithParam<Case> {};

TEST_P(IntakeFault, EveryFailedReadEndsInOneEntryAndAClosedStream) {
  FailCount clean;
  const Outcome whole = take_in(GetParam().head, clean, {});
  ASSERT_TRUE(whole.finished);
  const std::string entry = R"({"level":"error","msg":"failed to read http request","error":"stream reset"})";
  for (std::size_t n = 0; n < 10000; ++n) {
    FailCount count(n, make_error_code(errc::reset));
    const Outcome o = take_in(GetParam().head, count, {.read_size = 64});
    if (!count.tripped()) {
      EXPECT_EQ(o, whole) << "n = " << n;
      return;
    }
    EXPECT_EQ(o, (Outcome{true, {entry}, 1, 0, ""})) << "n = " << n;
  }
  FAIL() << "still failing after 10000 operations";
}

TEST_P(IntakeFault, HeadInPiecesOfAnySizeEndsAsWhole) {
  FailCount never;
  const Outcome whole = take_in(GetParam().head, never, {});
  ASSERT_TRUE(whole.finished);
  for (std::size_t size = 1; size <= GetParam().head.size(); ++size) {
    FailCount count(kNever);
    EXPECT_EQ(take_in(GetParam().head, count, {.read_size = size}), whole) << "pieces of " << size;
  }
}

// The matrix compares against the whole head's end; that end must be the
// right one.
TEST_P(IntakeFault, WholeHeadEndsInItsEntry) {
  FailCount never;
  const Outcome o = take_in(GetParam().head, never, {});
  EXPECT_TRUE(o.finished);
  EXPECT_THAT(o.logs, ElementsAre(::testing::HasSubstr(GetParam().ends)));
  EXPECT_EQ(o.closes, 1);
  EXPECT_EQ(o.written, "");
}

INSTANTIATE_TEST_SUITE_P(Heads, IntakeFault, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peerexit::client
