#pragma once
// Test fixture: a yamux Session on one end of an in-memory connection and a
// "raw peer" on the other that writes hand-made frames and parses what the
// session sends. Everything runs on one io_context that the helpers poll
// until nothing is ready, so each step is deterministic.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "p2p/yamux/frame.hpp"
#include "p2p/yamux/session.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::p2p::yamux::test {

struct Frame {
  Header h;
  std::string payload;
};

// Quiet defaults: no start-up ping, no keep-alive, unless a test asks.
inline Config quiet_config() {
  Config c;
  c.measure_rtt = false;
  c.keepalive_interval = Config::Clock::duration::zero();
  return c;
}

inline std::string frame_bytes(const Header& h, std::string_view payload = {}) {
  auto b = encode(h);
  std::string out(b.begin(), b.end());
  out.append(payload);
  return out;
}

inline Header hdr(FrameType t, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  return Header{kVersion, t, flags, id, length};
}

class RawPeer {
 public:
  explicit RawPeer(bool session_is_client = true, Config cfg = quiet_config(), std::size_t pipe_capacity = 1 << 20) {
    auto [a, b] = make_memory_pipe(io.get_executor(), pipe_capacity);
    raw = std::move(b);
    session = Session::make(std::move(a), session_is_client, std::move(cfg));
    session->set_accept_handler([this](StreamPtr s) { accepted.push_back(std::move(s)); });
    session->set_closed_handler([this](const Error& e) { closed = e; });
    session->start();
    settle();
  }
  ~RawPeer() {
    accepted.clear();
    if (session) session->close();
    settle();
  }

  // Runs every handler that is ready, until none is.
  void settle() {
    io.restart();
    io.poll();
  }

  // Returns a flag set once all bytes went into the connection.
  std::shared_ptr<bool> send_bytes(std::string bytes) {
    auto done = std::make_shared<bool>(false);
    asio::co_spawn(io, write_raw(raw.get(), std::move(bytes), done), asio::detached);
    settle();
    return done;
  }
  void send(const Header& h, std::string_view payload = {}) { send_bytes(frame_bytes(h, payload)); }

  // Every complete frame the session has written since the last call.
  std::vector<Frame> frames() {
    settle();
    raw->set_read_deadline(SteadyClock::time_point::min());
    asio::co_spawn(io, drain(raw.get(), &rx_), asio::detached);
    settle();
    raw->set_read_deadline(SteadyClock::time_point::max());
    std::vector<Frame> out;
    std::size_t pos = 0;
    while (rx_.size() - pos >= kHeaderSize) {
      Frame f{decode(reinterpret_cast<const std::uint8_t*>(rx_.data() + pos)), {}};
      std::size_t body = f.h.type == FrameType::data ? f.h.length : 0;
      if (rx_.size() - pos - kHeaderSize < body) break;
      f.payload = rx_.substr(pos + kHeaderSize, body);
      pos += kHeaderSize + body;
      out.push_back(std::move(f));
    }
    rx_.erase(0, pos);
    return out;
  }
  // The frames with their payloads dropped, for compact comparisons.
  std::vector<Header> headers() {
    std::vector<Header> out;
    for (auto& f : frames()) out.push_back(f.h);
    return out;
  }

  Result<StreamPtr> open() {
    std::optional<Result<StreamPtr>> r;
    asio::co_spawn(io, session->open_stream(), [&](std::exception_ptr, Result<StreamPtr> v) { r = std::move(v); });
    settle();
    if (!r) return fail(std::string("open_stream still waiting"));
    return std::move(*r);
  }

  // Whatever the stream has ready now (no waiting), or its error.
  std::string read_ready(const StreamPtr& s, error_code* ec_out = nullptr) {
    s->set_read_deadline(SteadyClock::time_point::min());
    std::string got;
    error_code ec;
    asio::co_spawn(io, read_all_ready(s, &got, &ec), asio::detached);
    settle();
    s->set_read_deadline(SteadyClock::time_point::max());
    if (ec_out) *ec_out = ec == errc::timeout ? error_code() : ec;
    return got;
  }

  // Starts a write; the result is filled once it completes.
  std::shared_ptr<std::optional<error_code>> write(const StreamPtr& s, std::string data) {
    auto done = std::make_shared<std::optional<error_code>>();
    asio::co_spawn(io, write_stream(s, std::move(data), done), asio::detached);
    settle();
    return done;
  }

  asio::io_context io;
  std::unique_ptr<ByteStream> raw;
  std::shared_ptr<Session> session;
  std::vector<StreamPtr> accepted;
  std::optional<Error> closed;

 private:
  static awaitable<void> write_raw(ByteStream* s, std::string bytes, std::shared_ptr<bool> done) {
    error_code ec;
    co_await s->write_all(asio::buffer(bytes), ec);
    *done = !ec;
  }
  static awaitable<void> drain(ByteStream* s, std::string* out) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      error_code ec;
      std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
      out->append(buf.data(), n);
      if (ec) co_return;
    }
  }
  static awaitable<void> read_all_ready(StreamPtr s, std::string* out, error_code* ec) {
    std::string buf(64 * 1024, '\0');
    for (;;) {
      std::size_t n = co_await s->read_some(asio::buffer(buf), *ec);
      out->append(buf.data(), n);
      if (*ec) co_return;
    }
  }
  static awaitable<void> write_stream(StreamPtr s, std::string data, std::shared_ptr<std::optional<error_code>> done) {
    error_code ec;
    co_await s->write_all(asio::buffer(data), ec);
    *done = ec;
  }

  std::string rx_;
};

}  // namespace peerexit::p2p::yamux::test
