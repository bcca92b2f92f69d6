/*
 * Checks how parseAddresses turns the comma-separated -server text and the -protocol filter into a
 * list of multiaddrs. A table of cases gives both inputs and either the expected addresses or the
 * start of the expected error text, and one loop runs them. The rows pin the order of work: split
 * at commas, drop the pieces that do not contain the filter as a plain substring, then parse what
 * is left. A malformed piece is therefore not reported if the filter drops it.
 */
#include "cmd/addresses.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace peerexit::cmd {
namespace {

constexpr char kTcpA[] = "/ip4/127.0.0.1/tcp/4001";
constexpr char kTcpB[] = "/ip6/::1/tcp/4002";
constexpr char kQuic[] = "/ip4/127.0.0.1/udp/4001/quic-v1";

struct Case {
  std::string name;
  std::string server;
  std::string protocol;
  std::vector<std::string> want;  // canonical texts, when error is empty
  std::string error;              // prefix of the expected error text
};

std::string join(std::vector<std::string> parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "," : "") + parts[i];
  return out;
}

TEST(ParseAddresses, FiltersSplitsAndParsesInOrder) {
  const Case cases[] = {
      {"one tcp", kTcpA, "tcp", {kTcpA}, ""},
      {"default filter drops quic", join({kTcpA, kQuic}), "tcp", {kTcpA}, ""},
      {"empty filter keeps all", join({kTcpA, kQuic}), "", {kTcpA, kQuic}, ""},
      {"quic filter", join({kTcpA, kQuic, kTcpB}), "quic", {kQuic}, ""},
      {"plain substring", join({kTcpA, kQuic}), "cp/", {kTcpA}, ""},
      {"case-sensitive", join({kTcpA}), "TCP", {},
       R"(-protocol "TCP" keeps none of the -server addresses; dropped: "/ip4/127.0.0.1/tcp/4001")"},
      {"nothing passes the filter", join({kQuic, kQuic + std::string("/p2p")}), "tcp", {},
       R"(-protocol "tcp" keeps none of the -server addresses; dropped: "/ip4/127.0.0.1/udp/4001/quic-v1", "/ip4/127.0.0.1/udp/4001/quic-v1/p2p")"},
      {"only empty pieces", ",", "tcp", {},
       R"(-protocol "tcp" keeps none of the -server addresses; dropped: "", "")"},
      {"order and duplicates kept", join({kTcpB, kTcpA, kTcpB}), "tcp", {kTcpB, kTcpA, kTcpB}, ""},
      {"trailing comma skipped by filter", join({kTcpA, ""}), "tcp", {kTcpA}, ""},
      {"trailing comma, empty filter", join({kTcpA, ""}), "", {},
       R"(failed to parse multiaddr "": empty multiaddr)"},
      {"two commas, empty filter", join({kTcpA, "", kTcpB}), "", {},
       R"(failed to parse multiaddr "": empty multiaddr)"},
      {"space after comma", std::string(kTcpA) + ", " + kTcpB, "tcp", {},
       R"(failed to parse multiaddr " /ip6/::1/tcp/4002": must begin with /)"},
      {"space after comma, filtered out", std::string(kTcpA) + ", " + kQuic, "tcp", {kTcpA}, ""},
      {"unknown protocol", "/ip4/127.0.0.1/tcpx/1", "tcp", {},
       R"(failed to parse multiaddr "/ip4/127.0.0.1/tcpx/1": unknown protocol tcpx)"},
      {"missing value", "/ip4/127.0.0.1/tcp", "tcp", {},
       R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp": unexpected end of multiaddr)"},
      {"bad value stops at the first bad piece", join({"/ip4/127.0.0.1/tcp/x", "tcp"}), "tcp", {},
       R"(failed to parse multiaddr "/ip4/127.0.0.1/tcp/x": invalid value "x" for protocol tcp: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseAddresses(c.server, c.protocol);
    if (!c.error.empty()) {
      // The next line reads error(), which needs a failed result, so this asserts; a failure here
      // also ends the test before the remaining cases.
      ASSERT_FALSE(got.has_value());
      // A prefix is enough: the "/tcp/x" row stops after "for protocol tcp: " and leaves the
      // detail that follows open.
      EXPECT_THAT(got.error().text(), ::testing::StartsWith(c.error));
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().text();
    std::vector<std::string> texts;
    // Comparing the text forms as a sequence checks order and duplicates as well as content.
    for (const auto& a : *got) texts.push_back(a.to_string());
    EXPECT_EQ(texts, c.want);
  }
}

}  // namespace
}  // namespace peerexit::cmd
