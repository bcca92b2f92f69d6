#include "p2p/mss/negotiate.hpp"

namespace peerexit::p2p::mss {

namespace {

Error incorrect_version() { return Error(errc::protocol_error, "client connected with incorrect version"); }

std::string not_supported(const std::vector<std::string>& protos) {
  std::string t = "protocols not supported: [";
  for (std::size_t i = 0; i < protos.size(); ++i) {
    if (i) t += ' ';
    t += protos[i];
  }
  return t + "]";
}

awaitable<Status> write_text(ByteStream& s, std::string text) {
  error_code ec;
  co_await s.write_all(asio::buffer(text), ec);
  if (ec) co_return fail(ec);
  co_return Status{};
}

// Reads exactly buf.size() bytes. EOF inside a message is "unexpected EOF".
awaitable<error_code> read_exact(ByteStream& s, asio::mutable_buffer buf, bool at_message_start) {
  std::size_t got = 0;
  while (got < buf.size()) {
    error_code ec;
    std::size_t n = co_await s.read_some(asio::buffer(static_cast<char*>(buf.data()) + got, buf.size() - got), ec);
    got += n;
    if (ec) {
      if (ec == errc::eof && (got > 0 || !at_message_start)) ec = errc::unexpected_eof;
      co_return ec;
    }
  }
  co_return error_code{};
}

// The dialer's proposal after the headers: the answer must be the header,
// then the echo of `proto` or "na".
awaitable<Result<bool>> read_answer(ByteStream& s, std::string_view proto, bool expect_header) {
  if (expect_header) {
    auto header = co_await read_message(s);
    if (!header) co_return fail(header.error());
    if (*header != kProtocolId) co_return fail(incorrect_version());
  }
  auto answer = co_await read_message(s);
  if (!answer) co_return fail(answer.error());
  if (*answer == proto) co_return true;
  if (*answer == kNotAvailable) co_return false;
  co_return fail(Error(errc::protocol_error, "unrecognized response: " + *answer));
}

}  // namespace

awaitable<Result<std::string>> read_message(ByteStream& s) {
  // The prefix byte by byte: nothing behind the message may be consumed.
  std::string prefix;
  Prefix p;
  for (;;) {
    char b = 0;
    error_code ec = co_await read_exact(s, asio::buffer(&b, 1), prefix.empty());
    if (ec) co_return fail(ec);
    prefix.push_back(b);
    p = decode_prefix(prefix);
    if (p.status == DecodeStatus::error) co_return fail(p.error);
    if (p.status == DecodeStatus::ok) break;
  }
  std::string body(p.body_len, '\0');
  error_code ec = co_await read_exact(s, asio::buffer(body), false);
  if (ec) co_return fail(ec);
  auto msg = decode_body(body);
  if (!msg) co_return fail(msg.error());
  co_return std::string(*msg);
}

awaitable<Status> select_one(ByteStream& s, std::string_view proto) {
  std::vector<std::string> one;
  one.emplace_back(proto);
  auto chosen = co_await select_one_of(s, std::move(one));
  if (!chosen) co_return fail(chosen.error());
  co_return Status{};
}

awaitable<Result<std::string>> select_one_of(ByteStream& s, std::vector<std::string> protos) {
  if (protos.empty()) co_return fail(Error(errc::protocol_error, not_supported(protos)));
  for (std::size_t i = 0; i < protos.size(); ++i) {
    std::string out;
    // Header and first proposal in one write: one packet, one TLS record.
    if (i == 0) append_message(out, kProtocolId);
    append_message(out, protos[i]);
    auto w = co_await write_text(s, std::move(out));
    if (!w) co_return fail(w.error());
    auto accepted = co_await read_answer(s, protos[i], i == 0);
    if (!accepted) co_return fail(accepted.error());
    if (*accepted) co_return protos[i];
  }
  co_return fail(Error(errc::protocol_error, not_supported(protos)));
}

awaitable<Result<std::string>> negotiate(ByteStream& s, std::function<bool(std::string_view)> supported) {
  // co_await only as a plain statement or initializer, with named locals
  // as operands: g++ 12 may destroy temporaries (and conditions) twice.
  //
  // Our header waits for the first answer, to go out in the same write,
  // only while the dialer's bytes are already here: a dialer that waits
  // for our header before it proposes must get it at once.
  std::string pending;  // our header while it is held back
  if (s.readable() > 0) {
    append_message(pending, kProtocolId);
  } else {
    std::string hello = encode_message(kProtocolId);
    auto sent = co_await write_text(s, std::move(hello));
    if (!sent) co_return fail(sent.error());
  }
  auto header = co_await read_message(s);
  if (!header) co_return fail(header.error());
  if (*header != kProtocolId) co_return fail(incorrect_version());
  if (!pending.empty() && s.readable() == 0) {
    // The dialer's header came alone: it may be waiting for ours.
    auto sent = co_await write_text(s, std::move(pending));
    pending.clear();
    if (!sent) co_return fail(sent.error());
  }
  for (;;) {
    auto proposal = co_await read_message(s);
    if (!proposal) co_return fail(proposal.error());
    bool ok = *proposal != "ls" && supported && supported(*proposal);
    std::string answer = std::move(pending);
    pending.clear();
    append_message(answer, ok ? std::string_view(*proposal) : kNotAvailable);
    auto w = co_await write_text(s, std::move(answer));
    if (!w) co_return fail(w.error());
    if (ok) co_return std::move(*proposal);
  }
}

}  // namespace peerexit::p2p::mss
