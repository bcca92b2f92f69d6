// The host against a libp2p listener of our own making (TLS listener side,
// multistream, yamux server) on loopback.
#include "p2p/host/host.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "build_info.hpp"
#include "multiformats/varint.hpp"
#include "p2p/host/connmgr.hpp"
#include "p2p/identify/message.hpp"
#include "p2p/identify/service.hpp"
#include "p2p/mss/negotiate.hpp"
#include "p2p/tls/transport.hpp"
#include "p2p/yamux/session.hpp"
#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

using namespace std::chrono_literals;

// Runs the io_context until `done` holds; the bound only keeps a broken
// test from hanging.
template <class Pred>
bool run_until(asio::io_context& io, Pred done) {
  // Each round waits at most 10ms for a handler, so `done` is looked at again even when nothing
  // runs on this io_context, for instance while a lookup thread is busy.
  auto give_up = SteadyClock::now() + 20s;
  while (!done() && SteadyClock::now() < give_up) io.run_one_for(10ms);
  // Asks once more, so a condition met in the very last round still counts; false means the 20
  // seconds ran out.
  return done();
}

// Spawns the coroutine and drives the io_context until it completes. An empty result means it did
// not finish in time. The exception pointer is not looked at: a coroutine that throws yields a
// default-made T.
template <class T>
std::optional<T> run(asio::io_context& io, awaitable<T> a) {
  // The slot is shared with the completion handler, which may still run after this function has
  // given up and returned.
  auto out = std::make_shared<std::optional<T>>();
  asio::co_spawn(io, std::move(a), [out](std::exception_ptr, T v) { *out = std::move(v); });
  run_until(io, [&] { return out->has_value(); });
  return std::move(*out);
}

// ---- a listening libp2p peer

struct Server;
// Declared ahead because Server's constructor spawns it, while its body needs the complete Server.
awaitable<void> accept_one(Server* srv);

// Accepts one connection from the moment it is made.
struct Server {
  // Port 0 lets the system pick a free port. The acceptor is already listening when the
  // constructor returns, so a dial made before accept_one first runs simply waits in the backlog.
  explicit Server(asio::io_context& io, std::string alpn_muxer = "/yamux/1.0.0")
      : acc(io, {asio::ip::make_address("127.0.0.1"), 0}), muxer(std::move(alpn_muxer)) {
    // Must be set before accept_one runs, which hands it to the TLS handshake.
    id = tls::Identity::make(crypto::PrivateKey::generate_ed25519().value()).value();
    // The coroutine keeps this raw pointer, so a Server must stay at its address for as long as
    // the io_context is being run.
    asio::co_spawn(io, accept_one(this), asio::detached);
  }
  // Carries no /p2p part; callers pass the peer id next to it in AddrInfo.
  multiaddr::Multiaddr addr() const {
    return multiaddr::Multiaddr::parse("/ip4/127.0.0.1/tcp/" + std::to_string(acc.local_endpoint().port())).value();
  }

  asio::ip::tcp::acceptor acc;
  // Given to the TLS side as the muxer for ALPN. Whether multistream has to settle the muxer
  // afterwards is decided by what the handshake reports, not by this field.
  std::string muxer;
  std::shared_ptr<tls::Identity> id;
  // Null until TLS and the muxer are settled; tests poll it to learn when they can open streams
  // towards the host.
  std::shared_ptr<yamux::Session> session;
  // Why accept_one gave up, for the tests' failure messages; `session` then stays null.
  std::string error;
};

// Answers the host's identify request with a small message of its own.
awaitable<void> answer_identify(StreamPtr s) {
  auto proto = co_await mss::negotiate(*s, [](std::string_view p) { return p == identify::kProtocol; });
  // For any other protocol the coroutine just ends and lets go of its stream.
  if (!proto) co_return;
  identify::Message m;
  m.agent_version = "test-server";
  m.protocols = {"/test/server/1"};
  co_await identify::respond(*s, m);
}

// The session's accept handler is a plain callback and cannot await, so the work moves to a
// coroutine of its own, whose frame then owns the stream.
void on_stream(asio::any_io_executor ex, StreamPtr s) { asio::co_spawn(ex, answer_identify(std::move(s)), asio::detached); }

// Goes through TCP accept, TLS, muxer choice and session start in that order. It accepts once and
// does not loop, so a Server serves a single connection and a test that needs another needs
// another Server.
awaitable<void> accept_one(Server* srv) {
  auto sock = co_await srv->acc.async_accept(use_awaitable);
  auto ex = sock.get_executor();
  // Half of run_until's 20 seconds, so a handshake that runs into this deadline can still leave
  // its error for the test to print.
  auto ctx = Context::with_timeout(ex, 10s);
  auto sec = co_await tls::secure_inbound(ctx, std::move(sock), srv->id, srv->muxer);
  if (!sec) {
    srv->error = sec.error().text();
    co_return;
  }
  // TLS settled no muxer, so it is negotiated with multistream over the secured stream before any
  // yamux frame is sent.
  if (sec->muxer.empty()) {
    auto m = co_await mss::negotiate(*sec->stream, [](std::string_view p) { return p == tls::kYamux; });
    if (!m) {
      srv->error = m.error().text();
      co_return;
    }
  }
  // This end accepted the connection, so it takes the yamux server role; two ends in the same role
  // would pick clashing stream ids.
  auto session = yamux::Session::make(std::move(sec->stream), false);
  // Installed before start(), since the host may open its identify stream as soon as the session
  // runs.
  session->set_accept_handler([ex](StreamPtr s) { on_stream(ex, std::move(s)); });
  session->start();
  // Published last: waiters take a non-null session as leave to open streams on it.
  srv->session = session;
}

// The server's side of one stream: negotiate (unless `protocol` is empty),
// send, end our side, read all.
struct Exchange {
  // Set when opening the stream or selecting the protocol failed; the other two fields then keep
  // their defaults.
  std::string protocol_error;
  std::string received;
  // The error that ended the read loop: errc::eof after an orderly end, errc::reset after a reset.
  error_code end;
};

// The arguments are taken by value so that the coroutine frame owns them; some callers spawn
// several exchanges and move on while these still run.
awaitable<Exchange> exchange(std::shared_ptr<yamux::Session> session, std::string protocol, std::string send,
                             bool close_write) {
  Exchange out;
  auto s = co_await session->open_stream();
  if (!s) {
    out.protocol_error = s.error().text();
    co_return out;
  }
  // A default Status counts as success, so skipping the selection falls through to the exchange
  // itself.
  Status sel;
  if (!protocol.empty()) sel = co_await mss::select_one(**s, protocol);
  if (!sel) {
    out.protocol_error = sel.error().text();
    co_return out;
  }
  // The write's outcome is not looked at here; a stream the host has ended shows in `end` through
  // the reads below.
  error_code ec;
  if (!send.empty()) co_await (*s)->write_all(asio::buffer(send), ec);
  // The echo handler reads until our end arrives, so without this the loop below would wait on it
  // forever. The identify exchange needs no such signal.
  if (close_write) (*s)->close_write();
  char buf[4096];
  for (;;) {
    std::size_t n = co_await (*s)->read_some(asio::buffer(buf), out.end);
    if (out.end) break;
    out.received.append(buf, n);
  }
  (*s)->close();
  co_return out;
}

// ---- the host

awaitable<void> echo(StreamPtr s) {
  char buf[4096];
  error_code ec;
  for (;;) {
    // The peer's end of stream arrives as an error too; closing our side after it is what lets
    // exchange() finish with eof.
    std::size_t n = co_await s->read_some(asio::buffer(buf), ec);
    if (ec) break;
    co_await s->write_all(asio::buffer(buf, n), ec);
    if (ec) break;
  }
  s->close();
}

// Run through run(), this gives two layers: the outer optional is empty if Connect never finished,
// the inner Status is Connect's own verdict. Hence the `st && *st` checks in the tests.
awaitable<Status> connect(HostPtr h, AddrInfo peer) {
  auto ctx = Context::with_timeout(co_await asio::this_coro::executor, 10s);
  co_return co_await h->Connect(ctx, peer);
}

// Two layers again under run(): an empty outer optional means no answer in time, an empty inner
// one means the subscription has ended.
awaitable<std::optional<ConnectednessEvent>> next_event(std::shared_ptr<Subscription> sub) {
  co_return co_await sub->next();
}

HostConfig config() { return HostConfig{.identity = crypto::PrivateKey::generate_ed25519().value()}; }

// Connects the host to the server and waits for the server's session.
bool dial(asio::io_context& io, const HostPtr& host, Server& srv) {
  // Connect can return before accept_one has finished its side, so success also waits for the
  // session that the tests go on to use.
  auto st = run(io, connect(host, {srv.id->id(), {srv.addr()}}));
  return st && *st && run_until(io, [&] { return srv.session != nullptr; });
}

// The default argument is evaluated on every call, so each host made without a config gets a fresh
// key and peer id.
HostPtr make_host(asio::io_context& io, HostConfig cfg = config()) {
  auto h = Host::New(io.get_executor(), std::move(cfg));
  EXPECT_TRUE(h) << h.error().text();
  (*h)->SetStreamHandler("/test/echo/1", echo);
  return *h;
}

// The host's identify answer as the server read it (`id`).
void expect_our_identify_answer(const Exchange& id, const Host& host, const Server& srv) {
  // A failed ASSERT leaves only this function, which is why the caller wraps the call in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_EQ(id.protocol_error, "");
  // The answer is a varint length followed by the message. For a body of 300 bytes the prefix
  // takes two, so `length` is 2, `value` is 300 and decoding starts at offset 2.
  auto len = varint::decode(std::span(reinterpret_cast<const std::uint8_t*>(id.received.data()), id.received.size()));
  ASSERT_TRUE(len);
  identify::Message m;
  ASSERT_TRUE(identify::decode_into(std::span(reinterpret_cast<const std::uint8_t*>(id.received.data()) + len->length,
                                              len->value),
                                    m));
  EXPECT_EQ(m.agent_version, std::string(build::kBuildId));  // no user agent set
  EXPECT_EQ(m.protocol_version, "ipfs/0.1.0");
  EXPECT_EQ(m.protocols, host.Protocols());
  EXPECT_NE(std::find(m.protocols.begin(), m.protocols.end(), "/test/echo/1"), m.protocols.end());
  // The host in these tests dials but listens nowhere, so neither this list nor the signed record
  // below has an address.
  EXPECT_TRUE(m.listen_addrs.empty());
  ASSERT_TRUE(m.observed_addr);
  EXPECT_EQ(*m.observed_addr, srv.addr().bytes());  // the server as we see it
  ASSERT_TRUE(m.public_key);
  auto key = crypto::PublicKey::unmarshal(*m.public_key);
  ASSERT_TRUE(key);
  // The key must be the one the peer id was derived from, or the reader could not tie the answer
  // to this host.
  EXPECT_TRUE(host.id().matches(*key));
  ASSERT_TRUE(m.signed_peer_record);
  auto rec = identify::open_signed_record(*m.signed_peer_record);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(rec->peer, host.id());
  EXPECT_TRUE(rec->addrs.empty());
}

class HostAgainstServer : public ::testing::TestWithParam<const char*> {};

TEST_P(HostAgainstServer, ConnectsAndServesTheServersStreams) {
  // Declared first and so destroyed last, after the server and host whose sockets and coroutines
  // use it.
  asio::io_context io;
  Server srv(io, GetParam());
  auto host = make_host(io);
  // Subscribed before dialling, so the Connected event is queued and can be read after Connect has
  // returned.
  auto sub = host->SubscribeConnectedness().value();

  auto st = run(io, connect(host, {srv.id->id(), {srv.addr()}}));
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "no result") << " / " << srv.error;
  auto ev = run(io, next_event(sub));
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->connectedness, Connectedness::Connected);
  EXPECT_EQ((*ev)->peer, srv.id->id());
  ASSERT_TRUE(run_until(io, [&] { return srv.session != nullptr; }));

  struct Case {
    const char* protocol;
    std::string send;
    std::string expect;       // what comes back
    const char* select_error; // negotiation refused
  } cases[] = {
      {"/test/echo/1", "hello through the host", "hello through the host", nullptr},
      {"/ipfs/ping/1.0.0", std::string(64, 'p'), std::string(64, 'p'), nullptr},
      {"/not/registered/1", "x", "", "protocols not supported: [/not/registered/1]"},
  };
  // Echo is the handler make_host registers, while ping is answered by the host without the test
  // registering it. The third protocol has no handler, so selection itself must fail.
  for (const auto& c : cases) {
    auto x = run(io, exchange(srv.session, c.protocol, c.send, true));
    ASSERT_TRUE(x) << c.protocol;
    // exchange() stops at a refused selection, so there are no received bytes or end to compare.
    if (c.select_error) {
      EXPECT_EQ(x->protocol_error, c.select_error);
      continue;
    }
    EXPECT_EQ(x->protocol_error, "") << c.protocol;
    EXPECT_EQ(x->received, c.expect) << c.protocol;
    EXPECT_EQ(x->end, errc::eof) << c.protocol;
  }

  // Our identify answer, as the server reads it.
  auto id = run(io, exchange(srv.session, std::string(identify::kProtocol), "", false));
  ASSERT_TRUE(id);
  ASSERT_NO_FATAL_FAILURE(expect_our_identify_answer(*id, *host, srv));

  // What the host learnt from the server's identify answer.
  ASSERT_TRUE(run_until(io, [&] {
    // Identify runs apart from Connect and may still be under way when that returns, so the store
    // is polled until the agent version is there.
    auto i = host->PeerInfoOf(srv.id->id());
    return i && !i->agent_version.empty();
  }));
  EXPECT_EQ(host->PeerInfoOf(srv.id->id())->agent_version, "test-server");

  // Ending the server's side must make the host notice by itself; once its event has arrived, the
  // connection must also be gone from the count.
  srv.session->close();
  ev = run(io, next_event(sub));
  ASSERT_TRUE(ev && *ev);
  EXPECT_EQ((*ev)->connectedness, Connectedness::NotConnected);
  EXPECT_EQ(host->NumConnections(), 0u);
  host->Close();
}

// Each value becomes one run, handed by GetParam() to Server as its ALPN muxer.
INSTANTIATE_TEST_SUITE_P(AlpnOutcomes, HostAgainstServer, ::testing::Values("/yamux/1.0.0", ""));

// An inbound stream that never names its protocol is reset once the
// negotiation time is up.
TEST(Host, SilentInboundStreamIsReset) {
  asio::io_context io;
  Server srv(io);
  auto cfg = config();
  // Short enough to keep the test quick, and far below the 20 seconds of run_until, so the reset
  // is seen well before the wait is given up.
  cfg.negotiate_timeout = 20ms;
  auto host = make_host(io, cfg);
  ASSERT_TRUE(dial(io, host, srv));
  // Nothing is selected, sent or closed from this side, so the read inside can end only through
  // what the host does.
  auto x = run(io, exchange(srv.session, "", "", false));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->end, errc::reset);
  host->Close();
}

// Streams beyond a protocol's per-peer inbound limit, of streams or of
// memory, are reset after negotiation; the handler never sees them. All
// memory held comes back once streams and connection are gone.
awaitable<void> hold(std::vector<StreamPtr>* held, StreamPtr s) {
  // Storing the handle keeps the stream alive after the handler returns, so it goes on counting
  // against the limit.
  held->push_back(std::move(s));
  co_return;
}

TEST(Host, InboundStreamsOverTheLimitAreReset) {
  struct Case {
    const char* name;
    void (*tighten)(ResourceLimits&);
  } cases[] = {
      {"streams", [](ResourceLimits& l) { l.protocol_peer.streams_in = 2; }},
      {"memory", [](ResourceLimits& l) { l.protocol_peer.memory = 2 * 256 * 1024; }},
  };
  // Both limits leave room for two streams of three: a count of 2, or 2 * 256 * 1024 = 524288
  // bytes, after which the third finds no memory left to reserve.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Server srv(io);
    auto cfg = config();
    c.tighten(cfg.limits);
    auto host = make_host(io, cfg);
    std::vector<StreamPtr> held;
    // The lambda merely calls hold() and is no coroutine itself, so the frame stores the pointer
    // and does not depend on the lambda's capture.
    host->SetStreamHandler("/test/hold/1", [&held](StreamPtr s) { return hold(&held, std::move(s)); });
    ASSERT_TRUE(dial(io, host, srv));
    // Shows that an open connection is charged for, without which the final check for zero would
    // prove nothing.
    EXPECT_GT(host->ResourceManagerOf().memory_of_system(), 0);

    // Sized once and never resized, because the completion handlers below keep references to its
    // elements.
    std::vector<std::optional<Exchange>> results(3);
    for (auto& r : results) {
      asio::co_spawn(io, exchange(srv.session, "/test/hold/1", "", false),
                     [&r](std::exception_ptr, Exchange x) { r = std::move(x); });
    }
    auto finished = [&] { return std::count_if(results.begin(), results.end(), [](auto& r) { return r.has_value(); }); };
    // The two held streams stay open and their exchanges keep reading; the refused one is the one
    // that finishes. Which of the three that is does not matter.
    ASSERT_TRUE(run_until(io, [&] { return held.size() == 2 && finished() == 1; }));
    for (const auto& r : results) {
      if (r) {
        // The reset can reach the server after its selection completed or while it still waits for
        // the reply, so either form of failure is accepted.
        EXPECT_TRUE(r->end == errc::reset || !r->protocol_error.empty()) << r->end.message();
      }
    }
    held.clear();
    host->Close();
    // The two remaining exchanges write into `results` when they end, so they are waited for
    // before it goes out of scope.
    run_until(io, [&] { return finished() == 3; });
    // Polled, as reservations may be released by handlers that still have to run after Close.
    EXPECT_TRUE(run_until(io, [&] { return host->ResourceManagerOf().memory_of_system() == 0; }));
  }
}

TEST(Host, AddressesItCannotDialFailClearly) {
  asio::io_context io;
  auto host = make_host(io);
  auto other = PeerId::from_public_key(crypto::PrivateKey::generate_ed25519()->public_key());
  // Binding and then closing yields a port that was free a moment ago, where a connect is refused
  // at once instead of timing out.
  asio::ip::tcp::acceptor closed(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto closed_port = std::to_string(closed.local_endpoint().port());
  closed.close();
  struct Case {
    std::string addr;
    const char* error;
  } cases[] = {
      {"/ip4/127.0.0.1/udp/4001/quic-v1/webtransport", "transport not supported"},
      {"/ip4/127.0.0.1/udp/4001/quic", "QUIC draft-29 has been removed"},
      {"/ip4/127.0.0.1/tcp/" + closed_port, "Connection refused"},
  };
  // Connect must finish and report failure, its text holding both the summary and the cause for
  // the single address tried.
  for (const auto& c : cases) {
    auto st = run(io, connect(host, {other, {multiaddr::Multiaddr::parse(c.addr).value()}}));
    ASSERT_TRUE(st) << c.addr;
    ASSERT_FALSE(*st) << c.addr;
    EXPECT_NE(st->error().text().find("all dials failed"), std::string::npos) << st->error().text();
    EXPECT_NE(st->error().text().find(c.error), std::string::npos) << st->error().text();
  }
  auto none = run(io, connect(host, {other, {}}));
  ASSERT_TRUE(none && !*none);
  EXPECT_NE(none->error().text().find("no addresses"), std::string::npos);
  host->Close();
}

TEST(Host, ResolvesDnsNamesWithTheSystemResolver) {
  asio::io_context io;
  Server srv(io);
  auto host = make_host(io);
  // Built by hand because srv.addr() holds the IP address, which would bypass name resolution.
  auto addr = multiaddr::Multiaddr::parse("/dns4/localhost/tcp/" + std::to_string(srv.acc.local_endpoint().port()));
  auto st = run(io, connect(host, {srv.id->id(), {addr.value()}}));
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "");
  EXPECT_EQ(host->ConnectednessOf(srv.id->id()), Connectedness::Connected);
  host->Close();
}

// dnsaddr TXT records (looked up by an injected resolver here) name the
// server among other peers' addresses and a nested domain; only the
// server's own addresses are dialled.
TEST(Host, FollowsDnsaddrRecordsToThePeer) {
  asio::io_context io;
  Server srv(io);
  auto cfg = config();
  auto other = PeerId::from_public_key(crypto::PrivateKey::generate_ed25519()->public_key()).to_string();
  auto port = std::to_string(srv.acc.local_endpoint().port());
  auto me = srv.id->id().to_string();
  // Keys are the names queried, "_dnsaddr." plus the domain. Both address records use the server's
  // port and differ in the trailing peer id, so choosing by port or address alone would not do.
  std::map<std::string, std::vector<std::string>> zone = {
      {"_dnsaddr.servers.test",
       {"dnsaddr=/ip4/127.0.0.1/tcp/" + port + "/p2p/" + other, "unrelated text", "dnsaddr=/dnsaddr/nested.test"}},
      {"_dnsaddr.nested.test", {"dnsaddr=/ip4/127.0.0.1/tcp/" + port + "/p2p/" + me}},
  };
  // This and the other objects the lookup captures by reference are declared before the host, so
  // they outlive it.
  std::vector<std::string> asked;
  std::mutex mu;
  cfg.txt_lookup = [&](const std::string& name) -> Result<std::vector<std::string>> {
    std::lock_guard lock(mu);  // runs on the lookup thread
    asked.push_back(name);
    auto it = zone.find(name);
    if (it == zone.end()) return fail("no such name");
    return it->second;
  };
  auto host = make_host(io, cfg);
  // Of the three texts for servers.test, the first names another peer and the second has no
  // dnsaddr= prefix. The third leads to nested.test, whose record names the server and is dialled.
  auto st = run(io, connect(host, {srv.id->id(), {multiaddr::Multiaddr::parse("/dnsaddr/servers.test").value()}}));
  ASSERT_TRUE(st && *st) << (st ? st->error().text() : "");
  EXPECT_EQ(host->ConnectednessOf(srv.id->id()), Connectedness::Connected);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, (std::vector<std::string>{"_dnsaddr.servers.test", "_dnsaddr.nested.test"}));
  }
  // nested.test lists the server alone, so asking it for the other peer leaves nothing to dial.
  // The lock above has to be released by now, since the lookup takes it on its own thread.
  auto none = run(io, connect(host, {PeerId::parse(other).value(), {multiaddr::Multiaddr::parse("/dnsaddr/nested.test").value()}}));
  ASSERT_TRUE(none && !*none);
  EXPECT_NE(none->error().text().find("dnsaddr: no addresses"), std::string::npos) << none->error().text();
  host->Close();
}

TEST(Host, CloseEndsSubscriptionsAndIsIdempotent) {
  asio::io_context io;
  Server srv(io);
  auto host = make_host(io);
  auto sub = host->SubscribeConnectedness().value();
  ASSERT_TRUE(dial(io, host, srv));
  // Takes the Connected event off the queue, so that the read after Close tests the end of the
  // subscription and not an old event.
  EXPECT_EQ(run(io, next_event(sub)).value()->connectedness, Connectedness::Connected);
  EXPECT_TRUE(host->Close());
  EXPECT_TRUE(host->Close());
  EXPECT_TRUE(sub->closed());
  // On a closed subscription next() must still complete, with an empty event, so that a waiting
  // reader can stop.
  auto ev = run(io, next_event(sub));
  ASSERT_TRUE(ev);
  EXPECT_FALSE(*ev);
  EXPECT_FALSE(host->SubscribeConnectedness());
  // After Close, Connect must come back with an error and leave no connection, though the server's
  // address is still valid.
  auto st = run(io, connect(host, {srv.id->id(), {srv.addr()}}));
  ASSERT_TRUE(st);
  EXPECT_FALSE(*st);
  EXPECT_EQ(host->NumConnections(), 0u);
}

TEST(ConnManager, TrimsOldestPastGraceDownToLowWater) {
  ConnManagerConfig cfg{3, 5, 1min, 10s};
  auto now = SteadyClock::now();
  auto at = [&](int minutes_ago) { return now - std::chrono::minutes(minutes_ago); };
  struct Case {
    const char* name;
    std::vector<int> ages;  // minutes since each connection opened
    std::vector<std::uint64_t> closed;
  } cases[] = {
      {"below high water", {9, 9, 9, 9}, {}},
      {"at high water", {5, 9, 7, 6, 8}, {2, 5}},  // ids are indexes + 1
      {"young ones kept", {0, 0, 0, 9, 0, 0}, {4}},
      {"all in grace", {0, 0, 0, 0, 0, 0}, {}},
  };
  // With low water 3 and high water 5, five connections mean closing two: ages 9 and 8 belong to
  // ids 2 and 5. Six connections would call for three, but in the fourth-is-old case only id 4 is
  // past the one-minute grace, so the count stays above low water.
  for (const auto& c : cases) {
    std::vector<TrimCandidate> conns;
    for (std::size_t i = 0; i < c.ages.size(); ++i) conns.push_back({i + 1, at(c.ages[i])});
    EXPECT_EQ(select_trim(conns, cfg, now), c.closed) << c.name;
  }
}

}  // namespace
}  // namespace peerexit::p2p
