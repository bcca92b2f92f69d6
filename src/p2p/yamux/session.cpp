#include "p2p/yamux/session.hpp"

#include <vector>

namespace peerexit::p2p::yamux {

namespace {
constexpr std::size_t kReadChunk = 64 * 1024;
// Payloads of at least a full frame are lent to the output rather than
// copied: the write then waits until its batch is sent. Smaller ones are
// copied, so the caller goes on (a tunnel reads its next buffer) while the
// batch waits, and the writer sends what collected meanwhile in one go: a
// wait per 16 KiB cost more in sends and in trips through the event loop
// than the copy does.
constexpr std::size_t kLendFrom = 64 * 1024;
const auto kNever = SteadyClock::time_point::max();

awaitable<void> wait_event(asio::steady_timer& t) {
  error_code ec;
  co_await t.async_wait(asio::redirect_error(use_awaitable, ec));
}
}  // namespace

struct Session::Waiters {
  explicit Waiters(asio::any_io_executor ex) : read_ev(ex, kNever), write_ev(ex, kNever) {}
  asio::steady_timer read_ev;   // re-armed with the read deadline by the one reader
  asio::steady_timer write_ev;  // window update, close or reset
  SteadyClock::time_point deadline = kNever;
  std::function<void()> on_reset;
};

std::shared_ptr<Session> Session::make(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg) {
  return std::shared_ptr<Session>(new Session(std::move(conn), is_client, std::move(cfg)));
}

Session::Session(std::unique_ptr<ByteStream> conn, bool is_client, Config cfg)
    : ex_(conn->get_executor()),
      conn_(std::move(conn)),
      cfg_(cfg),
      core_(is_client, std::move(cfg)),
      writer_ev_(ex_, kNever),
      room_ev_(ex_, kNever),
      lent_ev_(ex_, kNever),
      open_ev_(ex_, kNever),
      reader_ev_(ex_, kNever),
      keepalive_timer_(ex_),
      close_timer_(ex_) {}

Session::~Session() {
  if (conn_) conn_->close();
}

void Session::set_accept_handler(AcceptHandler h) { accept_handler_ = std::move(h); }
void Session::set_closed_handler(ClosedHandler h) { closed_handler_ = std::move(h); }

void Session::start() {
  if (started_ || ended_) return;
  started_ = true;
  auto self = shared_from_this();
  asio::co_spawn(ex_, reader_loop(self), asio::detached);
  asio::co_spawn(ex_, writer_loop(self), asio::detached);
  if (cfg_.keepalive_interval > SteadyClock::duration::zero())
    asio::co_spawn(ex_, keepalive_loop(self), asio::detached);
  if (cfg_.measure_rtt) core_.send_ping();
  after_core();
}

void Session::close() {
  if (ended_) return;
  core_.go_away(go_away_code::normal);
  finish(Error(errc::closed, "session shutdown"));
}

void Session::go_away() {
  core_.go_away(go_away_code::normal);
  after_core();
}

void Session::after_core() {
  for (std::uint32_t id : core_.take_woken()) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) continue;
    if (auto w = it->second.lock()) {
      w->read_ev.cancel();
      w->write_ev.cancel();
      if (w->on_reset && core_.reset_by_peer(id)) notify_reset(w);
    }
  }
  if (core_.take_open_wake()) open_ev_.cancel();
  if (core_.output_size() > 0) writer_ev_.cancel();
  if (core_.failed() && !ended_) finish(core_.error());
}

void Session::finish(Error reason) {
  if (ended_) return;
  ended_ = true;
  core_.shutdown();
  core_.take_woken();
  core_.take_open_wake();
  for (auto& [id, weak] : waiters_) {
    if (auto w = weak.lock()) {
      w->read_ev.cancel();
      w->write_ev.cancel();
      if (w->on_reset) notify_reset(w);
    }
  }
  open_ev_.cancel();
  room_ev_.cancel();
  reader_ev_.cancel();
  writer_ev_.cancel();
  keepalive_timer_.cancel();
  if (!started_ || writer_done_) {
    conn_->close();
    gone_ = true;
  } else {
    // The writer closes the connection once the GoAway is out; a peer that
    // reads nothing must not hold us up longer than this.
    std::weak_ptr<Session> weak = weak_from_this();
    close_timer_.expires_after(cfg_.close_timeout);
    close_timer_.async_wait([weak](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->conn_->close();
        self->gone_ = true;
      }
    });
  }
  if (closed_handler_) {
    // Posted: the host may react by touching this session again.
    asio::post(ex_, [h = std::move(closed_handler_), reason = std::move(reason)] { h(reason); });
  }
}

void Session::notify_reset(const std::shared_ptr<Waiters>& w) {
  // Posted, and looked up when it runs: the handler may have been removed
  // in between.
  asio::post(ex_, [w] {
    if (auto h = std::exchange(w->on_reset, nullptr)) h();
  });
}

std::shared_ptr<YamuxStream> Session::make_stream(std::uint32_t id) {
  auto w = std::make_shared<Waiters>(ex_);
  waiters_[id] = w;
  return std::make_shared<YamuxStream>(shared_from_this(), id, std::move(w));
}

awaitable<Result<StreamPtr>> Session::open_stream() {
  auto self = shared_from_this();
  while (!self->core_.can_open()) {
    co_await wait_event(self->open_ev_);
  }
  auto id = self->core_.open();
  self->after_core();
  if (!id) co_return fail(id.error());
  co_return self->make_stream(*id);
}

namespace {
constexpr std::size_t kKeptBlocks = 4;

std::shared_ptr<std::uint8_t[]> free_block(std::vector<std::shared_ptr<std::uint8_t[]>>& kept) {
  for (auto& b : kept)
    if (b.use_count() == 1) return b;
  std::shared_ptr<std::uint8_t[]> b(new std::uint8_t[kReadChunk]);
  if (kept.size() < kKeptBlocks) kept.push_back(b);
  return b;
}
}  // namespace

awaitable<void> Session::reader_loop(std::shared_ptr<Session> self) {
  // Streams may hold slices of the blocks read earlier: read into a block
  // nobody holds. A few are kept for reuse so a busy connection does not
  // allocate and free 64 KiB per read.
  std::vector<std::shared_ptr<std::uint8_t[]>> blocks;
  while (!self->ended_) {
    // A peer that sends control frames (pings, SYNs to refuse) faster than
    // it reads our answers is read no further until it catches up.
    while (!self->ended_ && self->core_.output_size() > self->cfg_.read_pause_output)
      co_await wait_event(self->reader_ev_);
    if (self->ended_) break;
    std::shared_ptr<std::uint8_t[]> block = free_block(blocks);
    error_code ec;
    std::size_t n = co_await self->conn_->read_some(asio::buffer(block.get(), kReadChunk), ec);
    if (self->ended_) break;
    if (n > 0) self->core_.feed(block, block.get(), n);
    for (std::uint32_t id : self->core_.take_accepted()) {
      if (self->ended_ || !self->core_.has_stream(id)) continue;
      auto stream = self->make_stream(id);
      if (self->accept_handler_) {
        self->accept_handler_(std::move(stream));
      } else {
        stream->reset();
      }
    }
    self->after_core();
    if (ec && !self->ended_) {
      // An operator reading "EOF" cannot tell a server's orderly leave
      // from a crash: name the goodbye when one came first.
      if (self->core_.remote_go_away())
        self->finish(Error(ec, "the peer sent GoAway (normal), then the connection ended: " + Error(ec).text()));
      else
        self->finish(Error(ec));
    }
  }
}

awaitable<void> Session::writer_loop(std::shared_ptr<Session> self) {
  std::vector<std::uint8_t> out;
  std::vector<Core::Lent> lent;
  std::vector<asio::const_buffer> pieces;
  for (;;) {
    if (self->core_.output_size() > 0) {
      self->core_.take_output(out, lent);
      ++self->batches_taken_;
      self->room_ev_.cancel();
      self->reader_ev_.cancel();
      error_code ec;
      if (lent.empty()) {
        co_await self->conn_->write_all(asio::buffer(out), ec);
      } else {
        pieces.clear();
        std::size_t from = 0;
        for (const Core::Lent& l : lent) {
          pieces.push_back(asio::buffer(out.data() + from, l.at - from));
          pieces.push_back(asio::buffer(l.data, l.n));
          from = l.at;
        }
        pieces.push_back(asio::buffer(out.data() + from, out.size() - from));
        co_await self->conn_->write_gather(pieces, ec);
      }
      lent.clear();
      if (ec) {
        // Writes waiting on this batch end with the writer (below).
        self->finish(Error(ec));
        break;
      }
      self->batches_written_ = self->batches_taken_;
      self->lent_ev_.cancel();
      continue;
    }
    if (self->ended_) break;
    co_await wait_event(self->writer_ev_);
  }
  self->writer_done_ = true;
  self->lent_ev_.cancel();
  self->close_timer_.cancel();
  // The GoAway (or whatever ended the session) is out: the orderly end of
  // the secure channel follows, then the socket closes.
  co_await self->conn_->close_gracefully(self->cfg_.goodbye_timeout);
  self->gone_ = true;
}

awaitable<void> Session::keepalive_loop(std::shared_ptr<Session> self) {
  std::uint64_t seen = self->core_.frames_received();
  while (!self->ended_) {
    error_code ec;
    self->keepalive_timer_.expires_after(self->cfg_.keepalive_interval);
    co_await self->keepalive_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (self->ended_) break;
    if (self->core_.frames_received() != seen) {
      seen = self->core_.frames_received();
      continue;
    }
    self->core_.send_ping();
    self->after_core();
    self->keepalive_timer_.expires_after(self->cfg_.keepalive_timeout);
    co_await self->keepalive_timer_.async_wait(asio::redirect_error(use_awaitable, ec));
    if (self->ended_) break;
    if (self->core_.ping_outstanding()) {
      self->finish(Error(errc::timeout, "keepalive timeout"));
      break;
    }
    seen = self->core_.frames_received();
  }
}

// ---- streams

YamuxStream::YamuxStream(std::shared_ptr<Session> session, std::uint32_t id, std::shared_ptr<Session::Waiters> w)
    : session_(std::move(session)), id_(id), w_(std::move(w)) {}

YamuxStream::~YamuxStream() {
  session_->core_.release(id_);
  session_->waiters_.erase(id_);
  session_->after_core();
}

awaitable<std::size_t> YamuxStream::read_some(asio::mutable_buffer buf, error_code& ec) {
  // Locals only after a suspension: the handle may be dropped meanwhile.
  auto session = session_;
  auto w = w_;
  const std::uint32_t id = id_;
  ec = {};
  if (buf.size() == 0) co_return 0;
  for (;;) {
    auto r = session->core_.read(id, static_cast<std::uint8_t*>(buf.data()), buf.size());
    session->after_core();
    if (!r.would_block) {
      ec = r.ec;
      co_return r.n;
    }
    if (SteadyClock::now() >= w->deadline) {
      ec = errc::timeout;
      co_return 0;
    }
    w->read_ev.expires_at(w->deadline);
    co_await wait_event(w->read_ev);
  }
}

awaitable<void> YamuxStream::write_all(asio::const_buffer buf, error_code& ec) {
  auto session = session_;
  auto w = w_;
  const std::uint32_t id = id_;
  ec = {};
  auto* p = static_cast<const std::uint8_t*>(buf.data());
  std::size_t left = buf.size();
  // The batch holding the last payload lent from buf: nothing returns
  // before it is written, as buf is the caller's again then.
  std::uint64_t lent_in = 0;
  while (left > 0) {
    const bool lend = left >= kLendFrom && session->started_;
    auto r = session->core_.write(id, p, left, lend);
    session->after_core();
    if (r.ec) {
      ec = r.ec;
      break;
    }
    if (r.would_block) {
      asio::steady_timer& ev = r.wait_room ? session->room_ev_ : w->write_ev;
      co_await wait_event(ev);
      continue;
    }
    if (lend) lent_in = session->batches_taken_ + 1;
    p += r.n;
    left -= r.n;
  }
  if (lent_in == 0) co_return;
  while (session->batches_written_ < lent_in && !session->writer_done_) co_await wait_event(session->lent_ev_);
  if (!ec && session->batches_written_ < lent_in) ec = errc::reset;
}

void YamuxStream::close() {
  session_->core_.close(id_);
  session_->after_core();
}

void YamuxStream::close_write() {
  session_->core_.close_write(id_);
  session_->after_core();
}

void YamuxStream::reset() {
  session_->core_.reset(id_);
  session_->after_core();
}

void YamuxStream::set_memory_budget(std::weak_ptr<MemoryBudget> budget) {
  session_->core_.set_budget(id_, std::move(budget));
}

void YamuxStream::set_reset_handler(std::function<void()> h) {
  w_->on_reset = std::move(h);
  if (w_->on_reset && (session_->ended_ || session_->core_.reset_by_peer(id_))) session_->notify_reset(w_);
}

void YamuxStream::set_read_deadline(SteadyClock::time_point when) {
  w_->deadline = when;
  w_->read_ev.cancel();
}

asio::any_io_executor YamuxStream::get_executor() { return session_->ex_; }

}  // namespace peerexit::p2p::yamux
