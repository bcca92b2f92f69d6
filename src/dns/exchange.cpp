/*
 * Sends one DNS question to the configured server and returns the reply that matches it, over UDP
 * unless TCP is asked for, and again over TCP when the UDP reply is truncated. Each round trip
 * resolves the server address, opens a socket inside a Guarded and ties it to a timer and to the
 * context. Either of these ends a pending operation by setting its flag and closing the socket;
 * the operation then fails, and why() reads the flags to name the real cause. The flag must
 * therefore be set before the close.
 */
#include "dns/exchange.hpp"

#include <algorithm>
#include <array>
#include <random>

#include "dns/errors.hpp"
#include "util/errors.hpp"

namespace peerexit::dns {
namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;
using peerexit::errc;

std::uint16_t random_id() {
  // One generator per thread, so lookups on different threads share no state here; the cast keeps
  // the low 16 bits.
  thread_local std::mt19937 gen{std::random_device{}()};
  return static_cast<std::uint16_t>(gen());
}

std::string endpoint_text(const asio::ip::address& a, unsigned short port) {
  auto host = a.to_string();
  return (a.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Platform messages in the lower-case form used in all our error texts.
std::string reason_text(const error_code& ec) {
  auto m = ec.message();
  // The second letter is looked at so that abbreviations keep their case: "Connection refused"
  // becomes "connection refused", while a text starting with "EOF" stays as it is.
  if (!m.empty() && m[0] >= 'A' && m[0] <= 'Z' && (m.size() < 2 || !(m[1] >= 'A' && m[1] <= 'Z'))) {
    m[0] = static_cast<char>(m[0] - 'A' + 'a');
  }
  return m;
}

// "<op> <net> [<local>->]<remote>: [<syscall>: ]<reason>"
Error op_error(std::string_view op, std::string_view net, std::string_view local,
               std::string_view remote, error_code code, std::string reason) {
  std::string t;
  t.append(op).append(" ").append(net).append(" ");
  if (!local.empty()) t.append(local).append("->");
  t.append(remote).append(": ").append(reason);
  return Error(code, std::move(t));
}

// Owns a socket together with the timer and the context hook that close it,
// and remembers why it was closed so the failed operation can say so.
template <class Socket>
struct Guarded {
  explicit Guarded(asio::any_io_executor ex) : sock(ex), timer(ex) {}
  Socket sock;
  asio::steady_timer timer;
  unsigned generation = 0;  // ignores a timer that fired just before re-arming
  bool timed_out = false;
  bool ctx_ended = false;

  void close() {
    error_code ignored;
    sock.close(ignored);
  }
};

// Sets or replaces the time limit of the socket. Moving the expiry cancels the earlier wait, but a
// handler already queued still runs without an error; its older generation, say 1 against 2, makes
// it return. Otherwise an expired connect limit could close a socket that has just connected.
template <class Socket>
void arm(const std::shared_ptr<Guarded<Socket>>& g, SteadyClock::time_point when) {
  const unsigned gen = ++g->generation;
  g->timer.expires_at(when);
  // The timer belongs to the Guarded, so a strong pointer in its handler would keep socket and
  // timer alive until expiry, after the round trip is over.
  std::weak_ptr<Guarded<Socket>> weak = g;
  g->timer.async_wait([weak, gen](error_code ec) {
    auto g = weak.lock();
    if (ec || !g || g->generation != gen) return;
    g->timed_out = true;
    g->close();
  });
}

// Closes the socket when the context ends. Both round trips keep the returned registration in a
// local until they finish, and the weak pointer makes a late call do nothing.
template <class Socket>
Context::Registration hook(const Context& ctx, const std::shared_ptr<Guarded<Socket>>& g) {
  std::weak_ptr<Guarded<Socket>> weak = g;
  return ctx.on_done([weak] {
    if (auto g = weak.lock()) {
      g->ctx_ended = true;
      g->close();
    }
  });
}

// Why an operation on a guarded socket failed: our own closing wins over
// whatever the platform said about the closed socket.
template <class Socket>
std::pair<error_code, std::string> why(const Context& ctx, const Guarded<Socket>& g,
                                       error_code ec, std::string_view syscall) {
  // Tested before the timer flag, so a cancelled context is reported as canceled even if the time
  // limit has passed too. A context that ended by its deadline falls through and counts as a
  // timeout.
  if (g.ctx_ended && ctx.err() != make_error_code(errc::deadline_exceeded)) {
    return {make_error_code(errc::canceled), "operation was canceled"};
  }
  if (g.timed_out || g.ctx_ended) return {make_error_code(errc::timeout), "i/o timeout"};
  // End of stream carries no syscall prefix, which lets read_full recognise it by code and pass it
  // on bare.
  if (ec == asio::error::eof) return {make_error_code(errc::eof), "EOF"};
  std::string r(syscall);
  if (!r.empty()) r += ": ";
  return {ec, r + reason_text(ec)};
}

struct Target {
  asio::ip::address addr;
  unsigned short port = 0;
};

// The configured server as an endpoint. A host name there is resolved on
// every connect, by the platform resolver off the network thread.
awaitable<Result<Target>> resolve(Dialer dialer, std::string net) {
  // No endpoint is known yet, so these errors name the address as configured.
  auto dial_error = [&](error_code code, std::string reason) {
    return fail(op_error("dial", net, "", dialer.address, code, std::move(reason)));
  };
  const std::string& a = dialer.address;
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:53" splits
  // into "[::1]" and "53".
  auto colon = a.rfind(':');
  if (colon == std::string::npos) {
    co_return dial_error(asio::error::invalid_argument, "missing port in address");
  }
  std::string host = a.substr(0, colon);
  std::string port = a.substr(colon + 1);
  // make_address does not take the brackets, so they come off first.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned long p = 0;
  // Five digits at most keep stoul from overflowing; a value such as 65536 passes here and is
  // refused by the range test below.
  bool numeric = !port.empty() && port.size() <= 5 &&
                 std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) p = std::stoul(port);
  if (!numeric || p > 65535) co_return dial_error(asio::error::invalid_argument, "invalid port");
  error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return Target{addr, static_cast<unsigned short>(p)};
  // A UDP resolver serves TCP as well: only the address of the first result is used, and the port
  // comes from the parsed text.
  udp::resolver resolver(co_await asio::this_coro::executor);
  auto results = co_await resolver.async_resolve(host, port, asio::redirect_error(use_awaitable, ec));
  // A success without results has no error of its own and is reported as host_not_found.
  if (ec || results.empty()) {
    co_return dial_error(ec ? ec : asio::error::host_not_found,
                         "lookup " + host + ": " + reason_text(ec ? ec : asio::error::host_not_found));
  }
  co_return Target{results.begin()->endpoint().address(), static_cast<unsigned short>(p)};
}

// For a context that has ended before any socket exists; it separates timeout from cancellation
// the same way why() does.
Error dial_ended(const Context& ctx, std::string_view net, std::string_view remote) {
  if (ctx.err() == make_error_code(errc::deadline_exceeded)) {
    return op_error("dial", net, "", remote, make_error_code(errc::timeout), "i/o timeout");
  }
  return op_error("dial", net, "", remote, make_error_code(errc::canceled), "operation was canceled");
}

// Reads the question of a reply and checks that it answers ours.
enum class Match { yes, no, unparsable };
// Leaves the parser just behind the first question, and exchange() continues from there. The
// response bit, id, type, class and name must all agree for a yes.
Match match_reply(Reply& r, std::uint16_t id, const Question& q) {
  if (!r.parser.start(r.msg, r.header)) return Match::unparsable;
  Question got;
  if (r.parser.question(got) != Parser::Next::ok) return Match::unparsable;
  bool same = r.header.response && r.header.id == id && got.type == q.type && got.cls == q.cls &&
              equal_ascii_name(got.name, q.name);
  return same ? Match::yes : Match::no;
}

// The configured server's endpoint and a fresh guarded socket towards it.
template <class Proto>
struct Opening {
  std::shared_ptr<Guarded<typename Proto::socket>> g;
  typename Proto::endpoint remote_ep;
  std::string remote;
};

template <class Proto>
awaitable<Result<Opening<Proto>>> begin_dial(Context ctx, Dialer dialer, std::string net) {
  // An ended context is caught here, before any resolving or socket work starts.
  if (ctx.done()) co_return fail(dial_ended(ctx, net, dialer.address));
  auto target = co_await resolve(dialer, net);
  if (!target) co_return fail(target.error());
  Opening<Proto> o;
  o.remote_ep = typename Proto::endpoint(target->addr, target->port);
  o.remote = endpoint_text(target->addr, target->port);
  o.g = std::make_shared<Guarded<typename Proto::socket>>(co_await asio::this_coro::executor);
  co_return o;
}

awaitable<Result<Reply>> udp_round_trip(Context ctx, Dialer dialer, std::uint16_t id, Question q,
                                        std::vector<std::uint8_t> query,
                                        SteadyClock::time_point deadline) {
  auto opening = co_await begin_dial<udp>(ctx, dialer, "udp");
  if (!opening) co_return fail(opening.error());
  const auto g = opening->g;
  const auto remote_ep = opening->remote_ep;
  const std::string remote = opening->remote;
  error_code ec;
  // A UDP connect only fixes the peer: it sends nothing, so the connect
  // time limit has nothing to bound here.
  g->sock.open(remote_ep.protocol(), ec);
  // With the peer fixed, the system passes on only datagrams from that endpoint, and the send and
  // receive below need no address.
  if (!ec) g->sock.connect(remote_ep, ec);
  if (ec) co_return fail(op_error("dial", "udp", "", remote, ec, "connect: " + reason_text(ec)));
  auto local_ep = g->sock.local_endpoint(ec);
  const std::string local = ec ? "" : endpoint_text(local_ep.address(), local_ep.port());
  auto reg = hook(ctx, g);
  // Armed once for the send and all receives, so ignored datagrams cannot stretch the wait.
  arm(g, deadline);

  co_await g->sock.async_send(asio::buffer(query), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    auto [code, reason] = why(ctx, *g, ec, "write");
    co_return fail(op_error("write", "udp", local, remote, code, reason));
  }
  for (;;) {
    Reply r;
    // Each pass starts with a new Reply, because the last one was shrunk to its datagram and its
    // parser has moved on. A datagram longer than kMaxUdpReply does not fit the buffer.
    r.msg.resize(kMaxUdpReply);
    std::size_t n = co_await g->sock.async_receive(asio::buffer(r.msg),
                                                   asio::redirect_error(use_awaitable, ec));
    if (ec) {
      auto [code, reason] = why(ctx, *g, ec, "read");
      co_return fail(op_error("read", "udp", local, remote, code, reason));
    }
    r.msg.resize(n);
    // Anything that is not our answer may be a forgery attempt: ignore it
    // and keep waiting until the deadline.
    if (match_reply(r, id, q) != Match::yes) continue;
    co_return r;
  }
}

// Reads exactly buf's size: "EOF" when nothing came, "unexpected EOF" when
// the peer stopped part way.
awaitable<Status> read_full(Context ctx, std::shared_ptr<Guarded<tcp::socket>> g,
                            asio::mutable_buffer buf, std::string local, std::string remote) {
  error_code ec;
  // Completes only with a full buffer or an error; n counts what arrived before the error.
  std::size_t n = co_await asio::async_read(g->sock, buf, asio::redirect_error(use_awaitable, ec));
  if (!ec) co_return Status{};
  // One of the two length bytes followed by a close is such a case. The flags are tested so that
  // our own closing is not blamed on the peer.
  if (ec == asio::error::eof && n > 0 && !g->timed_out && !g->ctx_ended) {
    co_return fail(make_error_code(errc::unexpected_eof));
  }
  auto [code, reason] = why(ctx, *g, ec, "read");
  if (code == make_error_code(errc::eof)) co_return fail(code);
  co_return fail(op_error("read", "tcp", local, remote, code, reason));
}

awaitable<Result<Reply>> tcp_round_trip(Context ctx, Dialer dialer, std::uint16_t id, Question q,
                                        std::vector<std::uint8_t> query,
                                        SteadyClock::time_point deadline) {
  auto opening = co_await begin_dial<tcp>(ctx, dialer, "tcp");
  if (!opening) co_return fail(opening.error());
  const auto g = opening->g;
  const auto remote_ep = opening->remote_ep;
  const std::string remote = opening->remote;
  // Hooked before the connect, unlike the UDP case, because a TCP connect can itself wait and must
  // end with the context.
  auto reg = hook(ctx, g);
  auto connect_deadline = deadline;
  const auto now = SteadyClock::now();
  const auto connect_limit = std::chrono::duration_cast<SteadyClock::duration>(dialer.connect_timeout);
  // The earlier limit wins: with 5 s left, a 2 s connect limit applies; with 1 s left, the 1 s
  // stays. Zero or less means no separate limit. Comparing durations first avoids adding a huge
  // limit to now.
  if (connect_limit.count() > 0 && connect_limit < deadline - now) {
    connect_deadline = now + connect_limit;
  }
  arm(g, connect_deadline);
  error_code ec;
  co_await g->sock.async_connect(remote_ep, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    auto [code, reason] = why(ctx, *g, ec, "connect");
    co_return fail(op_error("dial", "tcp", "", remote, code, reason));
  }
  // Replaces the connect limit with the one for the whole try; without it the shorter limit would
  // also cut off the write and the reads.
  arm(g, deadline);
  auto local_ep = g->sock.local_endpoint(ec);
  const std::string local = ec ? "" : endpoint_text(local_ep.address(), local_ep.port());

  std::vector<std::uint8_t> framed;
  framed.reserve(query.size() + 2);
  // DNS over TCP puts a two-byte length, high byte first, before each message: 300 bytes are sent
  // as 1, 44. Length and query share one buffer and go out in a single write operation.
  framed.push_back(static_cast<std::uint8_t>(query.size() >> 8));
  framed.push_back(static_cast<std::uint8_t>(query.size()));
  framed.insert(framed.end(), query.begin(), query.end());
  co_await asio::async_write(g->sock, asio::buffer(framed), asio::redirect_error(use_awaitable, ec));
  if (ec) {
    auto [code, reason] = why(ctx, *g, ec, "write");
    co_return fail(op_error("write", "tcp", local, remote, code, reason));
  }
  std::array<std::uint8_t, 2> len{};
  if (auto s = co_await read_full(ctx, g, asio::buffer(len), local, remote); !s) co_return fail(s.error());
  Reply r;
  // The reverse of the framing above: 1, 44 gives 256 + 44 = 300. Two bytes cannot announce more
  // than 65535, which bounds the allocation.
  r.msg.resize(static_cast<std::size_t>(len[0] << 8 | len[1]));
  if (!r.msg.empty()) {
    if (auto s = co_await read_full(ctx, g, asio::buffer(r.msg), local, remote); !s) co_return fail(s.error());
  }
  // A reply that does not match ends the try here, whereas the UDP loop goes on waiting for
  // another datagram.
  switch (match_reply(r, id, q)) {
    case Match::unparsable: co_return fail(make_error_code(dns::errc::cannot_unmarshal));
    case Match::no: co_return fail(make_error_code(dns::errc::invalid_response));
    case Match::yes: break;
  }
  co_return r;
}

}  // namespace

awaitable<Result<Reply>> exchange(Context ctx, Dialer dialer, Question q,
                                  std::chrono::nanoseconds try_timeout, bool use_tcp) {
  // build_query is given no class, and match_reply compares the class in the reply with this
  // field, so it has to be set before either round trip.
  q.cls = kClassIN;
  const std::uint16_t id = random_id();
  auto query = build_query(id, q.name, q.type);
  if (!query) co_return fail(make_error_code(dns::errc::cannot_marshal));
  // 0 stands for UDP and 1 for TCP. With use_tcp the loop starts at 1 and runs once; otherwise a
  // second pass happens only after a truncated reply.
  for (int net = use_tcp ? 1 : 0; net < 2; ++net) {
    auto now = SteadyClock::now();
    auto limit = std::chrono::duration_cast<SteadyClock::duration>(try_timeout);
    // Worked out anew for each transport, so TCP after a truncated UDP reply gets a full
    // try_timeout again, still within the context's deadline. The comparison keeps now + limit
    // from overflowing when the limit is huge.
    auto deadline = std::min(ctx.deadline(), limit < SteadyClock::time_point::max() - now
                                                 ? now + limit
                                                 : SteadyClock::time_point::max());
    // No co_await inside ?: here: GCC 12 miscompiles the frame for that.
    Result<Reply> r;
    if (net == 0) {
      r = co_await udp_round_trip(ctx, dialer, id, q, *query, deadline);
    } else {
      r = co_await tcp_round_trip(ctx, dialer, id, q, *query, deadline);
    }
    // A failed round trip is final: an error over UDP does not lead to TCP.
    if (!r) co_return r;
    Question second;
    // match_reply has read the first question, so anything but done means a second one or
    // unreadable data. This call also takes the parser past the question section before the caller
    // gets the reply.
    if (r->parser.question(second) != Parser::Next::done) {
      co_return fail(make_error_code(dns::errc::invalid_response));
    }
    if (r->header.truncated) continue;  // RFC 7766: ask again over TCP
    co_return r;
  }
  // Reached when the TCP reply is marked truncated too, as there is no further transport to try.
  co_return fail(make_error_code(dns::errc::no_answer));
}

}  // namespace peerexit::dns
