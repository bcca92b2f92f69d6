// Streams the peers open: negotiate the protocol, then hand the stream to
// the protocol's handler, the built-in ones included.
#include <algorithm>

#include "p2p/host/conn.hpp"
#include "p2p/host/leased_stream.hpp"
#include "p2p/mss/negotiate.hpp"

namespace peerexit::p2p {

awaitable<void> Host::serve_inbound(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn, StreamPtr s) {
  auto negotiated = co_await negotiate_inbound(std::move(weak), std::move(conn), std::move(s));
  StreamPtr stream = std::move(negotiated.first);
  StreamHandler handler = std::move(negotiated.second);
  if (!stream) co_return;
  if (!handler) {
    stream->reset();
    co_return;
  }
  co_await handler(std::move(stream));
}

// The stream negotiated to one of our protocols under a reservation of its
// own, and that protocol's handler (null when the handler went meanwhile);
// a null stream when it was reset instead.
awaitable<std::pair<StreamPtr, Host::StreamHandler>> Host::negotiate_inbound(std::weak_ptr<Host> weak,
                                                                            std::shared_ptr<Conn> conn,
                                                                            StreamPtr s) {
  using Accepted = std::pair<StreamPtr, StreamHandler>;
  auto host = weak.lock();
  if (!host || host->closed_) {
    s->reset();
    co_return Accepted();
  }
  auto lease = host->rcmgr_.open_stream(conn->peer, Direction::inbound, kStreamMemory);
  if (!lease) {
    s->reset();
    co_return Accepted();
  }
  auto budget = std::make_shared<LeaseBudget>(std::move(*lease));
  s->set_memory_budget(budget);
  std::shared_ptr<const std::vector<std::string>> protos = host->protocols_;
  auto timeout = host->cfg_.negotiate_timeout;
  host.reset();  // a slow peer must not keep the host alive

  s->set_read_deadline(SteadyClock::now() + timeout);
  auto proto = co_await mss::negotiate(*s, [&protos](std::string_view p) {
    return std::binary_search(protos->begin(), protos->end(), p);
  });
  if (!proto) {
    s->reset();
    co_return Accepted();
  }
  s->set_read_deadline(SteadyClock::time_point::max());

  host = weak.lock();
  if (!host || host->closed_ || !host->rcmgr_.set_protocol(budget->lease, *proto)) {
    s->reset();
    co_return Accepted();
  }
  s->set_protocol(*proto);
  s->set_remote_peer(conn->peer);
  s->set_remote_addr(conn->remote_addr_text);
  StreamPtr stream = std::make_shared<LeasedStream>(std::move(s), std::move(budget));
  auto it = host->handlers_.find(*proto);
  co_return Accepted(std::move(stream), it == host->handlers_.end() ? StreamHandler() : it->second);
}

}  // namespace peerexit::p2p
