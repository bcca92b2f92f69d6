/*
 * Checks the authorization frame byte for byte, then plays authorize against a scripted server
 * over an in-memory pipe. exchange runs both ends on one io_context: serve takes in the frame and
 * sends a prepared answer, while SpyStream counts the agent's writes and closes. What comes back
 * is the log, the verdict, the received bytes and those counts, which the tests compare with exact
 * expected values, JSON log lines included.
 */
#include "client/auth.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "log_capture.hpp"
#include "util/errors.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::client {
namespace {

using ::testing::ElementsAre;
using peerexit::testing::LogCapture;

std::string hex(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Unsigned, so that a byte such as 0xff gives index 15 twice and not a negative one.
  for (unsigned char c : s) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(AuthMessage, FrameBytes) {
  struct Case {
    std::string key, ua, body;
  };
  // The rows cover plain text, HTML-sensitive characters, an invalid UTF-8 byte beside the short
  // escapes, and last U+2028 and a control character, followed by DEL and a two-byte letter that
  // both pass unescaped.
  const Case cases[] = {
      {"abc", "", R"({"api_key":"abc","user_agent":""})"},
      {"<a>&b", "ua/1.0", R"({"api_key":"\u003ca\u003e\u0026b","user_agent":"ua/1.0"})"},
      {"k\xff" "x", "\"\\\n", R"({"api_key":"k\ufffdx","user_agent":"\"\\\n"})"},
      {"", "\xe2\x80\xa8\x01\x7f\xc3\xa9", R"({"api_key":"","user_agent":"\u2028\u0001)" "\x7f\xc3\xa9\"}"},
  };
  for (const auto& c : cases) {
    const std::string frame = encode_auth_message(c.key, c.ua);
    ASSERT_EQ(frame.size(), 4 + c.body.size()) << c.body;
    const std::string len = frame.substr(0, 4);
    // The length is four bytes, most significant first. Only the last one is filled in here, so
    // the bodies in the table must stay below 256 bytes.
    EXPECT_EQ(hex(len), hex(std::string{'\0', '\0', '\0', static_cast<char>(c.body.size())}));
    EXPECT_EQ(frame.substr(4), c.body);
  }
  // Three plain letters and no user agent: a 33-byte body.
  EXPECT_EQ(hex(encode_auth_message("abc", "").substr(0, 4)), "00000021");
}

// The agent's end of the stream, recording how the handler used it.
class SpyStream final : public ByteStream {
 public:
  // Keeps a reference, so the wrapped stream must outlive the spy.
  explicit SpyStream(ByteStream& inner) : inner_(inner) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    return inner_.read_some(buf, ec);
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    ++writes;
    return inner_.write_all(buf, ec);
  }
  // Counted but not passed on: a close by the handler shows up in the count without ending the
  // pipe under the server.
  void close() override { ++closes; }
  void set_read_deadline(SteadyClock::time_point when) override { inner_.set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

  int writes = 0;
  int closes = 0;

 private:
  ByteStream& inner_;
};

// The server's side: reads the whole frame, then sends `answer` and either
// ends its data or leaves the stream open.
awaitable<void> serve(ByteStream* s, std::string answer, bool close_after, std::string* got) {
  std::string buf(4096, '\0');
  // The first test guards the access to byte 3, the low byte of the length, which is enough for
  // bodies below 256 bytes. With the key "abc" and no user agent the loop ends at 4 + 33 = 37
  // bytes.
  while (got->size() < 4 || got->size() < 4 + static_cast<std::size_t>(
                                                   static_cast<unsigned char>((*got)[3]))) {
    error_code ec;
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    // Appended before the error is looked at, so bytes that arrive together with an error still
    // count as received.
    got->append(buf.data(), n);
    if (ec) co_return;
  }
  error_code ec;
  // With an empty answer, close_after decides the case: the agent either meets the end of data at
  // once or faces a silent server.
  if (!answer.empty()) co_await s->write_all(asio::buffer(answer), ec);
  if (close_after) s->close();
}

// exchange fills this by position, so a reordered field needs the same change in its return
// statement.
struct Outcome {
  std::vector<std::string> log;
  AuthOutcome outcome;
  std::string received;
  int writes, closes;
};

Outcome exchange(std::string answer, bool close_after, error_code agent_fault = {},
                 std::chrono::nanoseconds limit = std::chrono::seconds(30)) {
  asio::io_context io;
  auto [agent, server] = make_memory_pipe(io.get_executor());
  // Set before either coroutine runs, so the fault is in place for the agent's first operation.
  if (agent_fault) static_cast<MemoryPipeEnd&>(*agent).fail_after(0, agent_fault);
  SpyStream spy(*agent);
  LogCapture logs;
  std::optional<AuthOutcome> outcome;
  std::string received;
  asio::co_spawn(io, serve(server.get(), answer, close_after, &received), asio::detached);
  asio::co_spawn(io, authorize(spy, "abc", "", limit, logs.logger()),
                 [&outcome](std::exception_ptr, AuthOutcome o) { outcome = o; });
  // The server may keep its end open: run until the exchange has ended.
  while (!outcome && io.run_one()) {
  }
  // An outcome still empty here means the io_context ran out of work before authorize completed;
  // that is reported as failed.
  return {logs.lines(), outcome.value_or(AuthOutcome::failed), received, spy.writes, spy.closes};
}

// Builds a server answer with the same length prefix: frame("10") is 00 00 00 02 followed by 31
// 30. One length byte is filled in, so the body must stay below 256 bytes.
std::string frame(std::string body) {
  return std::string{'\0', '\0', '\0', static_cast<char>(body.size())} + body;
}

TEST(Authorize, EveryServerAnswer) {
  const std::string unknown = R"({"level":"error","msg":"unknown server response"})";
  auto read_failed = [](const char* err) {
    return std::string(R"({"level":"error","msg":"failed to read authorization response","error":")") + err + "\"}";
  };
  struct Case {
    const char* name;
    std::string answer;
    bool close_after;
    AuthOutcome outcome;
    std::vector<std::string> lines;  // what accepted and refused lead to is the caller's to log
  };
  // The error text depends on where the data stops. An end before the first byte of the length or
  // of the body is a plain "EOF", while two of the four length bytes make it "unexpected EOF". A
  // two-byte body fails as "short buffer", before its content is judged.
  const Case cases[] = {
      {"accepted", frame("1"), false, AuthOutcome::accepted, {}},
      {"accepted, then closed", frame("1"), true, AuthOutcome::accepted, {}},
      {"refused", frame("0"), false, AuthOutcome::refused, {}},
      {"unknown byte", frame("2"), false, AuthOutcome::failed, {unknown}},
      {"empty body", frame(""), false, AuthOutcome::failed, {unknown}},
      {"body too long", frame("10"), false, AuthOutcome::failed, {read_failed("short buffer")}},
      {"closed before answering", "", true, AuthOutcome::failed, {read_failed("EOF")}},
      {"closed inside the length", std::string(2, '\0'), true, AuthOutcome::failed, {read_failed("unexpected EOF")}},
      {"closed before the body", std::string{'\0', '\0', '\0', '\1'}, true, AuthOutcome::failed,
       {read_failed("EOF")}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share the checks below.
    SCOPED_TRACE(c.name);
    Outcome o = exchange(c.answer, c.close_after);
    EXPECT_EQ(o.log, c.lines);
    EXPECT_EQ(o.outcome, c.outcome);
    // Holds for the rows that close early too, because serve takes in the whole frame before it
    // answers or closes.
    EXPECT_EQ(o.received, encode_auth_message("abc", ""));
    EXPECT_EQ(o.writes, 1) << "the frame goes out in one write";
    EXPECT_EQ(o.closes, 0) << "the handler leaves the stream to the server";
  }
}

TEST(Authorize, WriteFailureIsLogged) {
  // The prepared answer would be accepted if it were reached, so a failed outcome has to come from
  // the write.
  Outcome o = exchange(frame("1"), false, make_error_code(errc::reset));
  EXPECT_THAT(o.log, ElementsAre(R"({"level":"error","msg":"failed to write authorization message","error":"stream reset"})"));
  EXPECT_EQ(o.outcome, AuthOutcome::failed);
  EXPECT_EQ(o.closes, 0);
}

// A server that reads the frame and never answers, nor closes: the
// exchange ends at its limit instead of holding the stream for ever.
TEST(Authorize, SilentServerRunsIntoTheLimit) {
  // This limit passes in real time, with run_one blocking until it does, so it is kept far below
  // the default of 30 seconds.
  Outcome o = exchange("", false, {}, std::chrono::milliseconds(50));
  EXPECT_THAT(o.log, ElementsAre(R"({"level":"error","msg":"failed to read authorization response","error":"i/o timeout"})"));
  EXPECT_EQ(o.outcome, AuthOutcome::failed);
  EXPECT_EQ(o.received, encode_auth_message("abc", ""));
}

}  // namespace
}  // namespace peerexit::client
