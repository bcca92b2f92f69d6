#include "client/auth.hpp"

#include <array>

#include "client/operator_log.hpp"
#include "util/errors.hpp"
#include "util/json.hpp"

namespace peerexit::client {
namespace {

// io.ReadFull semantics: a stream that ends after part of `buf` arrived
// is an unexpected end; one that ends before any byte is a plain EOF.
awaitable<error_code> read_full(ByteStream& stream, asio::mutable_buffer buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    error_code ec;
    std::size_t n = co_await stream.read_some(buf + got, ec);
    got += n;
    if (ec && got < buf.size()) {
      if (ec == make_error_code(errc::eof) && got > 0) co_return make_error_code(errc::unexpected_eof);
      co_return ec;
    }
  }
  co_return error_code{};
}

}  // namespace

std::string encode_auth_message(std::string_view apiKey, std::string_view userAgent) {
  std::string out(4, '\0');
  out += "{\"api_key\":";
  append_json_string(out, apiKey);
  out += ",\"user_agent\":";
  append_json_string(out, userAgent);
  out += '}';
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

awaitable<Result<std::uint8_t>> read_auth_response(ByteStream& stream) {
  std::array<std::uint8_t, 4> head{};
  if (auto ec = co_await read_full(stream, asio::buffer(head))) co_return fail(ec);
  const std::uint32_t n = std::uint32_t{head[0]} << 24 | std::uint32_t{head[1]} << 16 |
                          std::uint32_t{head[2]} << 8 | std::uint32_t{head[3]};
  std::uint8_t status = 0;
  if (n > sizeof status) co_return fail(make_error_code(errc::short_buffer));
  if (auto ec = co_await read_full(stream, asio::buffer(&status, n))) co_return fail(ec);
  co_return status;
}

awaitable<AuthOutcome> authorize(ByteStream& stream, std::string apiKey, std::string userAgent,
                                 std::chrono::nanoseconds limit, log::Logger& logger) {
  // The deadline covers the write too: a server that grants no window
  // leaves the frame queued, and the read then runs out all the same.
  stream.set_read_deadline(SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(limit));
  // Length and body go out in one write: servers read the frame as it
  // arrives and some do not expect it split.
  const std::string frame = encode_auth_message(apiKey, userAgent);
  error_code ec;
  co_await stream.write_all(asio::buffer(frame), ec);
  if (ec) {
    logger.error("failed to write authorization message", {log::String("error", ec.message())});
    co_return AuthOutcome::failed;
  }

  auto status = co_await read_auth_response(stream);
  stream.set_read_deadline(SteadyClock::time_point::max());
  if (!status) {
    logger.error("failed to read authorization response", {log::String("error", status.error().text())});
    co_return AuthOutcome::failed;
  }
  switch (*status) {
    case authStatusOK: co_return AuthOutcome::accepted;
    case authStatusFailed: co_return AuthOutcome::refused;
    default:
      logger.error("unknown server response");
      co_return AuthOutcome::failed;
  }
}

}  // namespace peerexit::client
