// Flow control against a raw peer: send and receive windows, their
// growth, and the memory budget that bounds it.
#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace peerexit::p2p::yamux::test {
namespace {

using FT = FrameType;
constexpr std::uint16_t SYN = flag::syn, ACK = flag::ack, FIN = flag::fin, RST = flag::rst;

TEST(YamuxSession, SendWindowIsHonouredAndFramesStaySmall) {
  RawPeer p;
  auto s = *p.open();
  p.send(hdr(FT::window_update, ACK, 1, 0));
  std::string data(kInitialWindow + 100 * 1024, 'd');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  auto w = p.write(s, data);
  std::string got;
  for (auto& f : p.frames()) {
    if (f.h.type != FT::data) continue;
    EXPECT_LE(f.h.length, 64u * 1024 - kHeaderSize);
    got += f.payload;
  }
  EXPECT_EQ(got.size(), kInitialWindow);
  EXPECT_FALSE(w->has_value());
  p.send(hdr(FT::window_update, 0, 1, 100 * 1024));
  for (auto& f : p.frames()) got += f.payload;
  ASSERT_TRUE(w->has_value());
  EXPECT_FALSE(**w);
  EXPECT_EQ(got, data);
}

TEST(YamuxSession, ReceiveWindowIsCreditedAfterHalfIsRead) {
  RawPeer p;
  p.send(hdr(FT::window_update, SYN, 2, 0));
  auto s = p.accepted.at(0);
  std::string chunk(64 * 1024, 'c');
  for (int i = 0; i < 4; ++i) p.send(hdr(FT::data, 0, 2, chunk.size()), chunk);  // the whole window
  EXPECT_TRUE(p.frames().empty());
  s->set_read_deadline(SteadyClock::time_point::min());
  EXPECT_EQ(p.read_ready(s).size(), kInitialWindow);
  // Read in 64 KiB steps: an update each time half the window is free.
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::window_update, ACK, 2, 0),
                                              hdr(FT::window_update, 0, 2, kInitialWindow / 2),
                                              hdr(FT::window_update, 0, 2, kInitialWindow / 2)}));
  EXPECT_EQ(p.session->num_streams(), 1u);
  EXPECT_FALSE(p.closed.has_value());
}

TEST(YamuxSession, ClosedStreamDropsDataButKeepsCreditingTheWindow) {
  RawPeer p;
  p.send(hdr(FT::window_update, SYN, 2, 0));
  auto s = p.accepted.at(0);
  s->close();
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::window_update, ACK, 2, 0), hdr(FT::window_update, FIN, 2, 0)}));
  std::string chunk(64 * 1024, 'c');
  for (int i = 0; i < 6; ++i) p.send(hdr(FT::data, 0, 2, chunk.size()), chunk);  // more than one window
  auto hs = p.headers();
  ASSERT_FALSE(hs.empty());
  std::uint64_t credited = 0;
  for (auto& h : hs) {
    EXPECT_EQ(h.type, FT::window_update);
    credited += h.length;
  }
  EXPECT_GE(credited, 2u * 64 * 1024);
  EXPECT_FALSE(p.closed.has_value());
  error_code ec;
  p.read_ready(s, &ec);
  EXPECT_EQ(ec, make_error_code(errc::closed));
  // Released while the peer still sends: kept (and drained) until its FIN.
  p.accepted.clear();
  s.reset();
  EXPECT_EQ(p.session->num_streams(), 1u);
  p.send(hdr(FT::window_update, FIN, 2, 0));
  EXPECT_EQ(p.session->num_streams(), 0u);
  EXPECT_TRUE(p.frames().empty());
}

// The peer sends all the credit it has, the reader takes it all at once, for
// eight rounds well inside 4 RTTs; returns the largest credit the peer got.
std::uint64_t fill_and_read(RawPeer& p, Config::Clock::time_point& now, const StreamPtr& s, std::uint32_t id) {
  std::uint64_t credit = kInitialWindow, most = 0;
  for (int round = 0; round < 8; ++round) {
    now += std::chrono::milliseconds(5);
    for (std::uint64_t off = 0; off < credit; off += 60000) {
      auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(60000, credit - off));
      p.send(hdr(FT::data, 0, id, n), std::string(n, 'w'));
    }
    EXPECT_EQ(p.read_ready(s).size(), credit);
    credit = 0;
    for (auto& h : p.headers()) credit += h.length;
    most = std::max(most, credit);
  }
  return most;
}

TEST(YamuxSession, WindowGrowsWhileTheReaderKeepsUpWithinFourRtts) {
  auto now = Config::Clock::time_point{} + std::chrono::hours(1);
  auto cfg = quiet_config();
  cfg.measure_rtt = true;
  cfg.max_window = 2 * 1024 * 1024;
  cfg.clock = [&now] { return now; };
  RawPeer p(true, cfg);
  auto ping = p.headers().at(0);
  now += std::chrono::milliseconds(10);
  p.send(hdr(FT::ping, ACK, 0, ping.length));  // RTT 10 ms
  p.send(hdr(FT::window_update, SYN, 2, 0));
  auto s = p.accepted.at(0);
  p.read_ready(s);
  p.frames();  // the ACK

  EXPECT_EQ(fill_and_read(p, now, s, 2), cfg.max_window);
  EXPECT_FALSE(p.closed.has_value());

  // A reader slower than 4 RTTs keeps the window as it is.
  p.send(hdr(FT::window_update, SYN, 4, 0));
  auto slow = p.accepted.at(1);
  p.read_ready(slow);
  p.frames();
  now += std::chrono::seconds(1);
  p.send(hdr(FT::data, 0, 4, 200000), std::string(200000, 's'));
  p.read_ready(slow);
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, 0, 4, kInitialWindow / 2)});
}

// Counts what a stream's growth asked for and allows it up to a cap.
struct CappedBudget final : MemoryBudget {
  explicit CappedBudget(std::size_t cap) : cap(cap) {}
  bool grow(std::size_t bytes) override {
    if (taken + bytes > cap) return false;
    taken += bytes;
    return true;
  }
  std::size_t cap, taken = 0;
};

// Growth asks the stream's budget first: the window stops where the budget
// does (the peer's credit never passes it), and a budget that is gone
// allows nothing more.
TEST(YamuxSession, WindowGrowsOnlyAsFarAsTheBudgetAllows) {
  struct Case {
    const char* name;
    std::size_t cap;
    bool expire;
    std::uint64_t window;
  } cases[] = {
      {"room for one doubling", kInitialWindow + kInitialWindow / 2, false, 2 * kInitialWindow},
      {"room for two", 3 * kInitialWindow, false, 4 * kInitialWindow},
      {"no room", 0, false, kInitialWindow},
      {"budget dropped", 1 << 30, true, kInitialWindow},
  };
  for (const auto& c : cases) {
    auto now = Config::Clock::time_point{} + std::chrono::hours(1);
    auto cfg = quiet_config();
    cfg.measure_rtt = true;
    cfg.max_window = 16 * 1024 * 1024;
    cfg.clock = [&now] { return now; };
    RawPeer p(true, cfg);
    auto ping = p.headers().at(0);
    now += std::chrono::milliseconds(10);
    p.send(hdr(FT::ping, ACK, 0, ping.length));
    p.send(hdr(FT::window_update, SYN, 2, 0));
    auto s = p.accepted.at(0);
    auto budget = std::make_shared<CappedBudget>(c.cap);
    s->set_memory_budget(budget);
    if (c.expire) budget.reset();
    p.read_ready(s);
    p.frames();
    EXPECT_EQ(fill_and_read(p, now, s, 2), c.window) << c.name;
    if (budget) {
      EXPECT_EQ(budget->taken, c.window - kInitialWindow) << c.name;
    }
    EXPECT_FALSE(p.closed.has_value()) << c.name;
  }
}

}  // namespace
}  // namespace peerexit::p2p::yamux::test
