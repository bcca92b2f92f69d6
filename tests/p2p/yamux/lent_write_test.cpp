// Bulk payloads (a full frame's worth and more) are lent to the session's
// output rather than copied: a write returns only once its bytes have gone
// into the connection (the caller's buffer is its own again then), frames
// of many streams keep their order and content, and a connection that
// fails under a waiting write ends it rather than leaving the writer
// holding the buffer (the ASan build catches a write that returned too
// early). Shorter payloads are copied and their writes return at once.
#include <gtest/gtest.h>

#include <map>

#include "p2p/yamux/session.hpp"
#include "raw_peer.hpp"

namespace peerexit::p2p::yamux::test {
namespace {

using FT = FrameType;

std::string pattern(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// The payloads the peer got, per stream, in arrival order.
std::map<std::uint32_t, std::string> payloads(const std::vector<Frame>& frames) {
  std::map<std::uint32_t, std::string> out;
  for (const auto& f : frames)
    if (f.h.type == FT::data) out[f.h.stream_id] += f.payload;
  return out;
}

TEST(YamuxLentWrite, ReturnsOnceWrittenWithFramesOfManyStreamsIntact) {
  // A connection that takes 4 KiB at a time: the writer waits on it.
  RawPeer p(true, quiet_config(), 4096);
  auto a = *p.open();
  auto b = *p.open();
  auto c = *p.open();
  const std::string big_a = pattern(150000, 'a'), big_b = pattern(70000, 'A'), buf_c = pattern(16384, '0');
  auto wa = p.write(a, big_a);
  auto wc = p.write(c, buf_c);  // a tunnel's buffer: copied, returns at once
  auto wb = p.write(b, big_b);
  EXPECT_FALSE(wa->has_value()) << "returned before its bytes went out";
  EXPECT_FALSE(wb->has_value());
  EXPECT_TRUE(wc->has_value());
  std::vector<Frame> got;
  for (int i = 0; i < 1000 && !(wa->has_value() && wb->has_value()); ++i) {
    auto f = p.frames();
    got.insert(got.end(), f.begin(), f.end());
  }
  auto f = p.frames();
  got.insert(got.end(), f.begin(), f.end());
  ASSERT_TRUE(wa->has_value() && wb->has_value());
  EXPECT_FALSE(**wa);
  EXPECT_FALSE(**wb);
  auto by_stream = payloads(got);
  EXPECT_EQ(by_stream[1], big_a);
  EXPECT_EQ(by_stream[3], big_b);
  EXPECT_EQ(by_stream[5], buf_c);
}

TEST(YamuxLentWrite, AConnectionThatFailsEndsTheWaitingWrite) {
  RawPeer p(true, quiet_config(), 4096);
  auto s = *p.open();
  auto w = p.write(s, pattern(100000, 'q'));
  EXPECT_FALSE(w->has_value());
  p.raw->close();  // the peer goes: the writer's write fails
  for (int i = 0; i < 100 && !w->has_value(); ++i) p.settle();
  ASSERT_TRUE(w->has_value()) << "the write still waits for a writer that is gone";
  EXPECT_TRUE(**w) << "the bytes never went out";
}

TEST(YamuxLentWrite, AStreamResetUnderALentWriteStillSendsWhatWasQueued) {
  RawPeer p(true, quiet_config(), 4096);
  auto s = *p.open();
  const std::string big = pattern(70000, 'r');
  auto w = p.write(s, big);
  EXPECT_FALSE(w->has_value());
  s->reset();
  std::vector<Frame> got;
  for (int i = 0; i < 1000 && !w->has_value(); ++i) {
    auto f = p.frames();
    got.insert(got.end(), f.begin(), f.end());
  }
  auto f = p.frames();
  got.insert(got.end(), f.begin(), f.end());
  ASSERT_TRUE(w->has_value());
  EXPECT_EQ(payloads(got)[1], big) << "queued frames go out before the reset";
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got.back().h.has(flag::rst));
}

// The other way round, large payloads are kept as slices of the block the
// session read them into: the next read must go to a new block while a
// stream still holds a slice of the last one.
TEST(YamuxSlicedRead, SlicesSurviveTheReadsAfterThem) {
  RawPeer p;
  const std::string a = pattern(40000, 'a'), b = pattern(40000, 'B'), c = pattern(100, 'z');
  p.send(hdr(FT::window_update, flag::syn, 2, 0));
  std::string wire = frame_bytes(hdr(FT::data, 0, 2, a.size()), a) + frame_bytes(hdr(FT::data, 0, 2, b.size()), b) +
                     frame_bytes(hdr(FT::data, 0, 2, c.size()), c);
  p.send_bytes(wire);
  ASSERT_EQ(p.accepted.size(), 1u);
  EXPECT_EQ(p.read_ready(p.accepted[0]), a + b + c);
}

// More slices held at once than the session keeps blocks for, on two
// streams, read back in turns: a block is written again only once no
// stream holds a slice of it.
TEST(YamuxSlicedRead, BlocksAreReusedOnlyOnceNoSliceHoldsThem) {
  RawPeer p;
  p.send(hdr(FT::window_update, flag::syn, 2, 0));
  p.send(hdr(FT::window_update, flag::syn, 4, 0));
  std::string want[2];
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 2; ++k) {
      const std::string piece = pattern(40000, static_cast<char>('a' + 4 * round + k));
      p.send(hdr(FT::data, 0, k == 0 ? 2 : 4, piece.size()), piece);
      want[k] += piece;
    }
  }
  ASSERT_EQ(p.accepted.size(), 2u);
  std::string got[2];
  for (int round = 0; round < 3; ++round) {
    for (int k = 0; k < 2; ++k) {
      got[k] += p.read_ready(p.accepted[k]);
      const std::string more = pattern(40000, static_cast<char>('A' + 2 * round + k));
      p.send(hdr(FT::data, 0, k == 0 ? 2 : 4, more.size()), more);
      want[k] += more;
    }
  }
  for (int k = 0; k < 2; ++k) {
    got[k] += p.read_ready(p.accepted[k]);
    EXPECT_EQ(got[k], want[k]) << "stream " << k;
  }
}

}  // namespace
}  // namespace peerexit::p2p::yamux::test
