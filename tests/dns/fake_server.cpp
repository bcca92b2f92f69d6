/*
 * Runs a DNS server inside the test's own io_context, with replies decided by a callback, and
 * builds the wire messages such callbacks send. A message that parse_query accepts is recorded in
 * State and handed to the script, whose bytes go out unchanged. The constructor binds the sockets
 * before it spawns the loops; these hold State by shared pointer, so it can outlive the
 * FakeServer. Nothing is received or sent unless the test runs the io_context. State has no lock,
 * so a single thread is expected to run it.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>

namespace peerexit::dns::testing {
namespace {

using udp = asio::ip::udp;
using tcp = asio::ip::tcp;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put_name(Bytes& b, const std::string& name) {
  std::size_t begin = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] != '.') continue;
    b.push_back(static_cast<std::uint8_t>(i - begin));
    b.insert(b.end(), name.begin() + begin, name.begin() + i);
    begin = i + 1;
  }
  b.push_back(0);
}

}  // namespace

// Decodes the header and the first question; whatever follows stays in raw undecoded. A message
// that ends too early gives nullopt.
std::optional<SeenQuery> parse_query(const Bytes& m, bool tcp) {
  if (m.size() < 12) return std::nullopt;
  SeenQuery q;
  q.tcp = tcp;
  q.raw = m;
  auto get16 = [&](std::size_t o) { return static_cast<std::uint16_t>(m[o] << 8 | m[o + 1]); };
  q.id = get16(0);
  q.flags = get16(2);
  for (int i = 0; i < 4; ++i) q.counts[i] = get16(4 + 2 * i);
  std::size_t off = 12;
  while (off < m.size() && m[off] != 0) {
    std::size_t len = m[off];
    // The limit of 63 also turns away compression pointers, whose first byte is 0xC0 or more. The
    // second test keeps the label inside the message before it is copied.
    if (len > 63 || off + 1 + len > m.size()) return std::nullopt;
    q.name.append(reinterpret_cast<const char*>(&m[off + 1]), len).push_back('.');
    off += 1 + len;
  }
  if (q.name.empty()) q.name = ".";
  if (off + 5 > m.size()) return std::nullopt;
  q.type = get16(off + 1);
  q.cls = get16(off + 3);
  return q;
}

struct FakeServer::State {
  State(asio::io_context& io, Script s) : udp_sock(io), acceptor(io), script(std::move(s)) {}
  udp::socket udp_sock;
  tcp::acceptor acceptor;
  Script script;
  std::vector<SeenQuery> seen;
  std::uint16_t port = 0;
  bool v6 = false;
};

namespace {

awaitable<void> udp_loop(std::shared_ptr<FakeServer::State> s) {
  for (;;) {
    Bytes buf(65535);
    udp::endpoint from;
    error_code ec;
    auto n = co_await s->udp_sock.async_receive_from(asio::buffer(buf), from,
                                                     asio::redirect_error(use_awaitable, ec));
    // The destructor's close ends the loop here. After another error the loop just waits for the
    // next datagram.
    if (ec == asio::error::operation_aborted || !s->udp_sock.is_open()) co_return;
    if (ec) continue;
    buf.resize(n);
    auto q = parse_query(buf, false);
    if (!q) continue;
    s->seen.push_back(*q);
    // The range-for keeps the temporary Action alive across the awaits, so d stays valid while it
    // is being sent.
    for (const auto& d : s->script(*q).sends) {
      co_await s->udp_sock.async_send_to(asio::buffer(d), from,
                                         asio::redirect_error(use_awaitable, ec));
    }
  }
}

// One connection may carry several queries in turn. The coroutine owns sock, so every co_return
// also closes the connection.
awaitable<void> tcp_conn(std::shared_ptr<FakeServer::State> s, tcp::socket sock) {
  for (;;) {
    std::array<std::uint8_t, 2> len{};
    error_code ec;
    co_await asio::async_read(sock, asio::buffer(len), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    Bytes buf(static_cast<std::size_t>(len[0] << 8 | len[1]));
    co_await asio::async_read(sock, asio::buffer(buf), asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    auto q = parse_query(buf, true);
    if (!q) co_return;
    s->seen.push_back(*q);
    auto action = s->script(*q);
    for (const auto& d : action.sends) {
      co_await asio::async_write(sock, asio::buffer(d), asio::redirect_error(use_awaitable, ec));
    }
    if (action.close_tcp) co_return;
  }
}

awaitable<void> accept_loop(std::shared_ptr<FakeServer::State> s) {
  for (;;) {
    error_code ec;
    auto sock = co_await s->acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(s->acceptor.get_executor(), tcp_conn(s, std::move(sock)), asio::detached);
  }
}

}  // namespace

FakeServer::FakeServer(asio::io_context& io, Script script, Options opts)
    : s_(std::make_shared<State>(io, std::move(script))) {
  auto loopback = opts.v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                         : asio::ip::address(asio::ip::address_v4::loopback());
  s_->v6 = opts.v6;
  // UDP and TCP must share the port: take a free UDP port, then try to get
  // the same one for TCP.
  for (int i = 0; i < 50; ++i) {
    error_code ec;
    // u holds the UDP port while TCP tries the same number. If TCP cannot have it, both sockets
    // close at the end of the round and the next round starts with a newly chosen port.
    udp::socket u(io);
    u.open(opts.v6 ? udp::v6() : udp::v4(), ec);
    if (!ec) u.bind({loopback, 0}, ec);
    if (ec) return;  // no such loopback here
    auto port = u.local_endpoint().port();
    tcp::acceptor a(io);
    a.open(opts.v6 ? tcp::v6() : tcp::v4());
    a.set_option(tcp::acceptor::reuse_address(true));
    a.bind({loopback, port}, ec);
    if (ec) continue;
    a.listen();
    s_->port = port;
    if (opts.udp) s_->udp_sock = std::move(u);
    if (opts.tcp) s_->acceptor = std::move(a);
    break;
  }
  if (!ok()) return;
  if (opts.udp) asio::co_spawn(io, udp_loop(s_), asio::detached);
  if (opts.tcp) asio::co_spawn(io, accept_loop(s_), asio::detached);
}

// The waiting loops see the closed sockets when the io_context next runs. TCP connections already
// accepted are not closed here; they end with their own reads.
FakeServer::~FakeServer() {
  error_code ec;
  s_->udp_sock.close(ec);
  s_->acceptor.close(ec);
}

bool FakeServer::ok() const { return s_->port != 0; }

std::string FakeServer::address() const {
  return (s_->v6 ? "[::1]:" : "127.0.0.1:") + std::to_string(s_->port);
}
std::uint16_t FakeServer::port() const { return s_->port; }
const std::vector<SeenQuery>& FakeServer::seen() const { return s_->seen; }

int FakeServer::count(bool tcp, const std::string& name, std::uint16_t type) const {
  int n = 0;
  for (const auto& q : s_->seen) {
    if (q.tcp != tcp || (type != 0 && q.type != type) || q.name.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) same &= std::tolower(q.name[i]) == std::tolower(name[i]);
    n += same;
  }
  return n;
}

// Default shape fields give flags 0x8580: response, authoritative, RD and RA. The ID wraps at 16
// bits, so a delta of 1 turns 0xFFFF into 0.
Bytes make_reply(const SeenQuery& q, const ReplyShape& how) {
  Bytes b;
  put16(b, static_cast<std::uint16_t>(q.id + how.id_delta));
  std::uint16_t flags = 0x0100;  // RD echoed
  if (how.response) flags |= 0x8000;
  if (how.authoritative) flags |= 0x0400;
  if (how.truncated) flags |= 0x0200;
  if (how.recursion_available) flags |= 0x0080;
  flags |= how.rcode & 0xF;
  put16(b, flags);
  put16(b, static_cast<std::uint16_t>(1 + how.extra_questions));
  // An override changes only the number in the header, not the records written, so the count can
  // promise more than the message holds.
  put16(b, how.answer_count.value_or(static_cast<std::uint16_t>(how.answers.size())));
  put16(b, 0);
  put16(b, 0);
  for (int i = 0; i <= how.extra_questions; ++i) {
    put_name(b, how.name.empty() ? q.name : how.name);
    put16(b, q.type);
    put16(b, q.cls);
  }
  for (const auto& r : how.answers) {
    put_name(b, r.name);
    put16(b, r.type);
    put16(b, 1);
    // The TTL is 32 bits wide, written as two halves: 0 and 60 make 60 seconds.
    put16(b, 0);
    put16(b, 60);
    put16(b, r.length.value_or(static_cast<std::uint16_t>(r.rdata.size())));
    b.insert(b.end(), r.rdata.begin(), r.rdata.end());
  }
  b.insert(b.end(), how.trailing.begin(), how.trailing.end());
  return b;
}

Bytes frame(const Bytes& msg) {
  Bytes b;
  put16(b, static_cast<std::uint16_t>(msg.size()));
  b.insert(b.end(), msg.begin(), msg.end());
  return b;
}

Record a_record(const std::string& name, const std::string& ip) {
  Bytes d(4);
  inet_pton(AF_INET, ip.c_str(), d.data());
  return {name, 1, d, std::nullopt};
}

Record aaaa_record(const std::string& name, const std::string& ip) {
  Bytes d(16);
  inet_pton(AF_INET6, ip.c_str(), d.data());
  return {name, 28, d, std::nullopt};
}

Record cname_record(const std::string& name, const std::string& target) {
  Bytes d;
  put_name(d, target);
  return {name, 5, d, std::nullopt};
}

}  // namespace peerexit::dns::testing
