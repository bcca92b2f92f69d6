#pragma once
// TLS client connections for "https" targets: OpenSSL driven through
// memory BIOs over any ByteStream, so the dial function's connection can be
// used whatever it is. TLS 1.2 or later, the system's trusted roots
// (SSL_CERT_FILE / SSL_CERT_DIR are honoured), the certificate checked
// against the host name, ALPN "http/1.1" only.
#include <memory>
#include <string>

#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/result.hpp"

namespace peerexit::client {

// Performs the handshake over `conn` for `host` (a name or an IP literal,
// without port or brackets) and returns the secured stream.
awaitable<Result<std::unique_ptr<ByteStream>>> tls_handshake(std::unique_ptr<ByteStream> conn, std::string host);

}  // namespace peerexit::client
