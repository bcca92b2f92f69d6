#pragma once
// The TCP socket under the TLS engine. Asio's engine asks for at most one
// record's worth (17 KiB) at a time and sends every record with a send of
// its own: a MiB would cost some 64 system calls each way. This socket reads
// ahead into a buffer of its own and hands the engine what it asks for from
// there; and while a gather is open (one TlsStream::write_all) it takes the
// engine's records into a buffer and sends them together. Outside a gather
// writes go straight to the socket (handshake, close_notify).
//
// The engine lets one read and one write through at a time; reads and
// writes may run at the same time. Completions from the buffers are posted,
// never run inside the call that started them.
#include <cstddef>
#include <memory>
#include <vector>

#include "util/asio.hpp"

namespace peerexit::p2p::tls {

class BufferedSocket {
 public:
  using Socket = asio::ip::tcp::socket;
  using lowest_layer_type = Socket::lowest_layer_type;
  using executor_type = Socket::executor_type;

  // One socket read takes up to this much. A gather sends once it holds
  // this much (TlsStream::write_all gathers pieces of this size, so it holds
  // at most about this much).
  static constexpr std::size_t kReadAhead = 256 * 1024;
  static constexpr std::size_t kGatherLimit = 128 * 1024;

  explicit BufferedSocket(Socket sock);
  BufferedSocket(const BufferedSocket&) = delete;
  BufferedSocket& operator=(const BufferedSocket&) = delete;
  ~BufferedSocket();

  executor_type get_executor() { return sock_.get_executor(); }
  lowest_layer_type& lowest_layer() { return sock_.lowest_layer(); }
  const lowest_layer_type& lowest_layer() const { return sock_.lowest_layer(); }
  // The socket itself, for what must pass the buffers by: the multistream
  // step before TLS, options, addresses, the drain after close_notify.
  Socket& socket() { return sock_; }
  std::size_t buffered() const { return st_->in_end - st_->in_head; }

  // Ends pending socket operations (operation_aborted). With `sticky`, later
  // reads that would wait on the socket fail at once too, until
  // resume_reads(): a deadline that passed while the engine was between
  // two reads still ends the read it starts next.
  void cancel(bool sticky);
  void resume_reads() { st_->reads_aborted = false; }
  // Both directions and the socket; what is pending or queued fails.
  void close();

  // Gathering: begin before writing through the engine, then end_gather()
  // and co_await flush() until it reports that everything went out.
  void begin_gather() { st_->gathering = true; }
  void end_gather();
  // Waits until the gathered records are sent; ec is how the sending went.
  awaitable<void> flush(error_code& ec);

  template <typename Buffers, typename Handler>
  auto async_read_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { start_read(b, std::move(h)); }, handler, buffers);
  }

  template <typename Buffers, typename Handler>
  auto async_write_some(const Buffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const Buffers& b) { start_write(b, std::move(h)); }, handler, buffers);
  }

 private:
  // Shared with the handlers of socket operations, which may run after this
  // object is gone.
  struct State {
    explicit State(const executor_type& ex) : idle(ex, SteadyClock::time_point::max()) {}
    std::vector<char> in;  // read ahead: [in_head, in_end) not yet handed out
    std::size_t in_head = 0;
    std::size_t in_end = 0;
    std::vector<char> pending;  // records taken, not yet given to the socket
    std::vector<char> sending;  // records the socket is sending
    bool gathering = false;
    bool flushing = false;
    bool reads_aborted = false;
    bool closed = false;
    bool gone = false;
    error_code write_error;
    asio::steady_timer idle;  // cancelled when a flush ends
  };

  template <typename Buffers, typename Handler>
  void start_read(const Buffers& b, Handler h) {
    auto st = st_;
    if (st->in_end > st->in_head || asio::buffer_size(b) == 0) {
      std::size_t n = asio::buffer_copy(b, asio::buffer(st->in.data() + st->in_head, st->in_end - st->in_head));
      st->in_head += n;
      complete_later(std::move(h), error_code(), n);
      return;
    }
    if (st->reads_aborted || st->closed) {
      complete_later(std::move(h), asio::error::operation_aborted, 0);
      return;
    }
    if (st->in.empty()) st->in.resize(kReadAhead);
    auto ex = asio::get_associated_executor(h, sock_.get_executor());
    sock_.async_read_some(asio::buffer(st->in),
                          asio::bind_executor(ex, [st, b, h = std::move(h)](error_code ec, std::size_t got) mutable {
                            std::size_t n = 0;
                            st->in_head = st->in_end = 0;
                            if (!ec) {
                              st->in_end = got;
                              n = asio::buffer_copy(b, asio::buffer(st->in.data(), got));
                              st->in_head = n;
                            }
                            h(ec, n);
                          }));
  }

  template <typename Buffers, typename Handler>
  void start_write(const Buffers& b, Handler h) {
    auto st = st_;
    if (!st->gathering && !st->flushing && st->pending.empty() && !st->write_error) {
      sock_.async_write_some(b, std::move(h));
      return;
    }
    if (st->write_error || st->closed) {
      complete_later(std::move(h), st->closed ? asio::error::operation_aborted : st->write_error, 0);
      return;
    }
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer part(*it);
      const char* p = static_cast<const char*>(part.data());
      st->pending.insert(st->pending.end(), p, p + part.size());
      n += part.size();
    }
    if (st->pending.size() >= kGatherLimit) send_pending();
    complete_later(std::move(h), error_code(), n);
  }

  // Posts the handler; a close in between turns the outcome into
  // operation_aborted, as for an operation pending on the socket.
  template <typename Handler>
  void complete_later(Handler h, error_code ec, std::size_t n) {
    auto ex = asio::get_associated_executor(h, sock_.get_executor());
    asio::post(ex, [st = st_, h = std::move(h), ec, n]() mutable {
      if (st->closed && !ec) {
        h(error_code(asio::error::operation_aborted), 0);
      } else {
        h(ec, n);
      }
    });
  }

  // Hands the pending records to the socket unless a send is under way.
  void send_pending();
  void on_sent(error_code ec);

  Socket sock_;
  std::shared_ptr<State> st_;
};

}  // namespace peerexit::p2p::tls
