// The counters and their endpoint: what is counted under which name and
// label, and GET /metrics over loopback as a scraper sees it.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "metrics/exporter.hpp"
#include "metrics/server.hpp"
#include "metrics/stats.hpp"

namespace peerexit::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The fields get different numbers, so a series wired to the wrong field prints a value that its
// expected line does not have.
TEST(Exporter, EverySeriesCarriesItsSnapshotValue) {
  Snapshot s;
  s.authorized_servers = 2;
  s.authorizations = 3;
  s.tunnels_open = 4;
  s.tunnels_total = 50;
  s.requests_open = 6;
  s.requests_total = 70;
  s.bytes_to_target = 8000;
  s.bytes_from_target = 9000000000;  // past 32 bits
  // The array is indexed by the enum's own value. The timeout slot is left alone and expected as
  // 0, so a reason that has not occurred still has its series.
  s.dial_failures[static_cast<std::size_t>(DialFailure::refused)] = 11;
  s.dns_lookups = 12;
  s.dns_failures = 13;
  s.stream_refusals[static_cast<std::size_t>(RefusalScope::protocol_peer)] = 14;
  Exporter e;
  // Twice: counters are brought to the value, not added to again.
  e.render(s);
  const std::string text = e.render(s);
  // Adding the snapshot on each render would show here: tunnels_total would print 100 after two
  // renders instead of 50. The newline at the end of each string closes the number, so an expected
  // 4 is not found inside 40.
  for (const char* line : {
           "peerexit_authorized_servers 2\n",
           "peerexit_authorizations_total 3\n",
           "peerexit_tunnels_open 4\n",
           "peerexit_tunnels_total 50\n",
           "peerexit_requests_open 6\n",
           "peerexit_requests_total 70\n",
           "peerexit_relayed_bytes_total{direction=\"to_target\"} 8000\n",
           "peerexit_relayed_bytes_total{direction=\"from_target\"} 9000000000\n",
           "peerexit_dial_failures_total{reason=\"refused\"} 11\n",
           "peerexit_dial_failures_total{reason=\"timeout\"} 0\n",
           "peerexit_dns_lookups_total 12\n",
           "peerexit_dns_lookup_failures_total 13\n",
           "peerexit_stream_refusals_total{scope=\"protocol_peer\"} 14\n",
           "peerexit_stream_refusals_total{scope=\"system\"} 0\n",
           "# TYPE peerexit_tunnels_total counter\n",
           "# TYPE peerexit_tunnels_open gauge\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // The match stops at the opening quote, so the check holds whatever version string the build
  // carries.
  EXPECT_THAT(text, HasSubstr("peerexit_up{version=\""));
}

// One exporter renders both snapshots, so the limit series have to be able to appear after an
// earlier render went out without them.
TEST(Exporter, HouseholdLimitsShowOnceSet) {
  Exporter e;
  Snapshot s;
  const std::string none = e.render(s);
  // The space ends the metric name. Sample lines without labels, # HELP lines and # TYPE lines all
  // have a space there, so an unset limit must leave no metadata behind either.
  EXPECT_THAT(none, ::testing::Not(HasSubstr("peerexit_rate_limit_bytes_per_second ")));
  EXPECT_THAT(none, ::testing::Not(HasSubstr("peerexit_data_budget_left_bytes ")));
  s.rate_limit = 10000000;
  // This too is larger than 32 bits can hold (4294967295), so a narrowed field would print a
  // different number.
  s.budget_bytes = 5368709120;
  s.budget_left = 1234;
  const std::string text = e.render(s);
  for (const char* line : {"peerexit_rate_limit_bytes_per_second 10000000\n", "peerexit_data_budget_bytes 5368709120\n",
                           "peerexit_data_budget_left_bytes 1234\n"}) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

// stats() is shared by the whole process and other tests may already have moved it, so the checks
// compare differences between snapshots and not absolute values.
TEST(Stats, OpenWorkIsCountedForItsLifetime) {
  const Snapshot before = stats().snapshot();
  {
    // The counting is tied to these objects' lifetimes: the open counts must rise while they exist
    // and fall back at the closing brace. One tunnel against two requests keeps a mix-up of the
    // two counters visible.
    OpenTunnel t;
    OpenRequest r1, r2;
    const Snapshot during = stats().snapshot();
    EXPECT_EQ(during.tunnels_open - before.tunnels_open, 1);
    EXPECT_EQ(during.requests_open - before.requests_open, 2);
  }
  const Snapshot after = stats().snapshot();
  EXPECT_EQ(after.tunnels_open, before.tunnels_open);
  EXPECT_EQ(after.requests_open, before.requests_open);
  // The totals are not taken back when the objects go: the open counts return to where they were,
  // while these stay 1 and 2 higher.
  EXPECT_EQ(after.tunnels_total - before.tunnels_total, 1u);
  EXPECT_EQ(after.requests_total - before.requests_total, 2u);
}

TEST(Stats, AuthorizedServersArePeers) {
  // A Stats of its own starts from nothing, so absolute numbers can be checked here, unlike with
  // the shared stats().
  Stats s;
  s.server_authorized("A");
  s.server_authorized("A");  // the same server again
  s.server_authorized("B");
  s.server_lost("C");  // never authorized
  // A, A and B are two distinct servers but three authorizations. Losing C, which was not in the
  // set, must not lower the count.
  EXPECT_EQ(s.snapshot().authorized_servers, 2);
  EXPECT_EQ(s.snapshot().authorizations, 3u);
  s.server_lost("A");
  // The second loss of A must change nothing: the count goes from 2 to 1 and stays there, where a
  // plain decrement would reach 0.
  s.server_lost("A");
  EXPECT_EQ(s.snapshot().authorized_servers, 1);
}

TEST(Stats, Classification) {
  namespace errc = boost::system::errc;
  struct DialCase {
    boost::system::error_code ec;
    std::string text;
    DialFailure want;
  };
  // The first three cases are decided by the error code with no text to help. The last three carry
  // a default error_code, which means no error, so the text alone has to decide, and a text that
  // matches nothing falls to other.
  const DialCase dials[] = {
      {make_error_code(errc::connection_refused), "", DialFailure::refused},
      {make_error_code(errc::timed_out), "", DialFailure::timeout},
      {make_error_code(errc::host_unreachable), "", DialFailure::unreachable},
      {{}, "lookup example.test: no such host", DialFailure::dns},
      {{}, "target address not allowed: 10.0.0.7", DialFailure::not_allowed},
      {{}, "failed to dial", DialFailure::other},
  };
  for (const auto& c : dials) EXPECT_EQ(classify_dial_error(c.ec, c.text), c.want) << c.text;

  struct RefusalCase {
    std::string text;
    RefusalScope want;
  };
  // The scope is what stands before ": cannot reserve". A protocol scope narrowed to one peer
  // starts exactly like the plain protocol one, so "-peer:" has to be looked for before settling
  // on protocol; the service case needs the same look.
  const RefusalCase refusals[] = {
      {"system: cannot reserve stream: resource limit exceeded", RefusalScope::system},
      {"transient: cannot reserve stream: resource limit exceeded", RefusalScope::transient},
      {"peer:12D3KooW: cannot reserve stream: resource limit exceeded", RefusalScope::peer},
      {"protocol:/proxy/0.0.1: cannot reserve memory: resource limit exceeded", RefusalScope::protocol},
      {"protocol:/proxy/0.0.1-peer:12D3KooW: cannot reserve stream: resource limit exceeded",
       RefusalScope::protocol_peer},
      {"service:identify-peer:12D3KooW: cannot reserve stream: resource limit exceeded", RefusalScope::service_peer},
      {"stream: cannot reserve memory: resource limit exceeded", RefusalScope::stream},
      {"something else", RefusalScope::other},
  };
  for (const auto& c : refusals) EXPECT_EQ(classify_refusal(c.text), c.want) << c.text;
}

TEST(Server, AddressesParseOrFailClearly) {
  EXPECT_EQ(parse_endpoint("127.0.0.1:9464")->port(), 9464);
  // Port 0 has to be accepted: the tests below pass it to have the kernel pick a free port, then
  // read the real one from endpoint().
  EXPECT_TRUE(parse_endpoint("[::1]:0")->address().is_v6());
  // In order: no port, a name instead of a numeric address, a port above 65535, no colon after the
  // bracket, a port that is not a number, and nothing at all.
  for (const char* bad : {"127.0.0.1", "localhost:9464", "127.0.0.1:99999", "[::1]9464", "127.0.0.1:x", ""}) {
    auto r = parse_endpoint(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().text(), StartsWith("metrics address"));
  }
}

// A connected loopback socket, or -1.
int connect_to(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  // The socket API wants network byte order. Without htons a little-endian machine would dial port
  // 63524 (0xf824) for 9464 (0x24f8).
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void send_all(int fd, const std::string& data) {
  for (std::size_t done = 0; done < data.size();) {
    // send may take just part of the data, so the loop goes on from done. MSG_NOSIGNAL turns a
    // write to a closed connection into an error return; otherwise SIGPIPE would end the test
    // process.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    // The endpoint may answer and close before a long body is through. That is no failure here:
    // the caller goes on to judge what it can read.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

// One request over a plain socket, the whole answer back.
std::string exchange(int port, const std::string& request) {
  const int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  send_all(fd, request);
  std::string out;
  char buf[4096];
  // The answer ends where the endpoint closes the connection, not at a Content-Length. There is no
  // timeout, so an endpoint that kept the connection open would hang the test here.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// In the child: the endpoint, a scraper waiting in its backlog, and no
// descriptor left to accept it with for one second. Reports how many
// handlers the loop ran meanwhile, and whether the scraper was answered
// once descriptors were free again.
std::string descriptors_run_out() {
  asio::io_context io;
  auto server = Server::start(io.get_executor(), "127.0.0.1:0");
  if (!server) return "no server";
  // The kernel completes the handshake for a listening socket, so this succeeds although the loop
  // has not run yet. It has to come before the descriptors are used up, because the scraper needs
  // one itself.
  const int scraper = connect_to((*server)->endpoint().port());
  if (scraper < 0) return "no connection";
  send_all(scraper, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  // A low limit keeps the number of duplicates needed to fill the table small. The soft limit may
  // not exceed the hard one, hence the min.
  lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, 256);
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) return "setrlimit failed";
  std::vector<int> spare;
  // dup fails once the table is full, which ends the loop with no descriptor left for accept.
  for (int fd; (fd = ::dup(scraper)) >= 0;) spare.push_back(fd);
  // run_for returns the number of handlers it ran, which is the measure of whether accepting
  // spins.
  const std::size_t handlers = io.run_for(std::chrono::seconds(1));
  // Just the duplicates are closed; the scraper's own descriptor stays open, and its request is
  // still waiting.
  for (int fd : spare) ::close(fd);

  std::string answer;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Loop and client share this thread, so they take turns: 20 ms of handlers, then a read that
  // does not wait. A blocking recv would stop the very loop that has to answer. The blank line
  // after the headers ends the wait early.
  while (answer.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    io.run_for(std::chrono::milliseconds(20));
    char buf[4096];
    const ssize_t n = ::recv(scraper, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
  }
  const bool answered = answer.starts_with("HTTP/1.1 200 OK\r\n");
  // The parent parses this line with sscanf. The early returns above do not fit that format, so
  // they fail the test there and are shown as the reason.
  return "handlers=" + std::to_string(handlers) + " answered=" + (answered ? "1" : "0");
}

TEST(Server, ServesMetricsAndNothingElse) {
  asio::io_context io;
  auto server = Server::start(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().text();
  const int port = (*server)->endpoint().port();
  std::thread loop([&io] {
    // The guard keeps run() from returning when the loop has nothing to do, so the loop lasts
    // until stop().
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  struct Case {
    std::string request;
    std::string status_line;
    std::string in_answer;
  };
  const std::string not_allowed = "HTTP/1.1 405 Method Not Allowed\r\n";
  const std::string allow = "Allow: GET, HEAD\r\n";
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "peerexit_up{"},
      {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", "# TYPE peerexit_tunnels_open gauge"},
      {"HEAD /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", "Content-Length: "},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n", "not found"},
      // Every other method, whatever the target, with or without a body
      // (which is never read).
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", not_allowed, allow},
      {"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", not_allowed, allow},
      {"PUT /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), not_allowed,
       allow},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", not_allowed,
       allow},
      {"DELETE /metrics HTTP/1.1\r\nHost: x\r\n\r\n", not_allowed, "method not allowed"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(10000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", ""},
      {"garbage\r\n\r\n", "", ""},  // no answer, the connection is closed
  };
  for (const auto& c : cases) {
    // Some requests are thousands of bytes long, so the trace shows just their beginning.
    SCOPED_TRACE(c.request.substr(0, 40));
    const std::string answer = exchange(port, c.request);
    if (c.status_line.empty()) {
      // A failed connect makes exchange return a marker text, so an empty answer also shows that
      // the connection was made.
      EXPECT_EQ(answer, "");
      continue;
    }
    EXPECT_THAT(answer, StartsWith(c.status_line));
    EXPECT_THAT(answer, HasSubstr(c.in_answer));
    // exchange relies on this close to know where the answer ends.
    EXPECT_THAT(answer, HasSubstr("Connection: close\r\n"));
    if (c.status_line.find("200") != std::string::npos) {
      EXPECT_THAT(answer, HasSubstr("Content-Type: text/plain; version=0.0.4"));
    }
  }
  // The work guard would keep the loop running forever, so stop() must come before join(), and
  // both before io goes out of scope.
  io.stop();
  loop.join();
}

// The endpoint on a loop thread of its own, for the length of a test.
class Running {
 public:
  Running() : server_(Server::start(io_.get_executor(), "127.0.0.1:0")) {
    // No thread is started when the server failed to start, so a test must check ok() before it
    // uses port().
    if (server_) loop_ = std::thread([this] {
        auto guard = asio::make_work_guard(io_);
        io_.run();
      });
  }
  ~Running() {
    // The thread uses io_, so it has to be stopped and joined before the members are destroyed.
    // Without a started thread there is nothing to join.
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }
  bool ok() const { return server_.has_value(); }
  int port() const { return (*server_)->endpoint().port(); }

 private:
  // Members are constructed in this order, and server_ is built from io_'s executor, so io_ has to
  // stay ahead of it. Destruction runs the other way and takes io_ last.
  asio::io_context io_;
  Result<std::shared_ptr<Server>> server_;
  std::thread loop_;
};

// Connections that never finish their request (silent, or a head cut
// short) do not keep a scraper out: the oldest of them makes room.
TEST(Server, IdleConnectionsDoNotHoldEveryPlace) {
  Running server;
  ASSERT_TRUE(server.ok());
  std::vector<int> idle;
  for (int i = 0; i < 12; ++i) {
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    // Odd connections send half a request line and even ones nothing, so six of each kind are held
    // open.
    if (i % 2 == 1) send_all(fd, "GET /metr");
    idle.push_back(fd);
  }
  // The idle descriptors stay open on this side throughout, so each round has to find a place
  // again.
  for (int round = 0; round < 3; ++round) {
    EXPECT_THAT(exchange(server.port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 200 OK\r\n"))
        << "round " << round;
  }
  for (int fd : idle) ::close(fd);
}

// A connection that never finishes its request head is closed well before
// the exchange's own limit (the wait is bounded by SO_RCVTIMEO).
TEST(Server, IdleConnectionIsClosed) {
  Running server;
  ASSERT_TRUE(server.ok());
  // The first connection sends nothing at all; the second sends a complete request line but not
  // the blank line that ends the head.
  for (const char* sent : {"", "GET /metrics HTTP/1.1\r\n"}) {
    SCOPED_TRACE(sent);
    const int fd = connect_to(server.port());
    ASSERT_GE(fd, 0);
    send_all(fd, sent);
    timeval limit{.tv_sec = 8, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char c = 0;
    // recv returns 0 for an orderly close and -1 when the 8 seconds run out, so a connection left
    // open fails the check instead of hanging it.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << "closed by the endpoint";
    ::close(fd);
  }
}

// With every descriptor in use a waiting scraper cannot be accepted:
// accepting pauses (rather than failing again at once, one handler after
// another) and takes the scraper once descriptors are free. Run in a child
// process, whose descriptor limit is lowered.
TEST(Server, AcceptFailuresPauseInsteadOfSpinning) {
#if defined(__SANITIZE_ADDRESS__)
  // With every descriptor taken, UBSan's dynamic type check reports a sound
  // Asio handler as having an invalid vptr; the Release tree runs this.
  GTEST_SKIP() << "needs descriptors the sanitizer runtime would lack";
#endif
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // The lowered limit and the full descriptor table stay in the child. Its findings come back
  // through the pipe, since a failed expectation there would not reach this process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit, so it neither goes on to the remaining tests nor runs the exit
  // handlers it inherited.
  if (pid == 0) {
    ::close(report[0]);
    const std::string line = descriptors_run_out();
    static_cast<void>(::write(report[1], line.data(), line.size()));
    ::_exit(0);
  }
  ::close(report[1]);
  std::string line;
  char buf[256];
  // read returns 0 once no write end is open. That is why the parent closed its own copy first;
  // the child's goes when it exits.
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  ASSERT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << line;
  unsigned long handlers = 0;
  int answered = 0;
  // Both numbers must be read. A line such as "no server" yields none and is printed as the
  // reason.
  ASSERT_EQ(std::sscanf(line.c_str(), "handlers=%lu answered=%d", &handlers, &answered), 2) << line;
  // Pauses of 0.1, 0.2 and 0.4 s fit in the second: a few handlers, where
  // retrying at once runs thousands.
  EXPECT_LT(handlers, 50u);
  EXPECT_EQ(answered, 1) << "the waiting scraper is answered once descriptors are free";
}

TEST(Server, LoopbackAddresses) {
  struct Case {
    const char* address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", true}, {"127.8.9.10", true},   {"::1", true},        {"::ffff:127.0.0.1", true},
      {"0.0.0.0", false},  {"192.168.1.2", false}, {"::", false},        {"::ffff:10.0.0.1", false},
      {"fe80::1", false},  {"10.0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback(asio::ip::make_address(c.address)), c.loopback) << c.address;
}

TEST(Server, AddressInUseIsAnError) {
  asio::io_context io;
  auto first = Server::start(io.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(first);
  // The first server is still alive and holds the port. The loop is not run in this test, so the
  // failure has to come from start() itself and not from a later handler.
  auto second = Server::start(io.get_executor(), "127.0.0.1:" + std::to_string((*first)->endpoint().port()));
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().text(), HasSubstr("metrics address 127.0.0.1:"));
}

}  // namespace
}  // namespace peerexit::metrics
