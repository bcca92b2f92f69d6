#include "dialer/tcp_conn.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "util/errors.hpp"
#include "util/socket_now.hpp"
#include "util/wakeup.hpp"

namespace peerexit::dialer {

using asio::ip::tcp;

struct TcpConn::State {
  explicit State(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool reading = false;
  bool closed = false;
  // The last read filled its buffer, so more is likely waiting.
  bool more_to_read = false;
  int reads_at_once = 0;
  int writes_at_once = 0;
};

namespace {

// A read that finds data waiting, or a write the socket takes whole, goes
// on at once: through the event loop it would cost a queued completion
// and a poll of the reactor, per buffer of a tunnel. After this many in a
// row the next one waits its turn, so one busy connection cannot keep the
// others from running.
constexpr int kAtOnceInRow = 16;

// The read deadline is enforced by cancelling the socket's operations when
// it passes; writes cancelled that way simply resume (see write_all).
void arm_deadline(const std::shared_ptr<TcpConn::State>& st) {
  if (st->deadline == SteadyClock::time_point::max()) {
    st->timer.cancel();
    return;
  }
  st->timer.expires_at(st->deadline);
  std::weak_ptr<TcpConn::State> weak = st;
  st->timer.async_wait([weak](error_code ec) {
    if (ec) return;
    auto s = weak.lock();
    if (s && s->reading && SteadyClock::now() >= s->deadline) {
      error_code ignored;
      s->socket.cancel(ignored);
    }
  });
}

error_code map_error(error_code ec) {
  if (ec == asio::error::eof) return make_error_code(errc::eof);
  if (ec == asio::error::connection_reset) return make_error_code(errc::reset);
  if (ec == asio::error::bad_descriptor) return make_error_code(errc::closed);
  return ec;
}

// Go prints system errors in lower case ("connection refused").
std::string lower_first(std::string s) {
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string endpoint_text(const tcp::endpoint& ep) {
  auto a = ep.address();
  std::string host = a.to_string();
  if (a.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

}  // namespace

TcpConn::TcpConn(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}

TcpConn::~TcpConn() { close(); }

awaitable<std::size_t> TcpConn::read_some(asio::mutable_buffer buf, error_code& ec) {
  auto st = state_;
  ec = {};
  if (buf.size() == 0) co_return 0;
  for (;;) {
    if (st->closed) {
      ec = make_error_code(errc::closed);
      co_return 0;
    }
    if (SteadyClock::now() >= st->deadline) {
      ec = make_error_code(errc::timeout);
      co_return 0;
    }
    if (st->more_to_read && st->reads_at_once < kAtOnceInRow) {
      error_code rec;
      std::size_t n = receive_now(st->socket.native_handle(), buf.data(), buf.size(), rec);
      if (rec != asio::error::would_block) {
        ++st->reads_at_once;
        st->more_to_read = !rec && n == buf.size();
        if (rec) ec = map_error(rec);
        co_return n;
      }
    }
    st->reads_at_once = 0;
    st->reading = true;
    arm_deadline(st);
    error_code rec;
    std::size_t n = co_await st->socket.async_read_some(buf, asio::redirect_error(use_awaitable, rec));
    st->reading = false;
    st->timer.cancel();
    st->more_to_read = !rec && n == buf.size();
    if (!rec && n > 0) co_return n;
    // Aborted by the deadline timer or by close(): the loop tells which.
    if (rec == asio::error::operation_aborted) continue;
    ec = rec ? map_error(rec) : make_error_code(errc::eof);
    co_return 0;
  }
}

awaitable<void> TcpConn::write_all(asio::const_buffer buf, error_code& ec) {
  auto st = state_;
  ec = {};
  std::size_t done = 0;
  if (!st->closed && buf.size() > 0 && st->writes_at_once < kAtOnceInRow) {
    error_code wec;
    done = send_now(st->socket.native_handle(), buf.data(), buf.size(), wec);
    if (wec && wec != asio::error::would_block) {
      ec = map_error(wec);
      co_return;
    }
    if (done == buf.size()) {
      ++st->writes_at_once;
      co_return;
    }
  }
  st->writes_at_once = 0;
  while (done < buf.size()) {
    if (st->closed) {
      ec = make_error_code(errc::closed);
      co_return;
    }
    error_code wec;
    done += co_await st->socket.async_write_some(buf + done, asio::redirect_error(use_awaitable, wec));
    // A cancel meant for a pending read's deadline also hits a write in
    // flight; the write goes on from where it stopped.
    if (wec == asio::error::operation_aborted) continue;
    if (wec) {
      ec = map_error(wec);
      co_return;
    }
  }
}

void TcpConn::close() {
  if (!state_ || state_->closed) return;
  state_->closed = true;
  state_->timer.cancel();
  error_code ignored;
  state_->socket.close(ignored);
}

void TcpConn::set_read_deadline(SteadyClock::time_point when) {
  state_->deadline = when;
  if (state_->reading) arm_deadline(state_);
}

asio::any_io_executor TcpConn::get_executor() { return state_->socket.get_executor(); }

tcp::endpoint TcpConn::remote_endpoint() const {
  error_code ignored;
  return state_->socket.remote_endpoint(ignored);
}

void set_target_options(tcp::socket& socket) {
  error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  // What the agent relays goes out as it comes: Nagle's algorithm would
  // hold a short write (a TLS handshake message, a keystroke through a
  // tunnel) until the peer acknowledged the previous one.
  socket.set_option(tcp::no_delay(true), ignored);
  int secs = 15;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

std::string dial_error_text(const std::string& address, error_code ec) {
  return "dial tcp " + address + ": connect: " + lower_first(ec.message());
}

SteadyClock::time_point dial_deadline(const DialOptions& opts) {
  if (opts.timeout <= std::chrono::nanoseconds::zero()) return SteadyClock::time_point::max();
  auto now = SteadyClock::now();
  if (opts.timeout >= std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::time_point::max() - now))
    return SteadyClock::time_point::max();
  return now + std::chrono::duration_cast<SteadyClock::duration>(opts.timeout);
}

SteadyClock::time_point partial_deadline(SteadyClock::time_point deadline, std::size_t remaining) {
  if (deadline == SteadyClock::time_point::max()) return deadline;
  auto now = SteadyClock::now();
  if (now >= deadline) return now;
  auto left = deadline - now;
  auto share = left / static_cast<long>(std::max<std::size_t>(remaining, 1));
  constexpr auto kSaneMinimum = std::chrono::seconds(2);
  if (share < kSaneMinimum) share = std::min<SteadyClock::duration>(left, kSaneMinimum);
  return now + share;
}

namespace {

// Whether a connect is still under way when its time is up.
struct ConnectWatch {
  tcp::socket* socket;
  bool timed_out = false;
};

// One connect of `socket` to `ep`: refused by the policy before anything
// is sent, else ended by closing the socket when `deadline` passes.
awaitable<Status> connect_socket(tcp::socket& socket, tcp::endpoint ep, const DialOptions& opts,
                                SteadyClock::time_point deadline) {
  if (auto allowed = check_target(opts.policy, ep.address()); !allowed) co_return fail(allowed.error());
  const auto timeout = make_error_code(errc::timeout);
  if (SteadyClock::now() >= deadline) co_return fail(Error(timeout, "dial tcp " + endpoint_text(ep) + ": i/o timeout"));

  auto watch = std::make_shared<ConnectWatch>(ConnectWatch{&socket});
  asio::steady_timer timer(socket.get_executor());
  if (deadline != SteadyClock::time_point::max()) {
    timer.expires_at(deadline);
    timer.async_wait([watch](error_code ec) {
      if (ec || !watch->socket) return;
      watch->timed_out = true;
      error_code ignored;
      watch->socket->close(ignored);
    });
  }
  error_code ec;
  if (opts.connect) {
    co_await opts.connect(socket, ep, ec);
  } else {
    co_await socket.async_connect(ep, asio::redirect_error(use_awaitable, ec));
  }
  watch->socket = nullptr;
  timer.cancel();
  if (watch->timed_out) co_return fail(Error(timeout, "dial tcp " + endpoint_text(ep) + ": i/o timeout"));
  if (ec) co_return fail(Error(ec, dial_error_text(endpoint_text(ep), ec)));
  co_return Status{};
}

}  // namespace

awaitable<Result<std::unique_ptr<ByteStream>>> connect_tcp(tcp::endpoint ep, DialOptions opts,
                                                          SteadyClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  auto st = co_await connect_socket(socket, ep, opts, deadline);
  if (!st) co_return fail(st.error());
  set_target_options(socket);
  co_return std::make_unique<TcpConn>(std::move(socket));
}

namespace {

constexpr auto kFallbackDelay = std::chrono::milliseconds(300);

// Shared by the two families' attempt lists of one dial.
struct Race {
  explicit Race(asio::any_io_executor ex)
      : wake(ex), fallback_start(Context::with_timeout(ex, kFallbackDelay)) {}
  Wakeup wake;             // woken whenever a list ends
  Context fallback_start;  // ends after the delay, or when cancelled to start the fallback at once
  std::unique_ptr<ByteStream> winner;
  std::optional<Error> errors[2];
  bool done[2] = {false, false};
  std::vector<tcp::socket*> connecting;

  void abandon_others(tcp::socket* keep) {
    for (auto* s : connecting) {
      if (s == keep) continue;
      error_code ignored;
      s->close(ignored);
    }
    fallback_start.cancel();
  }
};

// Tries one list one address after another; keeps the first error.
awaitable<void> race_list(std::shared_ptr<Race> race, std::vector<tcp::endpoint> eps, int which, DialOptions opts,
                         SteadyClock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  if (which == 1) co_await race->fallback_start.wait();
  for (std::size_t i = 0; i < eps.size(); ++i) {
    if (race->winner) break;
    tcp::socket socket(ex);
    race->connecting.push_back(&socket);
    auto st = co_await connect_socket(socket, eps[i], opts, partial_deadline(deadline, eps.size() - i));
    std::erase(race->connecting, &socket);
    if (race->winner) break;
    if (st) {
      set_target_options(socket);
      race->winner = std::make_unique<TcpConn>(std::move(socket));
      race->abandon_others(nullptr);
      break;
    }
    if (!race->errors[which]) race->errors[which] = st.error();
  }
  race->done[which] = true;
  if (which == 0) race->fallback_start.cancel();
  race->wake.wake();
}

void split_host_port(const std::string& address, std::string& host, std::string& port, bool& ok) {
  ok = false;
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string::npos) return;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return;  // IPv6 without brackets
  }
  ok = true;
}

}  // namespace

awaitable<Result<std::unique_ptr<ByteStream>>> system_dial(const Context& /*ignored*/, std::string network,
                                                          std::string address, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return fail("dial " + network + " " + address + ": unknown network " + network);
  std::string host, port;
  bool ok = false;
  split_host_port(address, host, port, ok);
  if (!ok) co_return fail("dial " + network + " " + address + ": address " + address + ": missing port in address");

  std::vector<tcp::endpoint> eps;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  bool numeric_port = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (!ec && numeric_port) {
    unsigned long p = std::stoul(port.size() > 6 ? std::string("999999") : port);
    if (p > 65535) co_return fail("dial " + network + " " + address + ": address " + port + ": invalid port");
    eps.emplace_back(literal, static_cast<unsigned short>(p));
  } else {
    // getaddrinfo blocks: Asio runs it on its own resolver thread.
    tcp::resolver resolver(ex);
    auto results = co_await resolver.async_resolve(host, port, tcp::resolver::flags(),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) {
      std::string why = (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again)
                            ? "no such host"
                            : lower_first(ec.message());
      co_return fail(Error(ec, "dial " + network + ": lookup " + host + ": " + why));
    }
    for (const auto& r : results) {
      auto ep = r.endpoint();
      if ((network == "tcp4" && !ep.address().is_v4()) || (network == "tcp6" && !ep.address().is_v6())) continue;
      if (std::find(eps.begin(), eps.end(), ep) == eps.end()) eps.push_back(ep);
    }
    if (eps.empty()) co_return fail("dial " + network + ": lookup " + host + ": no suitable address found");
  }

  co_return co_await dial_endpoints(std::move(eps), std::move(opts));
}

DialFunc system_dial_func(DialOptions opts) {
  // Not a coroutine itself: it hands its copy of the options to one.
  return [opts = std::move(opts)](const Context& ctx, std::string network, std::string address) {
    return system_dial(ctx, std::move(network), std::move(address), opts);
  };
}

awaitable<Result<std::unique_ptr<ByteStream>>> dial_endpoints(std::vector<tcp::endpoint> eps, DialOptions opts) {
  auto ex = co_await asio::this_coro::executor;
  if (eps.empty()) co_return fail("dial tcp: no address");
  const auto deadline = dial_deadline(opts);
  // Split by family, keeping order: the first address's family goes first.
  std::vector<tcp::endpoint> lists[2];
  bool first_v4 = eps.front().address().is_v4();
  for (const auto& ep : eps) lists[ep.address().is_v4() == first_v4 ? 0 : 1].push_back(ep);

  if (lists[1].empty()) {
    std::optional<Error> first_err;
    for (std::size_t i = 0; i < lists[0].size(); ++i) {
      auto conn = co_await connect_tcp(lists[0][i], opts, partial_deadline(deadline, lists[0].size() - i));
      if (conn) co_return std::move(*conn);
      if (!first_err) first_err = conn.error();
    }
    co_return fail(*first_err);
  }

  auto race = std::make_shared<Race>(ex);
  asio::co_spawn(ex, race_list(race, std::move(lists[0]), 0, opts, deadline), asio::detached);
  asio::co_spawn(ex, race_list(race, std::move(lists[1]), 1, opts, deadline), asio::detached);
  // Both lists are waited for: once there is a winner the other's attempt
  // has been closed, so it ends at once.
  while (!(race->done[0] && race->done[1])) co_await race->wake.wait();
  if (race->winner) co_return std::move(race->winner);
  co_return fail(race->errors[0] ? *race->errors[0] : *race->errors[1]);
}


}  // namespace peerexit::dialer
