/*
 * Turns the bytes behind a BufferedReader into body data, each read handing out a piece and
 * errc::eof marking the end. The length and chunked readers know their end from the framing, so
 * the source's own end counts as a cut-off body there; the read-to-end reader takes it as the
 * normal end. The gzip reader wraps another body reader and inflates what it pulls from it. The
 * chunked and gzip readers keep the error that stopped them, the end included, and repeat it on
 * later calls.
 */
#include "client/http_body.hpp"

#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/errors.hpp"

namespace peerexit::client {
namespace {

class HttpCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "peerexit.http"; }
  std::string message(int ev) const override {
    switch (static_cast<http_errc>(ev)) {
      case http_errc::malformed_chunked: return "malformed chunked encoding";
      case http_errc::chunk_line_too_long: return "header line too long";
      case http_errc::bad_chunk_length: return "invalid byte in chunk length";
      case http_errc::chunk_too_large: return "http chunk length too large";
      case http_errc::trailer_too_long: return "http: suspiciously long trailer after chunked body";
      case http_errc::malformed_trailer: return "malformed MIME header line";
      case http_errc::gzip_header: return "gzip: invalid header";
      case http_errc::gzip_checksum: return "gzip: invalid checksum";
      case http_errc::flate_corrupt: return "flate: corrupt input";
    }
    return "http error";
  }
};

// Inside a body, the end of the source's data is premature.
error_code premature(error_code ec) { return ec == errc::eof ? make_error_code(errc::unexpected_eof) : ec; }

// Also bounds a whole trailer, its closing blank line included.
constexpr std::size_t kMaxLine = 4096;

// One line including its "\n", at most kMaxLine bytes.
awaitable<std::string> read_line(BufferedReader& in, error_code& ec) {
  for (;;) {
    auto data = in.buffered();
    if (auto nl = data.find('\n'); nl != std::string_view::npos) {
      std::string line(data.substr(0, nl + 1));
      in.consume(nl + 1);
      co_return line;
    }
    // Without this bound, input that never contains a newline would keep the loop filling.
    if (data.size() >= kMaxLine) {
      ec = http_errc::chunk_line_too_long;
      co_return std::string();
    }
    co_await in.fill(ec);
    if (ec) {
      ec = premature(ec);
      co_return std::string();
    }
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Hands out the given number of bytes, then reports eof without touching the source, so whatever
// follows the body stays in the BufferedReader. A zero or negative length is an empty body.
class LengthReader final : public BodyReader {
 public:
  LengthReader(BufferedReader& in, std::int64_t n) : in_(in), left_(n) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (left_ <= 0) {
      ec = errc::eof;
      co_return 0;
    }
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(buf.size())));
    std::size_t n = co_await in_.read_some(asio::buffer(buf.data(), want), ec);
    if (ec) {
      ec = premature(ec);
      co_return 0;
    }
    left_ -= static_cast<std::int64_t>(n);
    co_return n;
  }

 private:
  BufferedReader& in_;
  std::int64_t left_;
};

// The body ends where the source does, so eof passes through as it is and is not turned into
// unexpected_eof.
class EofReader final : public BodyReader {
 public:
  explicit EofReader(BufferedReader& in) : in_(in) {}
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    co_return co_await in_.read_some(buf, ec);
  }

 private:
  BufferedReader& in_;
};

// left_ counts the data still to come in the current chunk; in_chunk_ says that the CRLF behind
// that data has not been consumed yet.
class ChunkedReader final : public BodyReader {
 public:
  ChunkedReader(BufferedReader& in, Header& trailer) : in_(in), trailer_(trailer) {}

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    // The end is kept here too: a read after eof would otherwise parse the bytes behind the body
    // as another chunk line.
    if (err_) {
      ec = err_;
      co_return 0;
    }
    if (left_ == 0) {
      co_await next_chunk(ec);
      if (ec) {
        err_ = ec;
        co_return 0;
      }
    }
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf.size()));
    std::size_t n = co_await in_.read_some(asio::buffer(buf.data(), want), ec);
    if (ec) {
      err_ = ec = premature(ec);
      co_return 0;
    }
    left_ -= n;
    co_return n;
  }

 private:
  // Reads up to the next chunk's data; errc::eof after the last chunk and
  // its trailer.
  awaitable<void> next_chunk(error_code& ec) {
    // The CRLF is left for the call after the one that emptied the chunk, so a chunk's last bytes
    // are returned without waiting for more input.
    if (in_chunk_) {
      // The data of every chunk is followed by CRLF.
      while (in_.buffered().size() < 2) {
        co_await in_.fill(ec);
        if (ec) {
          ec = premature(ec);
          co_return;
        }
      }
      if (in_.buffered().substr(0, 2) != "\r\n") {
        ec = http_errc::malformed_chunked;
        co_return;
      }
      in_.consume(2);
      in_chunk_ = false;
    }
    std::string line = co_await read_line(in_, ec);
    if (ec) co_return;
    std::string_view size = trim(line);
    // Chunk extensions are dropped: "1a;x=y" leaves "1a", a chunk of 26 bytes.
    if (auto semi = size.find(';'); semi != std::string_view::npos) size = trim(size.substr(0, semi));
    if (size.empty()) {
      ec = http_errc::bad_chunk_length;
      co_return;
    }
    std::uint64_t n = 0;
    for (char c : size) {
      // Setting bit 0x20 lowers a letter's case, so 'F' and 'f' both give 15.
      int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10 : -1;
      if (d < 0) {
        ec = http_errc::bad_chunk_length;
        co_return;
      }
      // Another digit shifts n left by four bits, so its top four must still be zero. Sixteen f
      // digits pass; a seventeenth digit fails. Leading zeros do not count.
      if (n >> 60) {
        ec = http_errc::chunk_too_large;
        co_return;
      }
      n = n * 16 + static_cast<std::uint64_t>(d);
    }
    if (n == 0) {
      co_await read_trailer(ec);
      // The end is reported only after a sound trailer; otherwise the trailer's error stands in
      // its place.
      if (!ec) ec = errc::eof;
      co_return;
    }
    left_ = n;
    in_chunk_ = true;
  }

  awaitable<void> read_trailer(error_code& ec) {
    Header received;
    std::size_t total = 0;
    for (;;) {
      std::string line = co_await read_line(in_, ec);
      if (ec) co_return;
      total += line.size();
      if (total > kMaxLine) {
        ec = http_errc::trailer_too_long;
        co_return;
      }
      std::string_view l = line;
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.remove_suffix(1);
      // The blank line is already consumed here, so in_ stands right behind the body.
      if (l.empty()) break;
      auto colon = l.find(':');
      if (colon == std::string_view::npos || !valid_header_field_name(l.substr(0, colon))) {
        ec = http_errc::malformed_trailer;
        co_return;
      }
      received.add(l.substr(0, colon), std::string(trim(l.substr(colon + 1))));
    }
    // Fields are gathered apart and moved over only now, so a faulty trailer leaves trailer_
    // untouched. A field already there under the same name is replaced.
    for (auto& [k, v] : received.fields()) trailer_.fields()[k] = std::move(v);
  }

  BufferedReader& in_;
  Header& trailer_;
  std::uint64_t left_ = 0;
  bool in_chunk_ = false;
  error_code err_;
};

// Compressed bytes are pulled into in_ and inflated straight into the caller's buffer. Several
// gzip members in a row come out as one continuous body.
class GzipReader final : public BodyReader {
 public:
  explicit GzipReader(std::unique_ptr<BodyReader> src) : src_(std::move(src)), in_(16 * 1024) {}
  ~GzipReader() override {
    // z_ may be ended only if inflateInit2 succeeded, which started_ records.
    if (started_) inflateEnd(&z_);
  }

  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    ec = {};
    if (err_) {
      ec = err_;
      co_return 0;
    }
    for (;;) {
      // z_.next_in points into in_, so the buffer is refilled only when zlib has used all of it;
      // an earlier read would overwrite input still waiting.
      if (z_.avail_in == 0 && !src_done_) {
        std::size_t n = co_await src_->read_some(asio::buffer(in_), ec);
        if (ec == errc::eof) {
          src_done_ = true;
          ec = {};
        } else if (ec) {
          err_ = ec;
          co_return 0;
        }
        z_.next_in = reinterpret_cast<Bytef*>(in_.data());
        z_.avail_in = static_cast<uInt>(n);
      }
      if (z_.avail_in == 0 && src_done_) {
        // The body ended: cleanly only between members (or before any).
        err_ = ec = (!started_ || member_done_) ? make_error_code(errc::eof) : make_error_code(errc::unexpected_eof);
        co_return 0;
      }
      std::size_t out = inflate_into(buf);
      // Output goes before a fault: bytes produced by the call that failed are returned now, and
      // err_ is reported by the next read. No output and no fault means zlib needs more input, so
      // the loop goes round.
      if (out > 0) co_return out;
      if (err_) {
        ec = err_;
        co_return 0;
      }
    }
  }

 private:
  // One inflate call into `buf`, starting the stream or the next member
  // first. Returns the bytes produced; a fault is kept in err_, to be
  // reported once nothing more comes out.
  std::size_t inflate_into(asio::mutable_buffer buf) {
    if (!started_) {
      // Adding 16 makes zlib expect a gzip header and verify the checksum and length at the
      // member's end.
      if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
        err_ = http_errc::gzip_header;
        return 0;
      }
      started_ = true;
    } else if (member_done_) {
      // The reset leaves next_in and avail_in alone, so input left over from the last member is
      // read as the start of the next.
      inflateReset(&z_);  // another member follows
    }
    member_done_ = false;
    z_.next_out = static_cast<Bytef*>(buf.data());
    // avail_out is narrower than size_t on 64-bit platforms; without the cap a 4 GiB buffer would
    // be cut to 0.
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    // Z_BUF_ERROR only says that no progress was possible, so below it is not treated as a fault.
    int rc = inflate(&z_, Z_NO_FLUSH);
    std::size_t out = static_cast<std::size_t>(z_.next_out - static_cast<Bytef*>(buf.data()));
    if (rc == Z_STREAM_END) {
      member_done_ = true;
    } else if (rc == Z_DATA_ERROR) {
      // zlib has one code for all bad data, so its text tells the cases apart. "header" is looked
      // for before "check" because "incorrect header check" contains both.
      std::string_view msg = z_.msg ? z_.msg : "";
      err_ = msg.find("header") != std::string_view::npos   ? make_error_code(http_errc::gzip_header)
             : msg.find("check") != std::string_view::npos || msg.find("length") != std::string_view::npos
                 ? make_error_code(http_errc::gzip_checksum)
                 : make_error_code(http_errc::flate_corrupt);
    } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = http_errc::flate_corrupt;
    }
    return out;
  }

  std::unique_ptr<BodyReader> src_;
  std::vector<char> in_;
  z_stream z_{};
  bool started_ = false;
  bool member_done_ = false;
  bool src_done_ = false;
  error_code err_;
};

}  // namespace

const boost::system::error_category& http_category() {
  static const HttpCategory c;
  return c;
}

std::unique_ptr<BodyReader> make_length_reader(BufferedReader& in, std::int64_t length) {
  return std::make_unique<LengthReader>(in, length);
}

// The reader keeps references to both arguments, so they must outlive it. The trailer is complete
// once a read has returned errc::eof.
std::unique_ptr<BodyReader> make_chunked_reader(BufferedReader& in, Header& trailer) {
  return std::make_unique<ChunkedReader>(in, trailer);
}

std::unique_ptr<BodyReader> make_eof_reader(BufferedReader& in) { return std::make_unique<EofReader>(in); }

// Takes ownership of its source, whose errors other than eof come out unchanged.
std::unique_ptr<BodyReader> make_gzip_reader(std::unique_ptr<BodyReader> compressed) {
  return std::make_unique<GzipReader>(std::move(compressed));
}

}  // namespace peerexit::client
