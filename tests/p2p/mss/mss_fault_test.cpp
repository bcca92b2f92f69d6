// multistream-select under fault injection: the stream fails its n-th
// operation for every n until a negotiation goes through untouched, and
// the peer's bytes arrive in pieces of every size. A failure must come back
// as the stream's own error with only a prefix of the messages written;
// any piece size must end as the whole input at once does, down to the
// bytes left in the stream for the next reader. Each case runs with the
// stream telling what is readable (the listener holds its header back for
// its first answer) and with a stream that cannot tell.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "p2p/mss/codec.hpp"
#include "p2p/mss/negotiate.hpp"
#include "support/scripted_pipe.hpp"

namespace peerexit::p2p::mss {
namespace {

using peerexit::testing::FailCount;
using peerexit::testing::FaultStream;
using peerexit::testing::kNever;
using peerexit::testing::make_scripted_pipe;

// Which side runs against the scripted peer.
enum class Side { listener, dialer };

struct Case {
  const char* name;
  Side side;
  std::vector<std::string> protos;  // the dialer's proposals, or what the listener supports
  std::string input;                // everything the peer sends
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string msgs(std::initializer_list<std::string_view> list) {
  std::string out;
  for (auto m : list) append_message(out, m);
  return out;
}

const std::string kLong(300, 'p');  // a two-byte length prefix

std::vector<Case> cases() {
  return {
      {"listener_after_refusals", Side::listener, {"/b"}, msgs({kProtocolId, "/a", "ls", "/b"}) + "early data"},
      {"listener_long_name", Side::listener, {"/" + kLong}, msgs({kProtocolId, "/" + kLong}) + "x"},
      {"listener_peer_leaves", Side::listener, {"/b"}, msgs({kProtocolId, "/a"})},
      {"listener_wrong_version", Side::listener, {"/b"}, msgs({"/multistream/2.0.0", "/b"})},
      {"listener_cut_message", Side::listener, {"/b"}, msgs({kProtocolId}) + "\x05/b"},
      {"dialer_second_choice", Side::dialer, {"/a", "/b"}, msgs({kProtocolId, "na", "/b"}) + "\x16\x03\x01"},
      {"dialer_all_refused", Side::dialer, {"/a", "/b"}, msgs({kProtocolId, "na", "na"})},
      {"dialer_odd_answer", Side::dialer, {"/a"}, msgs({kProtocolId, "/c"})},
      {"dialer_bad_prefix", Side::dialer, {"/a"}, std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10)},
  };
}

awaitable<void> run_side(const Case& c, ByteStream& s, std::optional<Result<std::string>>& out) {
  // Named operands only: g++ 12 may destroy temporaries around a co_await
  // twice.
  if (c.side == Side::dialer) {
    std::vector<std::string> protos = c.protos;
    auto r = co_await select_one_of(s, std::move(protos));
    out = std::move(r);
  } else {
    std::function<bool(std::string_view)> supported = [&c](std::string_view p) {
      return std::find(c.protos.begin(), c.protos.end(), p) != c.protos.end();
    };
    auto r = co_await negotiate(s, std::move(supported));
    out = std::move(r);
  }
}

struct Outcome {
  bool finished = false;  // false: the negotiation still waits on something
  bool ok = false;
  std::string value;  // the protocol, or the error's text
  error_code code;
  std::string written;
  std::string unread;

  bool operator==(const Outcome&) const = default;
};

Outcome negotiate_once(const Case& c, FailCount& count, FaultStream::Options opts) {
  asio::io_context io;
  auto pipe = make_scripted_pipe(io, c.input, count, opts);
  std::optional<Result<std::string>> r;
  asio::co_spawn(io, run_side(c, *pipe.stream, r), asio::detached);
  peerexit::testing::run_all(io);
  Outcome o;
  o.finished = r.has_value();
  if (r) {
    o.ok = r->has_value();
    o.value = o.ok ? **r : r->error().text();
    o.code = o.ok ? error_code{} : r->error().code();
  }
  o.written = pipe.written(io);
  o.unread = pipe.unread(io);
  return o;
}

std::string describe(const Outcome& o) {
  return (o.finished ? (o.ok ? "chose " : "failed: ") + o.value : std::string("did not finish")) + ", wrote " +
         ::testing::PrintToString(o.written) + ", left " + ::testing::PrintToString(o.unread);
}

// The case, and whether the stream hides what is readable.
class MssFault : public ::testing::TestWithParam<std::tuple<Case, bool>> {
 protected:
  const Case& param() const { return std::get<0>(GetParam()); }
  FaultStream::Options opts(std::size_t read_size = kNever, std::size_t write_size = kNever) const {
    return {.read_size = read_size, .write_size = write_size, .hide_readable = std::get<1>(GetParam())};
  }
};

TEST_P(MssFault, EveryFailedOperationEndsInTheStreamsError) {
  FailCount clean;
  const Outcome whole = negotiate_once(param(), clean, opts());
  ASSERT_TRUE(whole.finished) << describe(whole);
  for (std::size_t n = 0; n < 10000; ++n) {
    FailCount count(n, make_error_code(errc::reset));
    const Outcome o = negotiate_once(param(), count, opts(1, 1));
    if (!count.tripped()) {
      EXPECT_EQ(o, whole) << "n = " << n << ": " << describe(o);
      return;
    }
    ASSERT_TRUE(o.finished) << "n = " << n;
    EXPECT_FALSE(o.ok) << "n = " << n << ": " << describe(o);
    EXPECT_EQ(o.code, make_error_code(errc::reset)) << "n = " << n << ": " << describe(o);
    EXPECT_EQ(whole.written.substr(0, o.written.size()), o.written) << "n = " << n;
  }
  FAIL() << "still failing after 10000 operations";
}

TEST_P(MssFault, InputInPiecesOfAnySizeEndsAsWhole) {
  FailCount never;
  const Outcome whole = negotiate_once(param(), never, opts());
  ASSERT_TRUE(whole.finished) << describe(whole);
  for (std::size_t size = 1; size <= param().input.size(); ++size) {
    FailCount count(kNever);
    const Outcome o = negotiate_once(param(), count, opts(size, size));
    EXPECT_EQ(o, whole) << "pieces of " << size << ": " << describe(o) << "\nwhole: " << describe(whole);
  }
}

INSTANTIATE_TEST_SUITE_P(Negotiations, MssFault, ::testing::Combine(::testing::ValuesIn(cases()), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_hidden" : "_told");
                         });

}  // namespace
}  // namespace peerexit::p2p::mss
