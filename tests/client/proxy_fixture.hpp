#pragma once
// Shared pieces of the proxy and tunnel tests: the server's end of a
// "/proxy/0.0.1" stream as an in-memory pipe, scripted loopback targets
// (plain and TLS with a CA made here), and a dialer stand-in.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "client/config.hpp"
#include "dialer/basic.hpp"
#include "../dialer/fake_dns.hpp"
#include "p2p/stream.hpp"
#include "util/asio.hpp"
#include "util/errors.hpp"
#include "support/memory_pipe.hpp"

namespace peerexit::testing {

// A p2p::Stream over one end of a memory pipe that remembers whether the
// handler closed it and what it wrote, write by write.
class PipeStream final : public p2p::Stream {
 public:
  explicit PipeStream(std::unique_ptr<ByteStream> end) : end_(std::move(end)) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    return end_->read_some(buf, ec);
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    writes.emplace_back(static_cast<const char*>(buf.data()), buf.size());
    return end_->write_all(buf, ec);
  }
  void close() override {
    ++closes;
    end_->close();
  }
  void set_read_deadline(SteadyClock::time_point when) override { end_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return end_->get_executor(); }
  void close_write() override { static_cast<MemoryPipeEnd&>(*end_).close_write(); }
  void reset() override {
    ++resets;
    end_->close();
  }
  void set_reset_handler(std::function<void()> h) override { on_reset = std::move(h); }
  std::shared_ptr<p2p::MemoryBudget> memory_budget() const override { return budget; }

  ByteStream& inner() { return *end_; }
  int closes = 0;
  int resets = 0;
  std::vector<std::string> writes;
  std::function<void()> on_reset;
  std::shared_ptr<p2p::MemoryBudget> budget;

 private:
  std::unique_ptr<ByteStream> end_;
};

// The handler's stream and the server's end of it.
struct StreamPair {
  std::shared_ptr<PipeStream> agent;
  std::unique_ptr<ByteStream> server;
};
StreamPair make_stream_pair(asio::any_io_executor ex, std::size_t capacity = 64 * 1024);
// The server resets the stream: from now on the handler's reads and writes
// fail with errc::reset (a pending read too), and its reset handler runs.
void server_reset(StreamPair& p);

// Everything the peer writes until its end of data (or an error).
awaitable<std::string> read_all(ByteStream& s);
// Writes `data`, then waits for everything the peer sends.
awaitable<std::string> exchange(ByteStream& s, std::string data);

// A loopback target on `host`:port (0 = any free port) that serves
// scripted connections: it reads until `until` has arrived, then sends
// `reply`; then it closes (close_after) or waits for our end of data.
struct Target {
  Target(asio::io_context& io, const std::string& host = "127.0.0.1", unsigned short port = 0);
  unsigned short port() const { return acceptor.local_endpoint().port(); }
  std::string address() const;  // host:port

  asio::ip::tcp::acceptor acceptor;
  std::string until = "\r\n\r\n";
  std::string reply;
  bool close_after = true;
  bool tls = false;
  int accepted = 0;
  std::string received;      // bytes of the last connection
  bool saw_eof = false;      // our side ended its data (close_after = false)
};
void start_target(Target& t);

// Makes (once per process) a CA and a certificate for 127.0.0.1 and
// "localhost", and points SSL_CERT_FILE at the CA.
void install_test_ca();

// Stand-in dialer: Dial hands out one end of a memory pipe (the test keeps
// the other) or a fixed error, and records what it was asked for;
// DialContext fails when told to.
class PipeDialer final : public dialer::Dialer {
 public:
  explicit PipeDialer(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  awaitable<Result<std::unique_ptr<ByteStream>>> Dial(std::string host, std::string port, dialer::Family family,
                                                      Context stop = Context::background()) override;
  Result<dialer::DialFunc> DialContext() override;

  std::optional<std::string> dial_error;
  std::optional<std::string> context_error;
  std::unique_ptr<ByteStream> target;  // the test's end after Dial
  MemoryPipeEnd* agent_end = nullptr;  // the tunnel's end after Dial
  struct Dialled {
    std::string host;
    std::string port;
    dialer::Family family;
  };
  std::vector<Dialled> dials;

 private:
  asio::any_io_executor ex_;
};

// Runs the io_context until nothing is left to do.
void run_all(asio::io_context& io);

}  // namespace peerexit::testing
