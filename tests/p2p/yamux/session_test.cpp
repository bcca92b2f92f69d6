// Streams of a session against a raw peer: opening and accepting, half
// close and reset, backlog and stream limits, and protocol breaks.
#include <gtest/gtest.h>

#include "raw_peer.hpp"

namespace peerexit::p2p::yamux::test {
namespace {

using FT = FrameType;
constexpr std::uint16_t SYN = flag::syn, ACK = flag::ack, FIN = flag::fin, RST = flag::rst;

// Opening sends an empty window update with SYN at once, without waiting for data. Ids go up by
// two, from 1 for a client and from 2 for a server.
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
  EXPECT_EQ(p.accepted[0]->readable(), 3u);
  EXPECT_TRUE(p.frames().empty());  // nothing until the handler uses the stream (readable() is no use)
  // This read is the first use and queues the ACK, which is why the ACK comes before the
  // response's data frame below.
  EXPECT_EQ(p.read_ready(p.accepted[0]), "req");
  EXPECT_EQ(p.accepted[0]->readable(), 0u);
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
  // The ACK's length is only the credit beyond the initial window: 1048576 - 262144 = 786432.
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
      // A write after close_write() fails at once with closed, and reading goes on as before.
      EXPECT_EQ(**late, make_error_code(errc::closed));
      p.send(hdr(FT::data, 0, 1, 4), "more");
      p.send(hdr(FT::window_update, FIN, 1, 0));
      error_code ec;
      EXPECT_EQ(p.read_ready(s, &ec), "more");
      EXPECT_EQ(ec, make_error_code(errc::eof));
    }
    auto hs = p.headers();
    ASSERT_FALSE(hs.empty());
    // Only the last frame is compared, since the SYN, and in one order the data, come before it.
    // FIN being last also shows that the refused write sent nothing.
    EXPECT_EQ(hs.back(), hdr(FT::window_update, FIN, 1, 0));
    // This drops our handle to the stream. It is not s->reset(), which would reset the stream
    // itself.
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
  // Ten bytes more than the window: 262144 can go out and the last 10 wait for credit that never
  // comes, so the write is still pending when the RST arrives.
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
  // Takes the frames of the open and the first reset, so that headers() below would show a second
  // RST.
  p.frames();
  t->reset();  // idempotent
  auto hs = p.headers();
  EXPECT_TRUE(hs.empty());
  // Late frames for a reset stream are drained without complaint.
  p.send(hdr(FT::data, 0, 3, 5), "late!");
  p.send(hdr(FT::window_update, 0, 3, 100));
  // The ping works as a marker: frames are handled in order, so its ACK as the only reply shows
  // that the late frames were answered with nothing and the session still parses correctly.
  p.send(hdr(FT::ping, SYN, 0, 9));
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::ping, ACK, 0, 9)});

  // Reset and dropped (so forgotten) while a data frame is half received.
  const auto held = p.session->num_streams();
  p.send(hdr(FT::window_update, SYN, 2, 0));
  // The header announces 10 bytes but only 4 follow, so the session is in the middle of the
  // payload when the stream goes.
  p.send_bytes(frame_bytes(hdr(FT::data, 0, 2, 10)) + "half");
  p.accepted.at(0)->reset();
  p.accepted.clear();
  EXPECT_EQ(p.session->num_streams(), held);
  // These are the 6 missing bytes. The session must still count them off for a stream it has
  // forgotten, or it would read the ping's header from the wrong place.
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
  // With no handle left, the peer's FIN alone is enough to forget the stream, though our side has
  // sent no FIN of its own.
  p.send(hdr(FT::window_update, FIN, 1, 0));
  EXPECT_EQ(p.session->num_streams(), 0u);
  EXPECT_TRUE(p.frames().empty());

  // After close_write the FIN is all the peer gets; a reset forgets it.
  p.send(hdr(FT::window_update, SYN, 2, 0));
  // close_write() counts as first use too, so the ACK goes out ahead of the FIN.
  p.accepted.at(0)->close_write();
  p.accepted.clear();
  EXPECT_EQ(p.headers(), (std::vector<Header>{hdr(FT::window_update, ACK, 2, 0), hdr(FT::window_update, FIN, 2, 0)}));
  // Our FIN closes just one direction, so the stream is held until the peer ends its side.
  EXPECT_EQ(p.session->num_streams(), 1u);
  p.send(hdr(FT::window_update, RST, 2, 0));
  EXPECT_EQ(p.session->num_streams(), 0u);
  EXPECT_TRUE(p.frames().empty());
}

TEST(YamuxSession, SlowStreamDoesNotStallOthers) {
  RawPeer p;
  p.send(hdr(FT::window_update, SYN, 2, 0));
  p.send(hdr(FT::window_update, SYN, 4, 0));
  std::string full(kInitialWindow, 'a');
  // This fills the window exactly. The session must take all of it off the connection even though
  // nobody reads stream 2, because the frame for stream 4 is behind it.
  p.send(hdr(FT::data, 0, 2, full.size()), full);  // stream 2 is never read
  p.send(hdr(FT::data, 0, 4, 3), "bbb");
  ASSERT_EQ(p.accepted.size(), 2u);
  EXPECT_EQ(p.read_ready(p.accepted[1]), "bbb");
}

TEST(YamuxSession, UnknownStreamFramesAreDrained) {
  RawPeer p;
  // The ids here have our own parity but were never opened. The 1000 payload bytes must be skipped
  // for the next header to be found, and no RST is sent in reply.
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
  // Byte 0 of an encoded header is the version and byte 1 the type. Types run from 0 to 3, so 4 is
  // the first unknown one.
  bad_version[0] = 1;
  auto bad_type = frame_bytes(hdr(FT::ping, SYN, 0, 1));
  bad_type[1] = 4;
  // One byte more than the window allows.
  std::string over(kInitialWindow + 1, 'o');
  // The session is the client, so a peer's SYN must carry an even id other than 0. The last two
  // cases start with a valid SYN, and it is their second frame that breaks the rules.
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
    // A healthy stream of our own, used at the end to show that a break on another stream resets
    // this one as well.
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
  // Streams 2 and 4 fill the backlog of 2 while unacknowledged, so 6 is refused.
  for (std::uint32_t id : {2, 4, 6}) p.send(hdr(FT::window_update, SYN, id, 0));
  EXPECT_EQ(p.accepted.size(), 2u);
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 6, 0)});
  p.read_ready(p.accepted[0]);  // acknowledged: room in the backlog again
  p.send(hdr(FT::window_update, SYN, 8, 0));
  EXPECT_EQ(p.accepted.size(), 3u);
  // This acknowledges stream 4 and leaves only 8 in the backlog, which has room again. The refusal
  // of 10 can then come only from max_streams, with 2, 4 and 8 held.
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
  // Spawned here and not through p.open(), which settles once and then reports a failure. This
  // open has to stay pending until the ACK arrives, so its result lives in the test.
  asio::co_spawn(p.io, p.session->open_stream(), [&](std::exception_ptr, Result<StreamPtr> r) { second = std::move(r); });
  p.settle();
  EXPECT_FALSE(second.has_value());
  p.send(hdr(FT::window_update, ACK, 1, 0));
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->has_value());
}

TEST(YamuxSession, AcceptHandlerMayResetAndUnhandledStreamsAreReset) {
  RawPeer p;
  // The reset happens inside the handler, while the frame that opened the stream still has 4 bytes
  // of payload to deliver. The peer sees one RST and no ACK.
  p.session->set_accept_handler([](StreamPtr s) { s->reset(); });
  p.send(hdr(FT::data, SYN, 2, 4), "body");
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 2, 0)});
  p.session->set_accept_handler(nullptr);
  p.send(hdr(FT::window_update, SYN, 4, 0));
  EXPECT_EQ(p.headers(), std::vector<Header>{hdr(FT::window_update, RST, 4, 0)});
  EXPECT_EQ(p.session->num_streams(), 0u);
}

}  // namespace
}  // namespace peerexit::p2p::yamux::test
