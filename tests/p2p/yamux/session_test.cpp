#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace peerexit::p2p::yamux::test {
namespace {

using FT = FrameType;
constexpr std::uint16_t SYN = flag::syn, ACK = flag::ack, FIN = flag::fin, RST = flag::rst;

TEST(YamuxSession, OpenUsesOddIdsAndSendsSynDataThenSeparateFin) {
  RawPeer p;  // session is the client
  auto s = p.open();
  ASSERT_TRUE(s.has_value());
  auto w = p.write(*s, "hello");
  ASSERT_TRUE(w->has_value());
  EXPECT_FALSE(**w);
  (*s)->close_write();
  auto s3 = p.open();
  ASSERT_TRUE(s3.has_value());
  auto f = p.frames();
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].h, hdr(FT::window_update, SYN, 1, 0));
  EXPECT_EQ(f[1].h, hdr(FT::data, 0, 1, 5));
  EXPECT_EQ(f[1].payload, "hello");
  EXPECT_EQ(f[2].h, hdr(FT::window_update, FIN, 1, 0));  // never FIN on the data frame
  EXPECT_EQ(f[3].h, hdr(FT::window_update, SYN, 3, 0));

  RawPeer server(false);
  auto s2 = server.open();
  ASSERT_TRUE(s2.has_value());
  EXPECT_EQ(server.headers(), std::vector<Header>{hdr(FT::window_update, SYN, 2, 0)});
}

TEST(YamuxSession, InboundStreamIsHandedOverAndAckedOnFirstUse) {
  RawPeer p;
  p.send(hdr(FT::window_update, SYN, 2, 0));
  p.send(hdr(FT::data, 0, 2, 3), "req");
  ASSERT_EQ(p.accepted.size(), 1u);
  EXPECT_TRUE(p.frames().empty());  // nothing until the handler uses the stream
  EXPECT_EQ(p.read_ready(p.accepted[0]), "req");
  auto w = p.write(p.accepted[0], "resp");
  auto f = p.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h, hdr(FT::window_update, ACK, 2, 0));
  EXPECT_EQ(f[1].h, hdr(FT::data, 0, 2, 4));
  EXPECT_EQ(f[1].payload, "resp");

  // A SYN may carry data, and a larger configured window is granted with the ACK.
  auto cfg = quiet_config();
  cfg.initial_window = 1024 * 1024;
  RawPeer q(true, cfg);
  q.send(hdr(FT::data, SYN, 4, 2), "hi");
  ASSERT_EQ(q.accepted.size(), 1u);
  EXPECT_EQ(q.read_ready(q.accepted[0]), "hi");
  EXPECT_EQ(q.headers(), std::vector<Header>{hdr(FT::window_update, ACK, 4, 1024 * 1024 - kInitialWindow)});
}

TEST(YamuxSession, HalfCloseInEitherOrder) {
  for (bool peer_first : {true, false}) {
    SCOPED_TRACE(peer_first ? "peer FIN first" : "our FIN first");
    RawPeer p;
    auto s = *p.open();
    p.send(hdr(FT::window_update, ACK, 1, 0));
    if (peer_first) {
      p.send(hdr(FT::data, 0, 1, 4), "data");
      p.send(hdr(FT::window_update, FIN, 1, 0));
      error_code ec;
      EXPECT_EQ(p.read_ready(s, &ec), "data");
      EXPECT_EQ(ec, make_error_code(errc::eof));
      EXPECT_FALSE(**p.write(s, "still"));  // our direction is open
      s->close_write();
    } else {
      s->close_write();
      auto late = p.write(s, "x");
      EXPECT_EQ(**late, make_error_code(errc::closed));
      p.send(hdr(FT::data, 0, 1, 4), "more");
      p.send(hdr(FT::window_update, FIN, 1, 0));
      error_code ec;
      EXPECT_EQ(p.read_ready(s, &ec), "more");
      EXPECT_EQ(ec, make_error_code(errc::eof));
    }
    auto hs = p.headers();
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back(), hdr(FT::window_update, FIN, 1, 0));
    s.reset();  // both sides done: the session forgets the stream
    EXPECT_EQ(p.session->num_streams(), 0u);
    EXPECT_TRUE(p.frames().empty());  // and sends no RST for it
  }
}

TEST(YamuxSession, ResetEitherWayEndsPendingOperations) {
  RawPeer p;
  auto s = *p.open();
  p.settle();
  p.frames();
  std::string big(kInitialWindow + 10, 'x');
  auto w = p.write(s, big);  // waits for window after 256 KiB
  EXPECT_FALSE(w->has_value());
  p.send(hdr(FT::window_update, RST, 1, 0));
  ASSERT_TRUE(w->has_value());
  EXPECT_EQ(**w, make_error_code(errc::reset));
  error_code ec;
  p.read_ready(s, &ec);
  EXPECT_EQ(ec, make_error_code(errc::reset));

  auto t = *p.open();
  t->reset();
  p.frames();
  t->reset();  // idempotent
  auto hs = p.headers();
  EXPECT_TRUE(hs.empty());
  // Late frames for a reset stream are drained without complaint.
  p.send(hdr(FT::data, 0, 3, 5), "late!");
  p.send(hdr(FT::window_update, 0, 3, 100));
  p.send(hdr(FT::ping, SYN, 0, 9));
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::ping, ACK, 0, 9)});

  // Reset and dropped (so forgotten) while a data frame is half received.
  const auto held = p.session->num_streams();
  p.send(hdr(FT::window_update, SYN, 2, 0));
  p.send_bytes(frame_bytes(hdr(FT::data, 0, 2, 10)) + "half");
  p.accepted.at(0)->reset();
  p.accepted.clear();
  EXPECT_EQ(p.session->num_streams(), held);
  p.send_bytes("-rest" + std::string(1, '!') + frame_bytes(hdr(FT::ping, SYN, 0, 10)));
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::window_update, RST, 2, 0), hdr(FT::ping, ACK, 0, 10)}));
  EXPECT_FALSE(p.closed.has_value());
}

// A handler that returns leaves its stream open: dropping the handle sends
// nothing, and the peer ends the stream when it likes.
TEST(YamuxSession, DroppingAStreamLeavesItOpenForThePeer) {
  RawPeer p;
  {
    auto s = *p.open();
    p.write(s, "request");
  }
  auto f = p.frames();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].h, hdr(FT::window_update, SYN, 1, 0));
  EXPECT_EQ(f[1].payload, "request");
  EXPECT_EQ(p.session->num_streams(), 1u);
  // Nobody reads any more: the data is dropped and no window comes back.
  std::string reply(kInitialWindow, 'r');
  p.send(hdr(FT::data, ACK, 1, reply.size()), reply);
  EXPECT_TRUE(p.frames().empty());
  p.send(hdr(FT::window_update, FIN, 1, 0));
  EXPECT_EQ(p.session->num_streams(), 0u);
  EXPECT_TRUE(p.frames().empty());

  // After close_write the FIN is all the peer gets; a reset forgets it.
  p.send(hdr(FT::window_update, SYN, 2, 0));
  p.accepted.at(0)->close_write();
  p.accepted.clear();
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::window_update, ACK, 2, 0), hdr(FT::window_update, FIN, 2, 0)}));
  EXPECT_EQ(p.session->num_streams(), 1u);
  p.send(hdr(FT::window_update, RST, 2, 0));
  EXPECT_EQ(p.session->num_streams(), 0u);
  EXPECT_TRUE(p.frames().empty());
}

TEST(YamuxSession, AnswersPingsAtOnceAndMeasuresRtt) {
  RawPeer p;
  p.send_bytes(frame_bytes(hdr(FT::ping, SYN, 0, 1)) + frame_bytes(hdr(FT::ping, SYN, 0, 0xfffffffe)));
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::ping, ACK, 0, 1), hdr(FT::ping, ACK, 0, 0xfffffffe)}));

  auto now = Config::Clock::time_point{} + std::chrono::hours(1);
  auto cfg = quiet_config();
  cfg.measure_rtt = true;
  cfg.clock = [&now] { return now; };
  RawPeer q(true, cfg);
  auto hs = q.headers();
  ASSERT_EQ(hs.size(), 1u);
  EXPECT_EQ(hs[0].type, FT::ping);
  EXPECT_EQ(hs[0].flags, SYN);
  now += std::chrono::milliseconds(30);
  q.send(hdr(FT::ping, ACK, 0, hs[0].length + 1));  // not ours: ignored
  EXPECT_EQ(q.session->rtt(), Config::Clock::duration::zero());
  q.send(hdr(FT::ping, ACK, 0, hs[0].length));
  EXPECT_EQ(q.session->rtt(), std::chrono::milliseconds(30));
}

// A peer that floods pings without reading the answers is read no further
// once the answers pile up; every ping is still answered in the end.
TEST(YamuxSession, PingFloodIsHeldBackNotBuffered) {
  auto cfg = quiet_config();
  cfg.read_pause_output = 1024;
  RawPeer p(true, cfg, 4096);
  constexpr int kPings = 10000;
  std::string flood;
  for (int i = 0; i < kPings; ++i) flood += frame_bytes(hdr(FT::ping, SYN, 0, i));
  auto sent = p.send_bytes(flood);
  EXPECT_FALSE(*sent);  // the session stopped reading
  int answered = 0;
  for (int round = 0; round < 2 * kPings && answered < kPings; ++round) {
    for (auto& h : p.headers()) {
      ASSERT_EQ(h, hdr(FT::ping, ACK, 0, answered));
      ++answered;
    }
  }
  EXPECT_EQ(answered, kPings);
  EXPECT_TRUE(*sent);
  EXPECT_FALSE(p.closed.has_value());
}

TEST(YamuxSession, GoAwayBothWays) {
  {  // Normal GoAway from the peer: no new streams, open ones carry on.
    RawPeer p;
    auto s = *p.open();
    p.send(hdr(FT::go_away, 0, 0, go_away_code::normal));
    auto refused = p.open();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "remote end is not accepting connections");
    EXPECT_FALSE(**p.write(s, "ok"));
    EXPECT_FALSE(p.session->is_closed());
  }
  {  // Our go_away(): the peer's next SYN is refused.
    RawPeer p;
    p.session->go_away();
    p.send(hdr(FT::window_update, SYN, 2, 0));
    EXPECT_TRUE(p.accepted.empty());
    EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::go_away, 0, 0, 0), hdr(FT::window_update, RST, 2, 0)}));
  }
  {  // close(): GoAway(normal), then the connection ends; streams are reset.
    RawPeer p;
    auto s = *p.open();
    p.frames();
    p.session->close();
    p.settle();
    EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::go_away, 0, 0, 0)});
    ASSERT_TRUE(p.closed.has_value());
    EXPECT_EQ(p.closed->text(), "session shutdown");
    EXPECT_EQ(**p.write(s, "x"), make_error_code(errc::reset));
    EXPECT_FALSE(p.open().has_value());
    EXPECT_TRUE(p.session->is_closed());
  }
  // GoAway with an error code ends the session with that code named.
  const struct {
    std::uint32_t code;
    const char* reason;
  } kCodes[] = {
      {go_away_code::protocol_error, "the peer sent GoAway: protocol error (code 1)"},
      {go_away_code::internal_error, "the peer sent GoAway: internal error (code 2)"},
      {7, "the peer sent GoAway with unknown code 7"},
  };
  for (const auto& c : kCodes) {
    RawPeer p;
    p.send(hdr(FT::go_away, 0, 0, c.code));
    ASSERT_TRUE(p.closed.has_value()) << c.reason;
    EXPECT_EQ(p.closed->text(), c.reason);
  }
}

TEST(YamuxSession, ConnectionEndAfterTheirGoodbyeNamesIt) {
  RawPeer p;
  p.send(hdr(FT::go_away, 0, 0, go_away_code::normal));
  EXPECT_FALSE(p.closed.has_value());
  p.raw->close();
  p.settle();
  ASSERT_TRUE(p.closed.has_value());
  EXPECT_TRUE(p.closed->is(make_error_code(errc::eof)));
  EXPECT_EQ(p.closed->text(), "the peer sent GoAway (normal), then the connection ended: EOF");
}

TEST(YamuxSession, ConnectionEndTellsTheHost) {
  RawPeer p;
  auto s = *p.open();
  p.raw->close();
  p.settle();
  ASSERT_TRUE(p.closed.has_value());
  EXPECT_TRUE(p.closed->is(make_error_code(errc::eof)));
  error_code ec;
  p.read_ready(s, &ec);
  EXPECT_EQ(ec, make_error_code(errc::reset));
}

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
    if (budget) EXPECT_EQ(budget->taken, c.window - kInitialWindow) << c.name;
    EXPECT_FALSE(p.closed.has_value()) << c.name;
  }
}

TEST(YamuxSession, SlowStreamDoesNotStallOthers) {
  RawPeer p;
  p.send(hdr(FT::window_update, SYN, 2, 0));
  p.send(hdr(FT::window_update, SYN, 4, 0));
  std::string full(kInitialWindow, 'a');
  p.send(hdr(FT::data, 0, 2, full.size()), full);  // stream 2 is never read
  p.send(hdr(FT::data, 0, 4, 3), "bbb");
  ASSERT_EQ(p.accepted.size(), 2u);
  EXPECT_EQ(p.read_ready(p.accepted[1]), "bbb");
}

TEST(YamuxSession, UnknownStreamFramesAreDrained) {
  RawPeer p;
  p.send(hdr(FT::data, 0, 77, 1000), std::string(1000, 'u'));
  p.send(hdr(FT::window_update, 0, 77, 5000));
  p.send(hdr(FT::window_update, FIN, 79, 0));
  p.send(hdr(FT::data, RST, 81, 0));
  p.send(hdr(FT::ping, SYN, 0, 5));
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::ping, ACK, 0, 5)});
  EXPECT_FALSE(p.closed.has_value());
}

TEST(YamuxSession, ProtocolBreaksSendGoAwayProtocolErrorAndClose) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  auto bad_version = frame_bytes(hdr(FT::ping, SYN, 0, 1));
  bad_version[0] = 1;
  auto bad_type = frame_bytes(hdr(FT::ping, SYN, 0, 1));
  bad_type[1] = 4;
  std::string over(kInitialWindow + 1, 'o');
  const std::vector<Case> cases = {
      {"bad version", bad_version},
      {"unknown type", bad_type},
      {"SYN with our parity", frame_bytes(hdr(FT::window_update, SYN, 3, 0))},
      {"SYN for stream 0", frame_bytes(hdr(FT::window_update, SYN, 0, 0))},
      {"duplicate SYN", frame_bytes(hdr(FT::window_update, SYN, 2, 0)) + frame_bytes(hdr(FT::data, SYN, 2, 0))},
      {"window overflow", frame_bytes(hdr(FT::window_update, SYN, 2, 0)) + frame_bytes(hdr(FT::data, 0, 2, over.size()), over)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer p;
    auto mine = *p.open();
    p.frames();
    p.send_bytes(c.bytes);
    ASSERT_TRUE(p.closed.has_value());
    EXPECT_TRUE(p.closed->is(make_error_code(errc::protocol_error))) << p.closed->text();
    auto hs = p.headers();
    ASSERT_FALSE(hs.empty());
    EXPECT_EQ(hs.back(), hdr(FT::go_away, 0, 0, go_away_code::protocol_error));
    EXPECT_TRUE(p.session->is_closed());
    EXPECT_EQ(**p.write(mine, "x"), make_error_code(errc::reset));
  }
}

TEST(YamuxSession, BacklogAndStreamLimitRefuseWithRst) {
  auto cfg = quiet_config();
  cfg.accept_backlog = 2;
  cfg.max_streams = 3;
  RawPeer p(true, cfg);
  for (std::uint32_t id : {2, 4, 6}) p.send(hdr(FT::window_update, SYN, id, 0));
  EXPECT_EQ(p.accepted.size(), 2u);
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 6, 0)});
  p.read_ready(p.accepted[0]);  // acknowledged: room in the backlog again
  p.send(hdr(FT::window_update, SYN, 8, 0));
  EXPECT_EQ(p.accepted.size(), 3u);
  p.read_ready(p.accepted[1]);
  p.send(hdr(FT::window_update, SYN, 10, 0));  // 3 streams held: over the limit
  EXPECT_EQ(p.accepted.size(), 3u);
  auto hs = p.headers();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs.back(), hdr(FT::window_update, RST, 10, 0));
  EXPECT_FALSE(p.closed.has_value());
}

TEST(YamuxSession, OpensWaitForAcksBeyondTheBacklog) {
  auto cfg = quiet_config();
  cfg.accept_backlog = 1;
  RawPeer p(true, cfg);
  auto first = *p.open();
  std::optional<Result<StreamPtr>> second;
  asio::co_spawn(p.io, p.session->open_stream(), [&](std::exception_ptr, Result<StreamPtr> r) { second = std::move(r); });
  p.settle();
  EXPECT_FALSE(second.has_value());
  p.send(hdr(FT::window_update, ACK, 1, 0));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
}

TEST(YamuxSession, AcceptHandlerMayResetAndUnhandledStreamsAreReset) {
  RawPeer p;
  p.session->set_accept_handler([](StreamPtr s) { s->reset(); });
  p.send(hdr(FT::data, SYN, 2, 4), "body");
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 2, 0)});
  p.session->set_accept_handler(nullptr);
  p.send(hdr(FT::window_update, SYN, 4, 0));
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 4, 0)});
  EXPECT_EQ(p.session->num_streams(), 0u);
}

TEST(YamuxSession, KeepAliveFailsWhenPingsGoUnanswered) {
  auto cfg = quiet_config();
  cfg.keepalive_interval = std::chrono::milliseconds(1);
  cfg.keepalive_timeout = std::chrono::milliseconds(1);
  RawPeer p(true, cfg);
  p.io.restart();
  while (!p.closed) p.io.run_one();
  EXPECT_EQ(p.closed->text(), "keepalive timeout");
  EXPECT_TRUE(p.closed->is(make_error_code(errc::timeout)));
  auto hs = p.headers();
  ASSERT_FALSE(hs.empty());
  EXPECT_EQ(hs.front().type, FT::ping);
}

}  // namespace
}  // namespace peerexit::p2p::yamux::test
