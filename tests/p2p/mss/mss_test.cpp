/*
 * Tests the multistream-select codec on plain strings, then both negotiating sides over an
 * in-memory pipe. In the negotiation tests the far end is mostly played by raw bytes from
 * write_raw, otherwise by the real counterpart, and run() turns the io_context until no work is
 * left. Coroutines spawned earlier on that context advance in the same turn, which lets dialer and
 * listener talk without threads. Failures arrive as values inside a Result, so the tests check two
 * layers: that the coroutine finished, and that it succeeded.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "p2p/mss/codec.hpp"
#include "p2p/mss/negotiate.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::p2p::mss {
namespace {

using namespace std::string_literals;

TEST(MssCodec, EncodesLengthPrefixedLines) {
  // The prefix counts the trailing newline: "na" is two characters but the length is 3, and the 18
  // characters of the protocol id give 0x13, which is 19.
  EXPECT_EQ(encode_message("na"), "\x03na\n"s);
  EXPECT_EQ(encode_message(kProtocolId), "\x13/multistream/1.0.0\n"s);
  std::string big(200, 'p');
  // 201 is 1 * 128 + 73: the low seven bits with the continuation bit set give 0xc9, then 0x01
  // follows.
  EXPECT_EQ(encode_message(big).substr(0, 2), "\xc9\x01"s);  // 201 as a two-byte uvarint
}

// Separates three outcomes: a whole message, a prefix of one that needs more bytes, and input that
// no further bytes could repair. `consumed` covers prefix, body and newline but nothing behind
// them, so "\x03na\nrest" consumes 4.
TEST(MssCodec, DecodesOrRejects) {
  struct Case {
    std::string in;
    DecodeStatus status;
    std::string msg_or_error;
    std::size_t consumed = 0;
  };
  // With its newline this body is exactly kMaxMessage long, the largest accepted; the two prefix
  // bytes bring `consumed` to kMaxMessage + 2.
  const std::string max_body(kMaxMessage - 1, 'x');
  const std::vector<Case> cases = {
      {"\x03na\nrest"s, DecodeStatus::ok, "na", 4},
      {encode_message(max_body), DecodeStatus::ok, max_body, kMaxMessage + 2},
      {"\x01\n"s, DecodeStatus::ok, "", 2},
      {"\x83\x00na\n"s.substr(0, 0) + "\x83\x80\x00"s, DecodeStatus::ok, "", 0},  // placeholder, replaced below
      {""s, DecodeStatus::need_more, ""},
      {"\x80"s, DecodeStatus::need_more, ""},
      {"\x03na"s, DecodeStatus::need_more, ""},
      {"\x81\x08"s, DecodeStatus::error, "incoming message was too large"},  // 1025
      {"\x03nax"s, DecodeStatus::error, "message did not have trailing newline"},
      {"\x00"s, DecodeStatus::error, "message did not have trailing newline"},
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f"s, DecodeStatus::error, "varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    // This row only marks the spot: its expected values are never compared. The input decoded
    // instead spends three bytes on the prefix (3 + 0 * 128 + 0 * 16384 = 3) and three on "na\n",
    // hence 6 consumed.
    if (c.in == "\x83\x80\x00"s) {
      // A non-minimal prefix (3 for "na\n" spelt in three bytes) is accepted,
      // as go's uvarint reader does.
      auto d = decode_message("\x83\x80\x00na\n"s);
      EXPECT_EQ(d.status, DecodeStatus::ok);
      EXPECT_EQ(d.msg, "na");
      EXPECT_EQ(d.consumed, 6u);
      continue;
    }
    auto d = decode_message(c.in);
    EXPECT_EQ(d.status, c.status) << testing::PrintToString(c.in);
    // msg_or_error is read according to the status; need_more rows have nothing further to
    // compare.
    if (c.status == DecodeStatus::ok) {
      EXPECT_EQ(d.msg, c.msg_or_error);
      EXPECT_EQ(d.consumed, c.consumed);
    } else if (c.status == DecodeStatus::error) {
      EXPECT_EQ(d.error.text(), c.msg_or_error);
      EXPECT_TRUE(d.error.is(make_error_code(errc::protocol_error)));
    }
  }
}

// ---- negotiation over an in-memory connection

template <class T>
std::optional<T> run(asio::io_context& io, awaitable<T> a) {
  // Stays empty if the coroutine threw, so callers test the optional before the Result inside it.
  // io.run() returns once the context has no work left, and restart() is needed because a finished
  // context would make the next run() return at once.
  std::optional<T> out;
  asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (!e) out = std::move(v);
  });
  io.run();
  io.restart();
  return out;
}

// `bytes` is taken by value so that the coroutine's frame owns the buffer while the write is
// suspended.
awaitable<Status> write_raw(ByteStream& s, std::string bytes) {
  error_code ec;
  co_await s.write_all(asio::buffer(bytes), ec);
  if (ec) co_return fail(ec);
  co_return Status{};
}

awaitable<Result<std::string>> read_n(ByteStream& s, std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so this loops until n have arrived; an error
  // before that discards the partial data.
  while (got < n) {
    error_code ec;
    got += co_await s.read_some(asio::buffer(out.data() + got, n - got), ec);
    if (ec) co_return fail(ec);
  }
  co_return out;
}

// One read and no loop, so that a test can see what arrives together; read_n would hide a message
// split over two writes.
awaitable<Result<std::string>> read_once(ByteStream& s) {
  std::string out(4096, '\0');
  error_code ec;
  std::size_t n = co_await s.read_some(asio::buffer(out), ec);
  if (ec) co_return fail(ec);
  out.resize(n);
  co_return out;
}

// `io` is declared first and therefore destroyed last, after the two stream ends that use its
// executor.
struct Pipe {
  asio::io_context io;
  std::unique_ptr<ByteStream> dialer, listener;
  Pipe() { std::tie(dialer, listener) = make_memory_pipe(io.get_executor()); }
};

awaitable<Result<std::string>> listen_for(ByteStream& s, std::string proto) {
  std::function<bool(std::string_view)> supported = [proto](std::string_view p) { return p == proto; };
  co_return co_await negotiate(s, std::move(supported));
}

// The listener keeps what a lazy dialer sent right behind its proposal, and
// the dialer keeps what followed the echo: nothing is swallowed either way.
TEST(MssNegotiate, BytesBehindTheLastMessageStayInTheStream) {
  Pipe p;
  std::string lazy = encode_message(kProtocolId) + encode_message("/proxy/0.0.1") + "CONNECT x:443 HTTP/1.1\r\n";
  // This write finishes with no reader running, so header, proposal and early data all lie in the
  // pipe before the listener starts. That is the situation in which a listener reading ahead would
  // swallow the CONNECT line.
  ASSERT_TRUE(run(p.io, write_raw(*p.dialer, lazy))->has_value());
  auto chosen = run(p.io, listen_for(*p.listener, "/proxy/0.0.1"));
  ASSERT_TRUE(chosen && chosen->has_value()) << chosen->error().text();
  EXPECT_EQ(**chosen, "/proxy/0.0.1");
  // 24 is the exact length of the CONNECT line including "\r\n", so one swallowed byte would leave
  // the read short.
  EXPECT_EQ(**run(p.io, read_n(*p.listener, 24)), "CONNECT x:443 HTTP/1.1\r\n");

  // Listener side answered header + echo; add TLS-ish bytes behind them.
  Pipe q;
  std::string reply = encode_message(kProtocolId) + encode_message("/tls/1.0.0") + "\x16\x03\x01";
  // The whole reply is queued before the dialer has sent anything; the dialer must stop reading
  // right after the echoed protocol.
  ASSERT_TRUE(run(q.io, write_raw(*q.listener, reply))->has_value());
  auto sel = run(q.io, select_one(*q.dialer, "/tls/1.0.0"));
  ASSERT_TRUE(sel && sel->has_value()) << sel->error().text();
  EXPECT_EQ(**run(q.io, read_n(*q.dialer, 3)), "\x16\x03\x01"s);
}

TEST(MssNegotiate, DialerSendsHeaderAndProposalInOneWrite) {
  Pipe p;
  // The stream is passed as a parameter, which is kept in the coroutine's frame. A captured
  // reference would belong to the temporary lambda, gone before the coroutine resumes.
  asio::co_spawn(p.io, [](ByteStream& s) -> awaitable<void> { (void)co_await select_one(s, "/yamux/1.0.0"); }(*p.dialer),
                 asio::detached);
  std::optional<Result<std::string>> first;
  asio::co_spawn(p.io, read_once(*p.listener), [&](std::exception_ptr, Result<std::string> r) {
    first = std::move(r);
    p.listener->close();  // ends the waiting dialer
  });
  p.io.run();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(**first, encode_message(kProtocolId) + encode_message("/yamux/1.0.0"));
}

TEST(MssNegotiate, ListenerAnswersNaThenAcceptsAndDialerFallsBack) {
  Pipe p;
  std::optional<Result<std::string>> listened;
  // Only spawned here; the listener makes progress inside the run() below, which drives both sides
  // on the same context. It refuses "/a", and the dialer then proposes "/b".
  asio::co_spawn(p.io, listen_for(*p.listener, "/b"), [&](std::exception_ptr, Result<std::string> r) { listened = r; });
  auto chosen = run(p.io, select_one_of(*p.dialer, {"/a", "/b"}));
  ASSERT_TRUE(chosen && chosen->has_value()) << chosen->error().text();
  EXPECT_EQ(**chosen, "/b");
  ASSERT_TRUE(listened && listened->has_value());
  EXPECT_EQ(**listened, "/b");
}

TEST(MssNegotiate, LsAndUnknownGetNa) {
  Pipe p;
  std::string in = encode_message(kProtocolId) + encode_message("ls") + encode_message("/nope");
  ASSERT_TRUE(run(p.io, write_raw(*p.dialer, in))->has_value());
  std::optional<Result<std::string>> listened;
  // The predicate would accept "ls", yet the expected answer is "na": the negotiation treats "ls"
  // as a request of its own and never as a protocol to choose.
  asio::co_spawn(p.io, listen_for(*p.listener, "ls"), [&](std::exception_ptr, Result<std::string> r) { listened = r; });
  std::string want = encode_message(kProtocolId) + encode_message("na") + encode_message("na");
  std::optional<Result<std::string>> answers;
  asio::co_spawn(p.io, read_n(*p.dialer, want.size()), [&](std::exception_ptr, Result<std::string> r) {
    answers = std::move(r);
    EXPECT_FALSE(listened.has_value());  // still waiting for a proposal it knows
    p.dialer->close();
  });
  p.io.run();
  ASSERT_TRUE(answers && answers->has_value());
  EXPECT_EQ(**answers, want);
  ASSERT_TRUE(listened && !listened->has_value());
  // The dialer closed between two messages, which gives a plain "EOF"; a cut inside a message
  // reads "unexpected EOF", as the table in the next test shows.
  EXPECT_EQ(listened->error().text(), "EOF");
}

TEST(MssNegotiate, FailuresAreErrorValues) {
  struct Case {
    const char* name;
    std::string peer_bytes;  // what the other side sends before hanging up
    bool close_after;
    bool as_dialer;
    std::string want;
  };
  // Most rows fail on the bytes alone. The two eof rows need the peer to stop writing, as the
  // listener would otherwise keep waiting for more. In "too long", 1024 characters plus the
  // newline make 1025, and in "no newline" the third counted byte is 'y'.
  const std::vector<Case> cases = {
      {"na", encode_message(kProtocolId) + encode_message("na"), false, true, "protocols not supported: [/x]"},
      {"odd answer", encode_message(kProtocolId) + encode_message("/y"), false, true, "unrecognized response: /y"},
      {"wrong header to dialer", encode_message("/multistream/2.0.0"), false, true, "client connected with incorrect version"},
      {"wrong header to listener", encode_message("/multistream/2.0.0"), false, false, "client connected with incorrect version"},
      {"too long", encode_message(kProtocolId) + encode_message(std::string(1024, 'a')), false, false, "incoming message was too large"},
      {"no newline", encode_message(kProtocolId) + "\x03/xy"s, false, false, "message did not have trailing newline"},
      {"eof inside message", encode_message(kProtocolId) + "\x05/x"s, true, false, "unexpected EOF"},
      {"eof between messages", encode_message(kProtocolId), true, false, "EOF"},
  };
  for (const auto& c : cases) {
    Pipe p;
    ByteStream& self = c.as_dialer ? *p.dialer : *p.listener;
    ByteStream& peer = c.as_dialer ? *p.listener : *p.dialer;
    ASSERT_TRUE(run(p.io, write_raw(peer, c.peer_bytes))->has_value());
    // Ends only the peer's sending direction, after its bytes were queued, so the side under test
    // reads them first and then meets the end.
    if (c.close_after) static_cast<MemoryPipeEnd&>(peer).close_write();
    std::optional<Error> err;
    if (c.as_dialer) {
      auto r = run(p.io, select_one(self, "/x"));
      // The coroutine itself must complete without an exception; the expected failure sits in the
      // inner Result.
      ASSERT_TRUE(r.has_value());
      if (!*r) err = r->error();
    } else {
      auto r = run(p.io, listen_for(self, "/x"));
      ASSERT_TRUE(r.has_value());
      if (!*r) err = r->error();
    }
    ASSERT_TRUE(err.has_value()) << c.name;
    EXPECT_EQ(err->text(), c.want) << c.name;
  }
}

TEST(MssNegotiate, ReadDeadlineEndsAStalledNegotiation) {
  Pipe p;
  // The dialer never sends anything, so this deadline is what ends the listener's read and lets
  // run() return.
  p.listener->set_read_deadline(SteadyClock::now() + std::chrono::milliseconds(1));
  auto r = run(p.io, listen_for(*p.listener, "/x"));
  ASSERT_TRUE(r.has_value() && !r->has_value());
  EXPECT_TRUE(r->error().is(make_error_code(errc::timeout)));
}

}  // namespace
}  // namespace peerexit::p2p::mss
