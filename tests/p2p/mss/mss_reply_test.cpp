// The listener's writes, one by one: with the dialer's header and proposal
// already in the stream, the header goes out with the first answer in one
// write; with nothing (or only the dialer's header) there yet, it goes out
// at once, so a dialer that waits for it is never stalled.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "p2p/mss/codec.hpp"
#include "p2p/mss/negotiate.hpp"

namespace peerexit::p2p::mss {
namespace {

// The dialer as the listener's stream shows it. `input` is all the dialer
// sends: its first `arrived` bytes are in the stream from the start, the
// rest arrives once the listener wrote anything (a dialer waiting for an
// answer). A read that would wait for bytes that never come fails with
// errc::timeout, as the read deadline ends a stalled negotiation.
class DialerStream final : public ByteStream {
 public:
  DialerStream(asio::any_io_executor ex, std::string input, std::size_t arrived, bool tells_readable)
      : ex_(std::move(ex)), input_(std::move(input)), arrived_(std::min(arrived, input_.size())),
        tells_readable_(tells_readable) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (pos_ == arrived_) {
      ec = arrived_ == input_.size() ? errc::eof : errc::timeout;
      co_return 0;
    }
    const std::size_t n = std::min(buf.size(), arrived_ - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    ec = {};
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    arrived_ = input_.size();
    co_return;
  }
  std::size_t readable() const override { return tells_readable_ ? arrived_ - pos_ : 0; }
  void close() override {}
  void set_read_deadline(SteadyClock::time_point when) override { (void)when; }
  asio::any_io_executor get_executor() override { return ex_; }

  std::string unread() const { return input_.substr(pos_); }
  std::vector<std::string> writes;

 private:
  asio::any_io_executor ex_;
  std::string input_;
  std::size_t arrived_;
  std::size_t pos_ = 0;
  bool tells_readable_;
};

std::string msgs(std::initializer_list<std::string_view> list) {
  std::string out;
  for (auto m : list) append_message(out, m);
  return out;
}

awaitable<void> listen(ByteStream& s, std::optional<Result<std::string>>& out) {
  std::function<bool(std::string_view)> supported = [](std::string_view p) { return p == "/a"; };
  auto r = co_await negotiate(s, std::move(supported));
  out = std::move(r);
}

constexpr std::size_t kAll = std::string::npos;

TEST(MssListenerWrites, HeaderJoinsTheFirstAnswerOnlyWhenTheDialerAlreadyProposed) {
  const std::string hdr = encode_message(kProtocolId);
  const std::string na = encode_message(kNotAvailable);
  const std::string echo = encode_message("/a");
  struct Case {
    const char* name;
    std::string input;    // everything the dialer sends
    std::size_t arrived;  // how much of it is in the stream at the start
    bool tells_readable;
    std::vector<std::string> writes;
    std::string result;  // the protocol chosen, or the error's text
    std::string unread;  // left in the stream for the handler
  };
  const std::vector<Case> cases = {
      {"proposal waiting, accepted", msgs({kProtocolId, "/a"}) + "GET / HTTP/1.1\r\n", kAll, true,
       {hdr + echo}, "/a", "GET / HTTP/1.1\r\n"},
      {"proposal waiting, refused, then the next accepted", msgs({kProtocolId, "/x", "/a"}) + "GET",
       msgs({kProtocolId, "/x"}).size(), true, {hdr + na, echo}, "/a", "GET"},
      {"ls waiting, then accepted", msgs({kProtocolId, "ls", "/a"}) + "GET", msgs({kProtocolId, "ls"}).size(), true,
       {hdr + na, echo}, "/a", "GET"},
      {"two proposals waiting", msgs({kProtocolId, "/x", "/a"}) + "GET", kAll, true, {hdr + na, echo}, "/a", "GET"},
      {"nothing waiting", msgs({kProtocolId, "/a"}) + "GET", 0, true, {hdr, echo}, "/a", "GET"},
      {"only the dialer's header waiting", msgs({kProtocolId, "/a"}) + "GET", hdr.size(), true, {hdr, echo}, "/a",
       "GET"},
      {"stream cannot tell", msgs({kProtocolId, "/a"}) + "GET", kAll, false, {hdr, echo}, "/a", "GET"},
      {"dialer leaves after a refusal", msgs({kProtocolId, "/x"}), kAll, true, {hdr + na}, "EOF", ""},
      {"wrong version waiting", msgs({"/multistream/2.0.0", "/a"}), kAll, true, {},
       "client connected with incorrect version", encode_message("/a")},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    DialerStream s(io.get_executor(), c.input, c.arrived, c.tells_readable);
    std::optional<Result<std::string>> r;
    asio::co_spawn(io, listen(s, r), asio::detached);
    io.run();
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r ? **r : r->error().text(), c.result) << c.name;
    EXPECT_EQ(s.writes, c.writes) << c.name;
    EXPECT_EQ(s.unread(), c.unread) << c.name;
  }
}

}  // namespace
}  // namespace peerexit::p2p::mss
