// DNS over TCP under fault injection: the server's stream fails its n-th
// operation for every n until the reply goes out whole, and the reply
// leaves in pieces of every size. A connection cut part way must come back
// as EOF at a message boundary and as unexpected EOF inside one, never as
// a hang; any piece size must give the reply sent at once.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "dns/exchange.hpp"
#include "dns/message.hpp"
#include "fake_server.hpp"
#include "support/fault_stream.hpp"
#include "support/socket_stream.hpp"
#include "util/errors.hpp"

namespace peerexit::dns::testing {
namespace {

using namespace std::chrono_literals;
using peerexit::testing::FailCount;
using peerexit::testing::FaultStream;
using peerexit::testing::kNever;
using peerexit::testing::SocketStream;
using tcp = asio::ip::tcp;

const std::string kName = "www.example.test.";
// Every byte its own operation, so a cut can fall anywhere.
constexpr FaultStream::Options kBytewise{.read_size = 1, .write_size = 1};

// What the server did on its one connection.
struct Served {
  std::size_t framed = 0;  // size of the reply with its length prefix
  std::size_t sent = 0;    // bytes of it that went out
};

awaitable<bool> read_exact(ByteStream& s, Bytes& buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    error_code ec;
    got += co_await s.read_some(asio::buffer(buf.data() + got, buf.size() - got), ec);
    if (ec) co_return false;
  }
  co_return true;
}

// Ends our side first and waits for the client's end, so the client reads
// our end of data rather than a reset.
awaitable<void> hang_up(tcp::socket& sock) {
  error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 512> sink;
  while (!ec) co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
}

awaitable<void> serve_one(tcp::acceptor& acceptor, FailCount& count, FaultStream::Options opts,
                          const ReplyShape& shape, Served& out) {
  error_code ec;
  tcp::socket sock = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
  if (ec) co_return;
  FaultStream s(std::make_unique<SocketStream>(std::move(sock)), count, opts);
  // (No co_await in conditions: g++ 12 may destroy their temporaries twice.)
  Bytes len(2);
  std::optional<SeenQuery> query;
  bool got = co_await read_exact(s, len);
  if (got) {
    Bytes msg(static_cast<std::size_t>(len[0] << 8 | len[1]));
    got = co_await read_exact(s, msg);
    if (got) query = parse_query(msg, true);
  }
  if (query) {
    const Bytes reply = frame(make_reply(*query, shape));
    out.framed = reply.size();
    co_await s.write_all(asio::buffer(reply), ec);
  }
  out.sent = s.written();
  co_await hang_up(static_cast<SocketStream&>(s.inner()).socket());
}

struct Outcome {
  bool ok = false;
  Bytes reply;  // without the random ID
  error_code code;
  std::string text;
  Served served;
};

Outcome ask(const ReplyShape& shape, FailCount& count, FaultStream::Options opts) {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::string address = "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
  Outcome o;
  std::optional<Result<Reply>> r;
  asio::co_spawn(io, serve_one(acceptor, count, opts, shape, o.served), asio::detached);
  asio::co_spawn(io, [&]() -> awaitable<void> {
    // Named arguments only: g++ 12 may destroy temporaries around a
    // co_await twice. The time limit only keeps a hung exchange from
    // hanging the test.
    const Context ctx = Context::background();
    const Dialer dialer{address, 0s};
    const Question q{kName, kTypeA, kClassIN};
    auto got = co_await exchange(ctx, dialer, q, 60s, true);
    r = std::move(got);
  }, asio::detached);
  io.run();
  if (!r) {
    o.text = "did not finish";
  } else if (*r) {
    o.ok = true;
    o.reply.assign((*r)->msg.begin() + std::min<std::size_t>(2, (*r)->msg.size()), (*r)->msg.end());
  } else {
    o.code = r->error().code();
    o.text = r->error().text();
  }
  return o;
}

struct Case {
  const char* name;
  ReplyShape shape;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::vector<Case> cases() {
  std::vector<Record> many;
  for (int i = 1; i <= 16; ++i) many.push_back(a_record(kName, "192.0.2." + std::to_string(i)));
  return {
      {"two_answers", {.answers = {a_record(kName, "192.0.2.1"), a_record(kName, "192.0.2.2")}}},
      {"length_over_255", {.answers = many}},
      {"no_answers", {.rcode = 3}},
  };
}

class ExchangeFault : public ::testing::TestWithParam<Case> {};

TEST_P(ExchangeFault, ACutConnectionIsEofAtABoundaryAndUnexpectedEofInside) {
  FailCount never;
  const Outcome whole = ask(GetParam().shape, never, {});
  ASSERT_TRUE(whole.ok) << whole.text;
  for (std::size_t n = 0; n < 10000; ++n) {
    FailCount count(n);
    const Outcome o = ask(GetParam().shape, count, kBytewise);
    if (!count.tripped()) {
      ASSERT_TRUE(o.ok) << "n = " << n << ": " << o.text;
      EXPECT_EQ(o.reply, whole.reply) << "n = " << n;
      return;
    }
    const std::size_t sent = o.served.sent;
    const bool boundary = sent == 0 || sent == 2;  // nothing, or just the length
    ASSERT_FALSE(o.ok) << "n = " << n;
    EXPECT_EQ(o.code, make_error_code(boundary ? errc::eof : errc::unexpected_eof))
        << "n = " << n << ", " << sent << " bytes sent: " << o.text;
  }
  FAIL() << "still failing after 10000 operations";
}

TEST_P(ExchangeFault, ReplyInPiecesOfAnySizeReadsAsWhole) {
  FailCount never;
  const Outcome whole = ask(GetParam().shape, never, {});
  ASSERT_TRUE(whole.ok) << whole.text;
  for (std::size_t size = 1; size <= whole.served.framed; ++size) {
    FailCount count(kNever);
    const Outcome o = ask(GetParam().shape, count, {.read_size = size, .write_size = size});
    ASSERT_TRUE(o.ok) << "pieces of " << size << ": " << o.text;
    EXPECT_EQ(o.reply, whole.reply) << "pieces of " << size;
  }
}

INSTANTIATE_TEST_SUITE_P(Replies, ExchangeFault, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peerexit::dns::testing
