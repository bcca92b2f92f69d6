#pragma once
// One QUIC connection to a peer (RFC 9000 v1 over ngtcp2, TLS 1.3 by
// GnuTLS): the libp2p TLS handshake runs inside QUIC with ALPN "libp2p",
// and every bidirectional QUIC stream is one libp2p stream. There is no
// multistream step for security or muxer.
//
// The connection owns a connected UDP socket and one expiry timer re-armed
// from ngtcp2 after every read and write. Everything runs on its executor.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "p2p/muxed_conn.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p::tls {
class Identity;
}

namespace peerexit::p2p::quic {

inline constexpr std::string_view kAlpn = "libp2p";

struct Config {
  // Receive windows: initial values, and the ceilings ngtcp2 auto-tunes up
  // to as the application reads. They bound what a peer can make us buffer.
  std::uint64_t stream_window = 1 << 20;
  std::uint64_t max_stream_window = 8 << 20;
  std::uint64_t conn_window = 3 << 20;
  std::uint64_t max_conn_window = 16 << 20;
  // Bidirectional streams the peer may have open at once; credit comes
  // back as they close.
  std::uint64_t max_streams = 256;
  // Bytes written but not yet acknowledged per stream before write_all
  // waits.
  std::size_t send_buffer = 1 << 20;
  // Our idle timeout; the peer's (10 s for go and js) usually wins, so the
  // keep-alive stays well below it.
  std::chrono::milliseconds idle_timeout{30000};
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds handshake_timeout{10000};
};

// Counters for tests and benchmarks.
struct ConnStats {
  std::uint64_t packets_sent = 0;
  std::uint64_t packets_received = 0;
  std::size_t open_streams = 0;      // streams ngtcp2 still tracks
  std::size_t buffered_bytes = 0;    // received, not yet read, on all streams
};

class QuicConn : public MuxedConn {
 public:
  // Completes once the server has confirmed the handshake (and so accepted
  // our certificate), or fails with the reason: the peer's certificate
  // ("peer id mismatch: ..."), the server refusing ours, the connection
  // ending, or ctx ending first (the connection is closed then).
  virtual awaitable<Status> handshake(const Context& ctx) = 0;
  // The peer's identity key, once the handshake has checked it.
  virtual std::optional<crypto::PublicKey> remote_key() const = 0;
  virtual asio::ip::udp::endpoint remote_endpoint() const = 0;
  // Why the connection ended (empty while it is open).
  virtual Error close_reason() const = 0;
  virtual ConnStats stats() const = 0;
};

using QuicConnPtr = std::shared_ptr<QuicConn>;

// Opens the UDP socket and sends the first handshake packet. The peer's
// certificate must carry the key of `expected`.
Result<QuicConnPtr> connect(asio::any_io_executor ex, const asio::ip::udp::endpoint& remote,
                            std::shared_ptr<tls::Identity> identity, PeerId expected, Config cfg = {});

}  // namespace peerexit::p2p::quic
