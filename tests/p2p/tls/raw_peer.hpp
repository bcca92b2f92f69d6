#pragma once
// A peer that writes TLS 1.3 records of its own making once the handshake
// is over: what a broken or hostile peer may send, beyond what any TLS
// library would. It is a server on a thread of its own: OpenSSL runs the
// handshake on a blocking socket, with the identity's own server settings
// (no tickets, so nothing is sealed after its Finished), and from then on a
// record layer holding the server's side of the secrets seals and opens.
// Used by the tests and by the flood benchmark (no test framework here).
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "p2p/tls/records.hpp"
#include "p2p/tls/secrets.hpp"
#include "p2p/tls/transport.hpp"

namespace peerexit::p2p::tls::fixtures {

class RawPeer {
 public:
  // What the peer does after the handshake, on its own thread.
  using Script = std::function<void(RawPeer&)>;

  RawPeer(asio::any_io_executor ex, std::shared_ptr<Identity> id, Script script)
      : acc_(ex, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, id = std::move(id), script = std::move(script)] { run(*id, script); });
  }
  ~RawPeer() { join(); }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  asio::ip::tcp::endpoint endpoint() const { return acc_.local_endpoint(); }

  // The peer's record layer (for the script).
  RecordLayer& records() { return *rl_; }

  // All of `b`, blocking; false once the connection is gone.
  bool send(const ByteBuffer& b) {
    for (std::size_t at = 0; at < b.size();) {
      const ssize_t n = ::send(fd_, b.data() + at, b.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads and opens what comes until the connection ends: the data, then
  // "|eof" (close_notify), "|alert:<description>", "|fail:<reason>" or
  // "|closed" (the socket ended without a word).
  std::string receive_all() {
    std::string got;
    std::vector<unsigned char> wire, out(1 << 16);
    std::vector<unsigned char> chunk(1 << 16);
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk.data(), chunk.size(), 0);
      if (n <= 0) return got + "|closed";
      received_ += static_cast<std::size_t>(n);
      wire.insert(wire.end(), chunk.data(), chunk.data() + n);
      std::size_t at = 0;
      for (;;) {
        ByteBuffer reply;  // our own answers are not needed by any script
        auto o = rl_->open({wire.data() + at, wire.size() - at}, out, reply);
        at += o.consumed;
        got.append(reinterpret_cast<const char*>(out.data()), o.n);
        if (o.failure > SSL_AD_REASON_OFFSET)
          return got + "|alert:" + std::to_string(o.failure - SSL_AD_REASON_OFFSET);
        if (o.failure != 0) return got + "|fail:" + std::to_string(o.failure);
        if (o.eof) return got + "|eof";
        if (o.n == 0 && o.consumed == 0) break;
      }
      wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }
  // Bytes receive_all() took from the socket.
  std::size_t received_bytes() const { return received_; }

  // Empty when the handshake went through.
  const std::string& error() const { return error_; }

 private:
  void run(Identity& id, const Script& script) {
    error_code ec;
    auto sock = acc_.accept(ec);
    if (ec) {
      error_ = "accept: " + ec.message();
      return;
    }
    fd_ = sock.native_handle();
    SSL* ssl = SSL_new(id.server_context().native_handle());
    TrafficSecrets secrets;
    attach_secrets(ssl, &secrets);
    SSL_set_fd(ssl, fd_);
    if (SSL_accept(ssl) == 1) {
      const SSL_CIPHER* c = SSL_get_current_cipher(ssl);
      rl_ = RecordLayer::make(SSL_CIPHER_get_protocol_id(c), {secrets.client, secrets.client_len},
                              {secrets.server, secrets.server_len});
    }
    attach_secrets(ssl, nullptr);
    ERR_clear_error();
    if (rl_) {
      script(*this);
    } else {
      error_ = "handshake";
    }
    SSL_free(ssl);
  }

  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
  int fd_ = -1;
  std::unique_ptr<RecordLayer> rl_;
  std::size_t received_ = 0;
  std::string error_;
};

}  // namespace peerexit::p2p::tls::fixtures
