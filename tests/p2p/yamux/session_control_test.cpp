// Session control against a raw peer: pings, keep-alive, GoAway and the
// end of the connection.
#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace peerexit::p2p::yamux::test {
namespace {

using FT = FrameType;
constexpr std::uint16_t SYN = flag::syn, ACK = flag::ack, FIN = flag::fin, RST = flag::rst;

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
