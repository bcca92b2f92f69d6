// The TLS connection as a ByteStream: OpenSSL for the handshake, then our
// record layer for the data.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "p2p/tls/secrets.hpp"
#include "p2p/tls/ssl_errors.hpp"
#include "p2p/tls/transport.hpp"

namespace peerexit::p2p::tls {

TlsStream::TlsStream(asio::ip::tcp::socket sock, std::shared_ptr<Identity> identity, bool client)
    : identity_(std::move(identity)),
      io_(std::move(sock)),
      ssl_(SSL_new((client ? identity_->client_context() : identity_->server_context()).native_handle())),
      deadline_timer_(io_.socket().get_executor()) {
  error_code ignored;
  auto& tcp = io_.socket();
  remote_ = tcp.remote_endpoint(ignored);
  local_ = tcp.local_endpoint(ignored);
  tcp.set_option(asio::ip::tcp::no_delay(true), ignored);
  BIO* bio = ssl_ ? io_.make_bio() : nullptr;
  if (bio == nullptr) {
    ssl_.reset();  // handshake() reports it
    return;
  }
  SSL_set_bio(ssl_.get(), bio, bio);
  secrets_ = std::make_unique<TrafficSecrets>();
  attach_secrets(ssl_.get(), secrets_.get());
  if (client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

TlsStream::~TlsStream() = default;

error_code TlsStream::failure(int ret) {
  const int kind = SSL_get_error(ssl_.get(), ret);
  error_code ec;
  if (io_.read_error()) {
    ec = io_.read_error();
  } else if (kind == SSL_ERROR_SSL) {
    ec = error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category());
  } else {
    // close_notify, or the socket ended (SSL_ERROR_ZERO_RETURN, or
    // SSL_ERROR_SYSCALL with no cause of ours): our BIO never asks to retry
    // a write.
    ec = errc::eof;
  }
  ERR_clear_error();
  // An alert OpenSSL wrote about it goes to the peer.
  io_.send_pending();
  return map_error(ec);
}

awaitable<void> TlsStream::handshake(error_code& ec) {
  ec = {};
  if (!ssl_) {
    ec = asio::error::no_memory;
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  for (;;) {
    clear_errors();
    const int r = SSL_do_handshake(ssl_.get());
    const bool more = r != 1 && SSL_get_error(ssl_.get(), r) == SSL_ERROR_WANT_READ;
    if (r != 1 && !more) {
      ec = failure(r);
      co_return;
    }
    co_await io_.flush(ec);
    if (alive.expired()) co_return;
    if (!ec && !more) ec = start_records();
    if (ec || !more) co_return;
    co_await io_.wait_readable(ec);
    if (alive.expired() || ec) co_return;
  }
}

error_code TlsStream::start_records() {
  auto secrets = std::move(secrets_);
  SSL* ssl = ssl_.get();
  attach_secrets(ssl, nullptr);
  // Our records start at sequence number zero both ways: the library must
  // hold nothing of the records that follow (it reads exactly one record
  // at a time) and have sent nothing after its Finished. A server that
  // could send session tickets would have sealed them under the keys and
  // numbers we take over, and our first records would reuse their nonces.
  // Each of these is a setting of ours, not the peer's doing, so the
  // handshake fails rather than leave the records to OpenSSL: a path no
  // peer can reach would run untested, without the bounds kept here.
  if (SSL_is_server(ssl) != 0 && SSL_get_num_tickets(ssl) != 0) return record_failure(ERR_R_INTERNAL_ERROR);
  const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
  if (!secrets || secrets->client_len == 0 || secrets->server_len == 0 || cipher == nullptr ||
      SSL_version(ssl) != TLS1_3_VERSION || SSL_pending(ssl) > 0 || SSL_has_pending(ssl) != 0) {
    return record_failure(ERR_R_INTERNAL_ERROR);
  }
  std::span<const unsigned char> client(secrets->client, secrets->client_len);
  std::span<const unsigned char> server(secrets->server, secrets->server_len);
  const bool is_client = SSL_is_server(ssl) == 0;
  rl_ = RecordLayer::make(SSL_CIPHER_get_protocol_id(cipher), is_client ? server : client,
                          is_client ? client : server);
  // A suite we do not offer (or the library out of memory).
  return rl_ ? error_code() : record_failure(SSL_R_UNKNOWN_CIPHER_RETURNED);
}

bool TlsStream::update_keys() {
  if (closed_ || !rl_ || !rl_->seal_key_update(io_.pending())) return false;
  io_.send_pending();
  return true;
}

TlsStream::Step TlsStream::open_into(asio::mutable_buffer buf) {
  Step out;
  if (!rl_) {
    out.ec = make_error_code(errc::closed);
    return out;
  }
  auto* p = static_cast<unsigned char*>(buf.data());
  bool read = false;  // the socket was read in this call
  for (;;) {
    const auto got = rl_->open(io_.received(), {p + out.n, buf.size() - out.n}, io_.pending());
    io_.consume(got.consumed);
    out.n += got.n;
    error_code ec;
    if (got.failure != 0) {
      ec = record_failure(got.failure);
    } else if (out.n > 0) {
      break;
    } else if (got.eof) {
      ec = errc::eof;
    } else if (read && io_.may_receive_now()) {
      // A socket read gave no data (key updates, tickets, empty records):
      // the loop's other work goes first, then the next read, so that one
      // connection's records cannot hold the loop.
      out.yield = true;
      break;
    } else if (io_.receive_more()) {
      read = true;
      continue;
    } else if (io_.read_error()) {
      ec = map_error(io_.read_error());
    } else if (io_.eof()) {
      // Like a missing close_notify: a plain end of data.
      ec = errc::eof;
    } else {
      out.want_read = true;
      break;
    }
    end_read(out, ec);
    break;
  }
  // The alert that ended it.
  io_.send_pending();
  return out;
}

// What came before a failure is handed over first; the failure waits for
// the next read.
void TlsStream::end_read(Step& out, error_code ec) {
  if (out.n == 0) {
    out.ec = ec;
  } else {
    read_failed_ = ec;
  }
}

awaitable<std::size_t> TlsStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  ec = {};
  std::weak_ptr<bool> alive = alive_;
  Step step;
  for (;;) {
    if (closed_ || goodbye_) {
      ec = make_error_code(errc::closed);
      co_return 0;
    }
    if (timed_out_) {
      ec = make_error_code(errc::timeout);
      co_return 0;
    }
    if (read_failed_) {
      step.ec = read_failed_;
      break;
    }
    // Nothing to read into, nothing to wait for.
    if (buf.size() == 0) co_return 0;
    step = open_into(buf);
    if (step.yield) {
      co_await asio::post(io_.socket().get_executor(), use_awaitable);
    } else if (step.want_read) {
      error_code waited;
      co_await io_.wait_readable(waited);
    } else {
      break;
    }
    if (alive.expired()) {
      ec = make_error_code(errc::closed);
      co_return 0;
    }
  }
  ec = step.ec;
  if (first_read_) std::exchange(first_read_, nullptr)(ec);
  co_return ec ? 0 : step.n;
}

awaitable<void> TlsStream::write_all(asio::const_buffer buf, error_code& ec) {
  ec = {};
  if (closed_ || !rl_) {
    ec = make_error_code(errc::closed);
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  // Each piece's records go out together; the next piece waits until they
  // are sent, which bounds what is held.
  const auto* p = static_cast<const unsigned char*>(buf.data());
  for (std::size_t at = 0; at < buf.size() && !ec;) {
    const std::size_t n = std::min(buf.size() - at, SocketBio::kGatherLimit);
    if (!rl_->seal({p + at, n}, io_.pending())) {
      ec = rl_->failure() != 0 ? record_failure(rl_->failure()) : make_error_code(errc::closed);
      break;
    }
    co_await io_.flush(ec);
    if (alive.expired()) {
      ec = make_error_code(errc::closed);
      co_return;
    }
    at += n;
  }
  if (ec) ec = closed_ ? make_error_code(errc::closed) : map_error(ec);
}

awaitable<void> TlsStream::write_gather(std::span<const asio::const_buffer> pieces, error_code& ec) {
  ec = {};
  if (closed_ || !rl_) {
    ec = make_error_code(errc::closed);
    co_return;
  }
  std::weak_ptr<bool> alive = alive_;
  // As write_all: up to the gather limit sealed, then sent, then the rest.
  std::vector<RecordLayer::Piece> group;
  std::size_t i = 0, off = 0;
  while (i < pieces.size() && !ec) {
    group.clear();
    std::size_t n = 0;
    while (i < pieces.size() && n < SocketBio::kGatherLimit) {
      const auto* d = static_cast<const unsigned char*>(pieces[i].data());
      const std::size_t take = std::min(pieces[i].size() - off, SocketBio::kGatherLimit - n);
      group.emplace_back(d + off, take);
      n += take;
      off += take;
      if (off == pieces[i].size()) {
        ++i;
        off = 0;
      }
    }
    if (!rl_->seal(group, io_.pending())) {
      ec = rl_->failure() != 0 ? record_failure(rl_->failure()) : make_error_code(errc::closed);
      break;
    }
    co_await io_.flush(ec);
    if (alive.expired()) {
      ec = make_error_code(errc::closed);
      co_return;
    }
  }
  if (ec) ec = closed_ ? make_error_code(errc::closed) : map_error(ec);
}

void TlsStream::close() {
  if (closed_) return;
  closed_ = true;
  deadline_timer_.cancel();
  io_.close();
}

awaitable<void> TlsStream::close_gracefully(SteadyClock::duration limit) {
  if (closed_ || goodbye_) co_return;
  // A reader still at work stops at its next wake-up: the rest of the
  // connection is drained, not read.
  goodbye_ = true;
  std::weak_ptr<bool> alive = alive_;
  auto bound = std::make_shared<asio::steady_timer>(io_.socket().get_executor());
  bound->expires_after(limit);
  bound->async_wait([this, alive](error_code ec) {
    if (!ec && !alive.expired()) close();
  });
  if (rl_) rl_->seal_close_notify(io_.pending());
  error_code ec;
  co_await io_.flush(ec);
  if (alive.expired()) co_return;
  // The peer may still be writing (its own goodbye, window updates).
  // Closing with bytes unread would send a reset, and the peer would lose
  // what we wrote last; so our end is half-closed and the rest read and
  // dropped until the peer closes too.
  if (!closed_ && !ec) co_await drain_until_peer_closes();
  bound->cancel();
  if (alive.expired()) co_return;
  close();
}

awaitable<void> TlsStream::drain_until_peer_closes() {
  std::weak_ptr<bool> alive = alive_;
  auto& sock = io_.socket();
  error_code ec;
  sock.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  std::array<char, 4096> sink;
  while (!ec) {
    co_await sock.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    if (alive.expired() || closed_) co_return;
  }
}

void TlsStream::set_read_deadline(SteadyClock::time_point when) {
  timed_out_ = false;
  deadline_timer_.cancel();
  if (when == SteadyClock::time_point::max()) return;
  deadline_timer_.expires_at(when);
  std::weak_ptr<bool> alive = alive_;
  deadline_timer_.async_wait([this, alive](error_code ec) {
    if (ec || alive.expired()) return;
    timed_out_ = true;
    io_.cancel();
  });
}

asio::any_io_executor TlsStream::get_executor() { return io_.socket().get_executor(); }

}  // namespace peerexit::p2p::tls
