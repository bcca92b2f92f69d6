#pragma once
// Message bodies, pulled piece by piece and never held whole: a known
// length, chunked (with trailer fields), until the end of the data, and
// gzip decompression on top of any of them.
#include <cstdint>
#include <memory>

#include "client/buffered_reader.hpp"
#include "client/request.hpp"
#include "util/asio.hpp"

namespace peerexit::client {

enum class http_errc {
  malformed_chunked = 1,  // "malformed chunked encoding"
  chunk_line_too_long,    // "header line too long"
  bad_chunk_length,       // "invalid byte in chunk length"
  chunk_too_large,        // "http chunk length too large"
  trailer_too_long,       // "http: suspiciously long trailer after chunked body"
  malformed_trailer,      // "malformed MIME header line"
  gzip_header,            // "gzip: invalid header"
  gzip_checksum,          // "gzip: invalid checksum"
  flate_corrupt,          // "flate: corrupt input"
};
const boost::system::error_category& http_category();
inline error_code make_error_code(http_errc e) { return {static_cast<int>(e), http_category()}; }

class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // n > 0 with ec clear, or 0 with ec set: errc::eof at the body's end,
  // errc::unexpected_eof when the data ended inside it.
  virtual awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) = 0;
};

// Exactly `length` bytes (> 0).
std::unique_ptr<BodyReader> make_length_reader(BufferedReader& in, std::int64_t length);
// Chunked; the trailer fields after the last chunk are merged into
// `trailer` (received values replace announced names).
std::unique_ptr<BodyReader> make_chunked_reader(BufferedReader& in, Header& trailer);
// Everything until the source's end of data.
std::unique_ptr<BodyReader> make_eof_reader(BufferedReader& in);
// Decompresses a gzip body (concatenated members included). An empty body
// reads as an empty body.
std::unique_ptr<BodyReader> make_gzip_reader(std::unique_ptr<BodyReader> compressed);

}  // namespace peerexit::client

namespace boost::system {
template <>
struct is_error_code_enum<peerexit::client::http_errc> : std::true_type {};
}  // namespace boost::system
