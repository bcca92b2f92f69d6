// Writing a target's response onto the stream: the rules of each line and
// that every part goes out as a write of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/http_response.hpp"
#include "proxy_fixture.hpp"

namespace peerexit::client {
namespace {

using ::testing::ElementsAre;

// `bytes` is what came out at the far end of the pipe, and `writes` is the same output split by
// write call. `ok` stays false if the writing coroutine does not finish.
struct Written {
  std::string bytes;
  std::vector<std::string> writes;
  bool ok = false;
};

awaitable<void> feed(ByteStream* s, std::string data) {
  error_code ec;
  co_await s->write_all(asio::buffer(data), ec);
  // Closing marks the end of the body, which a reader without a known length depends on.
  s->close();
}

awaitable<void> write(Response* r, ByteStream* out, bool* ok) {
  auto st = co_await write_response(*r, *out);
  *ok = bool(st);
  // Without this close, collect would go on waiting for more data after the response is complete.
  out->close();
}

awaitable<void> collect(ByteStream* s, std::string* out) { *out = co_await testing::read_all(*s); }

// `wire` is the target's body as it arrived (framing included); `make`
// puts a body reader over it into the response.
Written run(Response& r, const std::string& wire,
            const std::function<std::unique_ptr<BodyReader>(BufferedReader&, Response&)>& make) {
  // Declared first so that it is destroyed last, after the pipes and streams that use its
  // executor.
  asio::io_context io;
  auto [src_w, src_r] = make_memory_pipe(io.get_executor(), 1 << 20);
  BufferedReader in(*src_r);
  // With an empty `make` the response keeps no body reader at all.
  if (make) r.body = make(in, r);
  auto out = testing::make_stream_pair(io.get_executor(), 1 << 20);
  Written w;
  asio::co_spawn(io, feed(src_w.get(), wire), asio::detached);
  asio::co_spawn(io, write(&r, out.agent.get(), &w.ok), asio::detached);
  asio::co_spawn(io, collect(out.server.get(), &w.bytes), asio::detached);
  io.run();
  w.writes = out.agent->writes;
  // The body reader was built over `in`, a local of this function, while `r` belongs to the
  // caller, so it must go before `in` does.
  r.body.reset();
  return w;
}

// `n` is captured by value because the returned function is called after this one has ended.
auto length_body(std::int64_t n) {
  return [n](BufferedReader& in, Response&) { return make_length_reader(in, n); };
}
// The reader is given the response's own trailer, so values that follow the last chunk land where
// write_response looks for them.
auto chunked_body() {
  return [](BufferedReader& in, Response& r) { return make_chunked_reader(in, r.trailer); };
}

TEST(WriteResponse, EveryPartIsAWriteOfItsOwn) {
  Response r;
  r.status = 200;
  r.reason = "OK";
  r.header.add("B", "x");
  r.header.add("A", "y");
  r.content_length = 5;
  auto w = run(r, "hello", length_body(5));
  EXPECT_TRUE(w.ok);
  // Fields go out sorted, A before B although B was added first, and each takes four writes: name,
  // separator, value and line end. The framing line precedes them.
  EXPECT_THAT(w.writes, ElementsAre("HTTP/1.1 200 OK\r\n", "Content-Length: ", "5\r\n", "A", ": ", "y", "\r\n", "B", ": ",
                                    "x", "\r\n", "\r\n", "hello"));

  Response c;
  c.status = 200;
  c.reason = "OK";
  c.chunked = true;
  // The name must be known before the head is written, for the Trailer line; its value 42 arrives
  // only after the last chunk.
  c.trailer.declare("X-Sum");
  auto wc = run(c, "5\r\nhello\r\n0\r\nX-Sum: 42\r\n\r\n", chunked_body());
  EXPECT_TRUE(wc.ok);
  EXPECT_THAT(wc.writes, ElementsAre("HTTP/1.1 200 OK\r\n", "Transfer-Encoding: chunked\r\n", "Trailer: X-Sum\r\n",
                                     "\r\n", "5\r\n", "hello", "\r\n", "0\r\n", "X-Sum", ": ", "42", "\r\n", "\r\n"));
}

TEST(WriteResponse, Rules) {
  // `body` tells whether a reader is attached, separately from `length`, since a HEAD response may
  // state 1234 bytes and send none. The reason is "OK" in every row, hence "204 OK".
  struct Case {
    const char* name;
    int major, minor, status;
    std::string method;
    std::vector<std::pair<std::string, std::string>> fields;
    std::int64_t length;
    bool close, body;
    std::string wire, out;
  };
  // Framing follows the response's length and close flag, not its header fields: the first row's
  // 99 and gzip are dropped and the real length 2 is written. An unknown length without chunking
  // needs Connection: close, as the end of the connection then ends the body.
  const Case cases[] = {
      {"values cleaned, bad names dropped, framing fields left out", 1, 1, 200, "GET",
       {{"X-V", " a\r\nb "}, {"Bad Name", "z"}, {"Content-Length", "99"}, {"Transfer-Encoding", "gzip"}},
       2, false, true, "ok", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nX-V: a  b\r\n\r\nok"},
      {"empty body gets Content-Length: 0", 1, 1, 200, "GET", {}, 0, false, false, "",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
      {"no body allowed: 204", 1, 1, 204, "GET", {}, 0, false, false, "", "HTTP/1.1 204 OK\r\n\r\n"},
      {"no body allowed: 304", 1, 1, 304, "GET", {}, 0, false, false, "", "HTTP/1.1 304 OK\r\n\r\n"},
      {"101 is relayed as a head alone", 1, 1, 101, "GET", {{"Upgrade", "websocket"}}, 0, false, false, "",
       "HTTP/1.1 101 OK\r\nUpgrade: websocket\r\n\r\n"},
      {"empty body of a POST: the length line is the framing one", 1, 1, 201, "POST", {{"A", "1"}}, 0, false, false,
       "", "HTTP/1.1 201 OK\r\nContent-Length: 0\r\nA: 1\r\n\r\n"},
      {"unknown length on 1.1: Connection: close", 1, 1, 200, "GET", {}, -1, true, true, "data",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\ndata"},
      {"close flag on 1.0 with a length", 1, 0, 200, "GET", {}, 3, true, true, "abc",
       "HTTP/1.0 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\nabc"},
      {"HEAD: length passed on, no body", 1, 1, 200, "HEAD", {}, 1234, false, false, "",
       "HTTP/1.1 200 OK\r\nContent-Length: 1234\r\n\r\n"},
      {"HEAD without length", 1, 1, 200, "HEAD", {}, -1, false, false, "", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r;
    r.proto_major = c.major;
    r.proto_minor = c.minor;
    r.status = c.status;
    r.reason = "OK";
    r.request_method = c.method;
    for (const auto& [k, v] : c.fields) r.header.add(k, v);
    r.content_length = c.length;
    r.close = c.close;
    std::function<std::unique_ptr<BodyReader>(BufferedReader&, Response&)> make;
    // The length picks the reader: a positive one stops after that many bytes, and a negative one
    // reads until feed closes the pipe. Other rows leave `make` empty.
    if (c.body && c.length > 0) make = length_body(c.length);
    if (c.body && c.length < 0) make = [](BufferedReader& in, Response&) { return make_eof_reader(in); };
    auto w = run(r, c.wire, make);
    EXPECT_TRUE(w.ok);
    EXPECT_EQ(w.bytes, c.out);
  }
}

}  // namespace
}  // namespace peerexit::client
