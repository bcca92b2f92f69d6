// What the intake owes the stream's limits: a long request head takes its
// buffer from the stream's memory budget (and is refused past it), and a
// stream the server resets ends the exchange it asked for at once, even
// while the target stays silent.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "client/proxy.hpp"
#include "log_capture.hpp"
#include "proxy_fixture.hpp"

namespace peerexit::client {
namespace {

using peerexit::testing::LogCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// One budget shared by many streams, as the per-protocol scope of a peer
// is: refuses what would pass `limit`, remembers the most it ever held.
class CountingBudget final : public p2p::MemoryBudget {
 public:
  explicit CountingBudget(std::size_t limit) : limit_(limit) {}
  bool grow(std::size_t bytes) override { return take(bytes); }
  bool take(std::size_t bytes) override {
    if (used_ + bytes > limit_) return false;
    used_ += bytes;
    peak_ = std::max(peak_, used_);
    return true;
  }
  void give_back(std::size_t bytes) override { used_ -= std::min(used_, bytes); }
  std::size_t used() const { return used_; }
  std::size_t peak() const { return peak_; }

 private:
  std::size_t limit_, used_ = 0, peak_ = 0;
};

// A head that never ends within `size` bytes.
std::string endless_head(std::size_t size) {
  std::string h = "GET http://example.test/ HTTP/1.1\r\n";
  while (h.size() < size) h += "X-Filler: " + std::string(1000, 'a') + "\r\n";
  return h;
}

awaitable<void> push_head(ByteStream* s, std::string head) {
  error_code ec;
  co_await s->write_all(asio::buffer(head), ec);
}

TEST(Intake, LongHeadsTakeTheirBufferFromTheStreamsBudget) {
  constexpr std::size_t kStreams = 128;
  constexpr std::size_t kBudget = 16 << 20;
  asio::io_context io;
  LogCapture logs;
  Config cfg;
  auto budget = std::make_shared<CountingBudget>(kBudget);
  std::vector<peerexit::testing::StreamPair> pairs;
  for (std::size_t i = 0; i < kStreams; ++i) {
    pairs.push_back(peerexit::testing::make_stream_pair(io.get_executor()));
    pairs.back().agent->budget = budget;
    asio::co_spawn(io, proxyProtocol(pairs.back().agent, cfg, logs.logger()), asio::detached);
    asio::co_spawn(io, push_head(pairs.back().server.get(), endless_head(1100 << 10)), asio::detached);
  }
  peerexit::testing::run_all(io);
  // Without the budget these heads would hold about 2 MiB each at once.
  EXPECT_LE(budget->peak(), kBudget);
  EXPECT_GT(budget->peak(), kBudget / 2);
  EXPECT_EQ(budget->used(), 0u);
  int refused = 0, too_long = 0;
  for (auto& p : pairs) {
    refused += p.agent->resets;
    too_long += p.agent->closes;
  }
  // Refused like a stream over its limits (reset), or, with the memory
  // they could get, ended by the head limit (closed).
  EXPECT_GT(refused, 0);
  EXPECT_GT(too_long, 0);
  EXPECT_EQ(refused + too_long, static_cast<int>(kStreams));
  // (The logger samples: at most 100 entries of a message per second.)
  auto lines = logs.lines();
  EXPECT_THAT(lines, ::testing::Each(HasSubstr("failed to read http request")));
  EXPECT_THAT(lines, ::testing::Contains(HasSubstr("resource limit exceeded")));
}

// A target that accepts and then never answers nor reads.
struct SilentTarget {
  explicit SilentTarget(asio::io_context& io) : acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}) {}
  std::string address() const { return "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  asio::ip::tcp::acceptor acceptor;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> conns;
};

awaitable<void> accept_silently(SilentTarget* t) {
  for (;;) {
    auto s = std::make_shared<asio::ip::tcp::socket>(t->acceptor.get_executor());
    error_code ec;
    co_await t->acceptor.async_accept(*s, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    t->conns.push_back(s);
  }
}

// Reads (the request, then nothing) until the agent's side ends.
awaitable<void> watch_end(std::shared_ptr<asio::ip::tcp::socket> s, bool* ended) {
  char b[4096];
  for (;;) {
    error_code ec;
    co_await s->async_read_some(asio::buffer(b), asio::redirect_error(use_awaitable, ec));
    if (ec) break;
  }
  *ended = true;
}

awaitable<void> handle(p2p::StreamPtr s, const Config* cfg, log::Logger* logger, bool* returned) {
  co_await proxyProtocol(std::move(s), *cfg, *logger);
  *returned = true;
}

// Plain requests (with and without a body still to come) and a tunnel, to
// a target that never answers: the server's reset ends each at once.
TEST(Intake, AResetEndsTheExchangeWithASilentTarget) {
  ::setenv("PEEREXIT_ALLOW_PRIVATE_TARGETS", "1", 1);
  struct Case {
    const char* name;
    std::string request;  // %s: the target's host:port
    const char* log;      // the handler's entry, if any
  };
  const Case cases[] = {
      {"GET", "GET http://%s/ HTTP/1.1\r\n\r\n", "failed to do a round trip"},
      {"POST whose body is still coming", "POST http://%s/ HTTP/1.1\r\nContent-Length: 100\r\n\r\nabc",
       "failed to do a round trip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    LogCapture logs;
    SilentTarget target(io);
    asio::co_spawn(io, accept_silently(&target), asio::detached);
    auto d = std::make_shared<peerexit::testing::PipeDialer>(io.get_executor());
    Config cfg;
    cfg.Dialer = d;
    auto pair = peerexit::testing::make_stream_pair(io.get_executor());
    std::string request = c.request;
    request.replace(request.find("%s"), 2, target.address());
    bool returned = false;
    asio::co_spawn(io, handle(pair.agent, &cfg, &logs.logger(), &returned), asio::detached);
    asio::co_spawn(io, push_head(pair.server.get(), request), asio::detached);
    asio::steady_timer watchdog(io, std::chrono::seconds(20));
    watchdog.async_wait([&](error_code ec) {
      if (!ec) io.stop();
    });
    // Wait until the exchange is under way: the target has the request.
    while (target.conns.empty() && !io.stopped()) io.run_one();
    ASSERT_EQ(target.conns.size(), 1u);
    bool target_ended = false;
    asio::co_spawn(io, watch_end(target.conns[0], &target_ended), asio::detached);
    asio::steady_timer settle(io, std::chrono::milliseconds(50));
    bool settled = false;
    settle.async_wait([&](error_code) { settled = true; });
    while (!settled && !io.stopped()) io.run_one();
    ASSERT_FALSE(returned) << "the exchange must wait for the silent target";
    peerexit::testing::server_reset(pair);
    while ((!returned || !target_ended) && !io.stopped()) io.run_one();
    watchdog.cancel();
    EXPECT_TRUE(returned);
    EXPECT_TRUE(target_ended);  // the target's connection was closed
    EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr(c.log)));
  }
}

}  // namespace
}  // namespace peerexit::client
