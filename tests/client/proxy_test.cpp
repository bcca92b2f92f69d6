// The plain forwarding path end to end: a request written on the server's
// end of an in-memory stream, a scripted target on loopback, and the exact
// bytes that reach the target and come back, plus the log entries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "client/proxy.hpp"
#include "limits/household.hpp"
#include "metrics/stats.hpp"
#include "log_capture.hpp"
#include "proxy_fixture.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::LogCapture;
using peerexit::testing::Target;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The search resumes behind the inserted text, so a replacement that itself contains the searched
// text is not expanded again: putting a 15-character address in place of "%T" at position 11
// continues at 26. The searched text must not be empty, since an empty one matches at every
// position and the loop would not end.
std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
  return s;
}

// Compresses in one pass: a single deflate call with Z_FINISH takes the whole input, which works
// because the output buffer is larger than the result can be for the short text used here.
std::string gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // zlib wrapper, which is what Content-Encoding: gzip stands for.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Short input may not shrink at all, and the gzip framing comes on top, so 64 bytes are added:
  // the 37 bytes of kHello get a buffer of 101.
  std::string out(data.size() + 64, '\0');
  // Unless built with ZLIB_CONST, zlib declares its input pointer non-const; deflate only reads
  // through it, so the cast does not lead to a write.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the unused zero bytes off. The cases build their Content-Length from this string's size,
  // so a leftover tail would become part of the announced body.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// What one run leaves behind, gathered after the event loop has finished so that the tests can
// compare it as plain values.
struct Outcome {
  std::string out;  // what the server read from the stream
  std::vector<std::string> logs;
  // Read from the agent's end of the pair, the one handed to the proxy; it counts closes by the
  // proxy, not by the server's side.
  int closes = 0;
};

// Plays the server: writes the whole request at once, then collects everything until the stream
// ends. The request is taken by value so that it lives in the coroutine frame across suspensions,
// while the stream and the output string are borrowed and must outlive the coroutine.
awaitable<void> server_side(ByteStream* s, std::string request, bool end_data, std::string* out) {
  error_code ec;
  co_await s->write_all(asio::buffer(request), ec);
  // Ends only the writing direction, so an answer can still be read. Without it the proxy would go
  // on waiting for the rest of an incomplete head and not see the end of data. The cast requires
  // the stream to be a memory pipe end, as the pair's server end is.
  if (end_data) static_cast<MemoryPipeEnd*>(s)->close_write();
  *out = co_await peerexit::testing::read_all(*s);
}

// Spawns the proxy and the server's side on the same loop, then drives both until the work is
// done. Nothing runs before run_all, and the results are read only after it, because the server's
// side writes into the local outcome through a pointer and the log capture is local too.
Outcome run_proxy(asio::io_context& io, const Config& cfg, const std::string& request, bool end_data = false) {
  LogCapture logs;
  auto pair = peerexit::testing::make_stream_pair(io.get_executor());
  Outcome o;
  asio::co_spawn(io, proxyProtocol(pair.agent, cfg, logs.logger()), asio::detached);
  asio::co_spawn(io, server_side(pair.server.get(), request, end_data, &o.out), asio::detached);
  peerexit::testing::run_all(io);
  o.logs = logs.lines();
  // The pair still holds the agent's end after the proxy has been given its own pointer, so the
  // counter can be read once the handler is gone.
  o.closes = pair.agent->closes;
  return o;
}

// The configuration shared by most tests here. The scripted targets listen on loopback addresses,
// so the dial policy has to allow private ones.
Config basic_config() {
  Config cfg;
  cfg.IPv4Header = "Ipv4";
  cfg.IPv6Header = "Ipv6";
  cfg.Dialer = dialer::NewBasicDialer(std::make_shared<peerexit::testing::FakeDNS>(),
                                      std::chrono::seconds(5), dialer::TargetPolicy{.allow_private = true});
  return cfg;
}

// The line expected at the target when the request carries no User-Agent field. A given value
// replaces it, and a given but empty value leads to no line at all.
const std::string kUA = "User-Agent: peerexit-http-client/1.1\r\n";
// Expected as the last field of the head when the proxy asks for gzip on its own account: the
// request has no Accept-Encoding and no Range, and is not a HEAD.
const std::string kAE = "Accept-Encoding: gzip\r\n";

// Globals of one source file are initialised from top to bottom, so this text must stand above
// kGz, and both above the case table that uses them.
const std::string kHello = "hello world, hello world, hello world";
// Used twice to show who decodes. If the proxy added Accept-Encoding, the server gets kHello,
// without Content-Encoding and without the Content-Length that counted compressed bytes; if the
// request brought its own, these bytes pass through with both fields.
const std::string kGz = gzip(kHello);

// One exchange that must succeed. Both sides are compared byte for byte, so order, spelling and
// framing of the fields are part of what is fixed.
struct ForwardCase {
  const char* name;
  std::string request;   // %T: the target's host:port
  std::string reply;     // the target's answer
  std::string sent;      // what the target must receive
  std::string relayed;   // what the server must receive
  // The bytes the target waits for before it answers. The default is the end of a head; cases with
  // a request body name the body's last bytes instead, so that the answer does not come before the
  // body has arrived.
  std::string until = "\r\n\r\n";
  // Needed where the answer has neither a length nor chunks: only the end of the connection then
  // marks the end of the body.
  bool close_after = false;
};

// Expected heads follow one order. Towards the target: Host, User-Agent, connection and framing
// lines, the other fields sorted by canonical name, then an added Accept-Encoding. Towards the
// server, connection and framing lines also come before the sorted fields, and repeated fields
// keep their order: "b: 1, A: 2, A: 3" becomes "A: 2, A: 3, B: 1".
const ForwardCase kForwardCases[] = {
    {"absolute form with path and query; fields sorted",
     "GET http://%T/a?b=1 HTTP/1.1\r\nHost: other\r\nX-B: 2\r\nx-a: 1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nb: 1\r\nA: 2\r\nA: 3\r\n\r\nhello",
     "GET /a?b=1 HTTP/1.1\r\nHost: %T\r\n" + kUA + "X-A: 1\r\nX-B: 2\r\n" + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nA: 2\r\nA: 3\r\nB: 1\r\n\r\nhello"},
    {"empty path is sent as /", "GET http://%T HTTP/1.1\r\n\r\n",
     "HTTP/1.1 204 No Content\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n", "HTTP/1.1 204 No Content\r\n\r\n"},
    {"HTTP/1.0 request goes out as 1.1 with Connection: close", "GET http://%T/ HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\n\r\nold style",
     "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + "Connection: close\r\n" + kAE + "\r\n",
     "HTTP/1.0 200 OK\r\nConnection: close\r\n\r\nold style", "\r\n\r\n", true},
    {"Pragma no-cache adds Cache-Control; given User-Agent kept",
     "GET http://%T/ HTTP/1.1\r\nPragma: no-cache\r\nUser-Agent: curl/8.0\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "GET / HTTP/1.1\r\nHost: %T\r\nUser-Agent: curl/8.0\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n" + kAE +
         "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"a response's Pragma gains no Cache-Control", "GET http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nPragma: no-cache\r\n\r\nok",
     "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nPragma: no-cache\r\n\r\nok"},
    {"empty User-Agent sends none", "GET http://%T/ HTTP/1.1\r\nUser-Agent:\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "GET / HTTP/1.1\r\nHost: %T\r\n" + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    {"gzip answer to the added Accept-Encoding is decompressed", "GET http://%T/z HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(kGz.size()) + "\r\n\r\n" + kGz,
     "GET /z HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n", "HTTP/1.1 200 OK\r\n\r\n" + kHello},
    {"own Accept-Encoding: relayed as encoded",
     "GET http://%T/z HTTP/1.1\r\nAccept-Encoding: gzip, br\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(kGz.size()) + "\r\n\r\n" + kGz,
     "GET /z HTTP/1.1\r\nHost: %T\r\n" + kUA + "Accept-Encoding: gzip, br\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kGz.size()) + "\r\nContent-Encoding: gzip\r\n\r\n" + kGz},
    {"Range: nothing added", "GET http://%T/z HTTP/1.1\r\nRange: bytes=0-1\r\n\r\n",
     "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nhe",
     "GET /z HTTP/1.1\r\nHost: %T\r\n" + kUA + "Range: bytes=0-1\r\n\r\n",
     "HTTP/1.1 206 Partial Content\r\nContent-Length: 2\r\n\r\nhe"},
    {"HEAD: nothing added, length line passed on, no body", "HEAD http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 40000000000\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: %T\r\n" + kUA + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 40000000000\r\n\r\n"},
    {"chunked answer relayed chunked with its trailer", "GET http://%T/c HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: x-sum\r\n\r\n5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\n"
     "X-Sum: 42\r\n\r\n",
     "GET /c HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n"
     "X-Sum: 42\r\n\r\n"},
    {"100 Continue is not relayed", "GET http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
     "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"},
    {"unknown length on HTTP/1.1 ends with the connection", "GET http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\n\r\nuntil the end", "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil the end", "\r\n\r\n", true},
    {"Connection: close of the target becomes the close line",
     "GET http://%T/ HTTP/1.1\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok",
     "GET / HTTP/1.1\r\nHost: %T\r\n" + kUA + "Connection: keep-alive\r\n" + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok"},
    {"lower-case connect takes the plain path", "connect http://%T/x HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "connect /x HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"a second request on the stream is never read",
     "GET http://%T/1 HTTP/1.1\r\n\r\nGET http://%T/2 HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1",
     "GET /1 HTTP/1.1\r\nHost: %T\r\n" + kUA + kAE + "\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n1"},
    {"POST body of known length", "POST http://%T/p HTTP/1.1\r\nContent-Length: 4\r\n\r\nbody",
     "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n",
     "POST /p HTTP/1.1\r\nHost: %T\r\n" + kUA + "Content-Length: 4\r\n" + kAE + "\r\nbody",
     "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n", "body"},
    {"empty POST gets Content-Length: 0", "POST http://%T/p HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "POST /p HTTP/1.1\r\nHost: %T\r\n" + kUA + "Content-Length: 0\r\n" + kAE + "\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
    {"chunked request re-chunked with its trailer",
     "PUT http://%T/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: X-T\r\n\r\n3\r\nabc\r\n0\r\nX-T: v\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "PUT /p HTTP/1.1\r\nHost: %T\r\n" + kUA + "Transfer-Encoding: chunked\r\nTrailer: X-T\r\n" + kAE +
         "\r\n3\r\nabc\r\n0\r\nX-T: v\r\n\r\n",
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "X-T: v\r\n\r\n"},
};

// Runs the whole table twice with the same expectations, so a limit may change the timing and the
// splitting but not a single byte or count. Each case gets its own loop and target, and nothing
// carries over from the one before.
TEST(ServeHTTP, ForwardsAndRelays) {
  // Unlimited, and under a rate limit whose grants (200 bytes) split the
  // heads and bodies into several reads and writes.
  for (bool limited : {false, true}) {
    for (const auto& c : kForwardCases) {
      SCOPED_TRACE(std::string(c.name) + (limited ? ", rate limited" : ""));
      asio::io_context io;
      Target t(io);
      t.reply = c.reply;
      t.until = c.until;
      t.close_after = c.close_after;
      peerexit::testing::start_target(t);
      Config cfg = basic_config();
      // Kept apart from the log that run_proxy captures, so that entries of the limiter cannot
      // upset the check for an empty proxy log.
      LogCapture limit_logs;
      if (limited) {
        limits::Settings ls;
        ls.rate = 2000;
        cfg.Limits = *limits::Household::make(io.get_executor(), ls, limit_logs.shared());
      }
      // The statistics are shared by the whole process and already hold the bytes of earlier
      // cases, so only the difference between two snapshots says something about this one.
      const auto before = metrics::stats().snapshot();
      auto o = run_proxy(io, cfg, replace_all(c.request, "%T", t.address()));
      const auto after = metrics::stats().snapshot();
      EXPECT_EQ(t.received, replace_all(c.sent, "%T", t.address()));
      EXPECT_EQ(o.out, c.relayed);
      EXPECT_THAT(o.logs, IsEmpty());
      EXPECT_EQ(o.closes, 1);
      EXPECT_EQ(t.accepted, 1);
      // The connection to the target is closed once the response is relayed.
      if (!c.close_after) {
        EXPECT_TRUE(t.saw_eof);
      }
      // Every byte on the target connection is counted, heads and bodies.
      EXPECT_EQ(after.bytes_to_target - before.bytes_to_target, t.received.size());
      // Compared with what the target sent, not with what was relayed: the compressed size counts
      // for a decompressed answer, and a 100 Continue counts although it is dropped.
      EXPECT_EQ(after.bytes_from_target - before.bytes_from_target, c.reply.size());
    }
  }
}

// A spent data budget resets new streams before anything is read or dialed.
TEST(ProxyProtocol, SpentBudgetResetsNewStreams) {
  asio::io_context io;
  Target t(io);
  // The target is ready to answer, so zero accepted connections at the end means that the proxy
  // did not dial, not that there was nobody to reach.
  t.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  peerexit::testing::start_target(t);
  LogCapture limit_logs;
  limits::Settings ls;
  ls.budget = limits::BudgetSetting{100, limits::Period::day};
  Config cfg = basic_config();
  cfg.Limits = *limits::Household::make(io.get_executor(), ls, limit_logs.shared());
  // Reports exactly the 100 bytes of the budget, which fixes the boundary: the budget counts as
  // spent when it is reached, not only when it is exceeded.
  cfg.Limits->relayed(limits::Direction::from_target, 100);
  LogCapture logs;
  auto pair = peerexit::testing::make_stream_pair(io.get_executor());
  std::string out;
  // Set by the completion handler of the server's side and used as the loop's stop condition. The
  // loop cannot wait for the work to run out, so it needs this flag and a deadline.
  bool ended = false;
  asio::co_spawn(io, proxyProtocol(pair.agent, cfg, logs.logger()), asio::detached);
  asio::co_spawn(io, server_side(pair.server.get(), "GET http://" + t.address() + "/ HTTP/1.1\r\n\r\n", false, &out),
                 [&](std::exception_ptr) { ended = true; });
  // The budget's own timer keeps the loop busy: run until the server's
  // side has seen the end of the stream.
  const auto limit = SteadyClock::now() + std::chrono::seconds(30);
  while (!ended && SteadyClock::now() < limit) io.run_one_for(std::chrono::milliseconds(100));
  // Tells a finished stream from a loop that gave up at its deadline; in the second case the
  // checks below would describe a run still in progress.
  EXPECT_TRUE(ended);
  // A reset, unlike an orderly close, is the whole answer: the server reads no bytes, and the
  // handler writes no log entry.
  EXPECT_EQ(pair.agent->resets, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(t.accepted, 0);
  EXPECT_THAT(logs.lines(), IsEmpty());
}

// One exchange that must go wrong, with the single log entry it has to leave and whatever the
// server received before the failure.
struct FailureCase {
  const char* name;
  std::string request;
  std::string reply;  // empty: no target
  std::string relayed;
  std::string log;    // %T: the target's host:port, %P: a closed port
  bool end_data = false;
  // By how much the counter of refused dials must grow. It stays 0 for other failures, which shows
  // that they are not counted under this reason.
  std::uint64_t refused_dials = 0;
};

// The moment of the failure decides what is relayed. Before a final response head has come, the
// server gets nothing. After it, the head and the good part of the body are already out: of 5
// announced bytes "abc" arrives, and a broken chunked body stops after its first chunk without the
// closing zero chunk.
const FailureCase kFailureCases[] = {
    {"stream ends before anything", "", "", "",
     R"({"level":"error","msg":"failed to read http request","error":"EOF"})", true},
    {"stream ends inside the head", "GET http://x/ HTTP/1.1\r\nHost", "", "",
     R"({"level":"error","msg":"failed to read http request","error":"unexpected EOF"})", true},
    {"two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "", "",
     R"({"level":"error","msg":"failed to read http request","error":"too many Host headers"})"},
    {"origin form is not forwarded", "GET /a HTTP/1.1\r\nHost: %T\r\n\r\n", "", "",
     R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"unsupported protocol scheme \"\"","host":"%T"})"},
    {"unknown scheme", "GET ftp://%T/a HTTP/1.1\r\n\r\n", "", "",
     R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"unsupported protocol scheme \"ftp\"","host":"%T"})"},
    {"connection refused", "GET http://127.0.0.1:%P/ HTTP/1.1\r\n\r\n", "", "",
     R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"dial tcp 127.0.0.1:%P: connect: connection refused","host":"127.0.0.1:%P"})",
     false, 1},
    {"target closes without answering", "GET http://%T/ HTTP/1.1\r\n\r\n", "\n", "",
     R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"EOF","host":"%T"})"},
    {"six informational answers", "GET http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
     "HTTP/1.1 103 Early Hints\r\n\r\nHTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
     "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
     "",
     R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"net/http: too many 1xx informational responses","host":"%T"})"},
    {"body shorter than announced", "GET http://%T/ HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
     "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabc",
     R"({"level":"error","msg":"failed to write response to the client","error":"unexpected EOF"})"},
    {"broken chunked body", "GET http://%T/ HTTP/1.1\r\n\r\n",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY",
     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
     R"({"level":"error","msg":"failed to write response to the client","error":"malformed chunked encoding"})"},
};

TEST(ServeHTTP, FailuresAreLoggedAndCloseTheStream) {
  for (const auto& c : kFailureCases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Target t(io);
    std::string closed_port;
    {
      // Port 0 lets the system pick a free port. The acceptor closes at the end of this block,
      // leaving a port number where nobody listens, so that a dial to it is refused.
      asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      closed_port = std::to_string(a.local_endpoint().port());
    }
    if (!c.reply.empty()) {
      // A lone newline stands for a target that accepts and closes without a byte, because an
      // empty reply already means that no target is started.
      t.reply = c.reply == "\n" ? "" : c.reply;
      // The target hangs up after its bytes, so a body that is too short ends in an error at once
      // instead of waiting for more data.
      t.close_after = true;
      peerexit::testing::start_target(t);
    }
    // Fills request and expected log entry with the same values. The target's address is used even
    // in cases that never start it.
    auto fill = [&](std::string s) { return replace_all(replace_all(s, "%T", t.address()), "%P", closed_port); };
    const auto before = metrics::stats().snapshot().dial_failures;
    auto o = run_proxy(io, basic_config(), fill(c.request), c.end_data);
    const auto refused = static_cast<std::size_t>(metrics::DialFailure::refused);
    EXPECT_EQ(metrics::stats().snapshot().dial_failures[refused] - before[refused], c.refused_dials);
    EXPECT_EQ(o.out, c.relayed);
    // Demands exactly one entry: a failure that is logged twice, or not at all, fails here as
    // well.
    EXPECT_THAT(o.logs, ElementsAre(fill(c.log)));
    EXPECT_EQ(o.closes, 1);
  }
}

// Nothing that a silent peer does holds a stream for ever: the request head
// has a limit from the stream's opening, a target's answer (and its TLS
// handshake) one from the request's end. Each case would hang without its
// limit.
TEST(ServeHTTP, TimeLimits) {
  // Only the last case uses TLS; the others do not need the certificate authority.
  peerexit::testing::install_test_ca();
  struct Case {
    const char* name;
    std::string request;  // %T: the target's host:port
    bool target;
    std::string log;
  };
  // The error text tells which limit fired, since both are set to the same length. The first two
  // cases never complete a head; the next two have sent a full request, one of them with a body;
  // the last gets no answer to its TLS handshake.
  const Case cases[] = {
      {"request head never completes", "GET http://127.0.0.1/ HTTP/1.1\r\nHost", false,
       R"({"level":"error","msg":"failed to read http request","error":"i/o timeout"})"},
      {"nothing ever sent", "", false, R"({"level":"error","msg":"failed to read http request","error":"i/o timeout"})"},
      {"target never answers", "GET http://%T/ HTTP/1.1\r\n\r\n", true,
       R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"net/http: timeout awaiting response headers","host":"%T"})"},
      {"target never answers a body's end", "POST http://%T/ HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", true,
       R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"net/http: timeout awaiting response headers","host":"%T"})"},
      {"target never answers the TLS handshake", "GET https://%T/ HTTP/1.1\r\n\r\n", true,
       R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"net/http: TLS handshake timeout","host":"%T"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Target t(io);
    t.until = "never sent";  // takes whatever comes and answers nothing
    t.close_after = false;
    // The cases without a target fail while the request head is still being read, before there is
    // anything to dial.
    if (c.target) peerexit::testing::start_target(t);
    Config cfg = basic_config();
    // Short enough to keep the test quick. Both limits are set in every case, although each case
    // runs into just one.
    cfg.RequestHeadTimeout = std::chrono::milliseconds(200);
    cfg.ResponseHeadTimeout = std::chrono::milliseconds(200);
    auto fill = [&](std::string s) { return replace_all(s, "%T", t.address()); };
    auto o = run_proxy(io, cfg, fill(c.request));
    EXPECT_EQ(o.out, "");
    EXPECT_THAT(o.logs, ElementsAre(fill(c.log)));
    EXPECT_EQ(o.closes, 1);
  }
}

TEST(ServeHTTP, DialContextErrorIsLogged) {
  asio::io_context io;
  Config cfg;
  // Kept under its concrete type so that the scripted error can be set before the dialer goes into
  // the configuration.
  auto d = std::make_shared<peerexit::testing::PipeDialer>(io.get_executor());
  d->context_error = "no dial function";
  cfg.Dialer = d;
  auto o = run_proxy(io, cfg, "GET http://example.test/ HTTP/1.1\r\nIpv6: 1\r\n\r\n");
  EXPECT_EQ(o.out, "");
  // This failure has its own message, apart from the one for a failed round trip, and the host is
  // logged as the URL gave it, without a default port.
  EXPECT_THAT(o.logs, ElementsAre(R"({"level":"error","msg":"dial context not found","connected":true,"error":"no dial function","host":"example.test"})"));
  EXPECT_EQ(o.closes, 1);
}

// The two configured family fields steer the proxy and are meant for it alone. They are sent in a
// different letter case than configured, "ipv6" and "IPV4" against "Ipv6" and "Ipv4", so removing
// them must not depend on case.
TEST(ServeHTTP, FamilyFieldsNeverReachTheTarget) {
  asio::io_context io;
  Target t(io);
  t.reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  peerexit::testing::start_target(t);
  auto o = run_proxy(io, basic_config(), "GET http://" + t.address() + "/ HTTP/1.1\r\nipv6: yes\r\nIPV4: yes\r\n\r\n");
  // Comparing the whole head, not searching for the names, also shows that the usual fields are
  // still added when the family fields are taken out.
  EXPECT_EQ(t.received, "GET / HTTP/1.1\r\nHost: " + t.address() + "\r\n" + kUA + kAE + "\r\n");
  EXPECT_EQ(o.out, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
}

// The proxy itself is the TLS client here: the server sends an https URL in plain HTTP and gets
// the decrypted answer back.
TEST(ServeHTTP, HttpsOverOwnTls) {
  // The test authority must be known before the first handshake; otherwise the case with the
  // matching certificate would fail verification too.
  peerexit::testing::install_test_ca();
  struct Case {
    const char* name;
    const char* bind;
    bool ok;
  };
  const Case cases[] = {
      {"certificate for the URL's address", "127.0.0.1", true},
      {"certificate for another address", "127.0.0.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Target t(io, c.bind);
    t.tls = true;
    t.reply = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret";
    peerexit::testing::start_target(t);
    auto o = run_proxy(io, basic_config(), "GET https://" + t.address() + "/s HTTP/1.1\r\n\r\n");
    EXPECT_EQ(o.closes, 1);
    if (c.ok) {
      // Inside the TLS connection the head is the same as on the plain path, with the path alone
      // in the request line and the scheme left out.
      EXPECT_EQ(t.received, "GET /s HTTP/1.1\r\nHost: " + t.address() + "\r\n" + kUA + kAE + "\r\n");
      EXPECT_EQ(o.out, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
      EXPECT_THAT(o.logs, IsEmpty());
    } else {
      EXPECT_EQ(o.out, "");
      // An ASSERT, because the next line reads the first entry and must not run on an empty list.
      ASSERT_EQ(o.logs.size(), 1u);
      // Only the beginning is compared, which leaves the detailed reason behind it open.
      EXPECT_THAT(o.logs[0], StartsWith(R"({"level":"error","msg":"failed to do a round trip","connected":true,"error":"tls: failed to verify certificate)"));
    }
  }
}

}  // namespace
}  // namespace peerexit::client
