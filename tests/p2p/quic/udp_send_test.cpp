// Segmented sends: what leaves in one call arrives as the datagrams QUIC
// wrote, in order, each its own size; a kernel that cannot segment says so
// in a way the connection recognises and falls back from.
#include <utility>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "p2p/quic/udp_send.hpp"

namespace peerexit::p2p::quic {
namespace {

TEST(UdpSend, SegmentsArriveAsSeparateDatagrams) {
  struct Case {
    const char* name;
    std::size_t len, seg;
  };
  const Case cases[] = {
      {"equal segments", 3 * 1200, 1200},
      {"short last segment", 2 * 1452 + 100, 1452},
      {"single segment", 500, 1452},
  };
  asio::io_context io;
  asio::ip::udp::socket rx(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::udp::socket tx(io, asio::ip::udp::v4());
  tx.connect(rx.local_endpoint());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> data(c.len);
    std::iota(data.begin(), data.end(), std::uint8_t{0});
    error_code ec = send_segments(tx.native_handle(), data.data(), data.size(), c.seg);
    if (gso_unsupported(ec)) GTEST_SKIP() << "no UDP GSO here: " << ec.message();
    ASSERT_FALSE(ec) << ec.message();
    std::vector<std::uint8_t> got;
    std::size_t datagrams = 0;
    while (got.size() < c.len) {
      std::vector<std::uint8_t> buf(65536);
      std::size_t n = rx.receive(asio::buffer(buf));
      EXPECT_EQ(n, std::min(c.seg, c.len - got.size())) << "datagram " << datagrams;
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
      ++datagrams;
    }
    EXPECT_EQ(datagrams, (c.len + c.seg - 1) / c.seg);
    EXPECT_EQ(got, data);
  }
}

TEST(UdpSend, ErrorsOtherThanMissingSupportAreNotTakenForIt) {
  EXPECT_TRUE(gso_unsupported(error_code(EIO, boost::system::system_category())));
  EXPECT_FALSE(gso_unsupported(error_code(EAGAIN, boost::system::system_category())));
  EXPECT_FALSE(gso_unsupported(error_code(ECONNREFUSED, boost::system::system_category())));
}

}  // namespace
}  // namespace peerexit::p2p::quic
