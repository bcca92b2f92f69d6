/*
 * Answers identify requests, takes in pushes and deltas, and sends our own request on a new
 * connection. The three factories wrap coroutines as stream handlers for the host's table, while
 * identify_conn is started per connection. Whatever peers tell us ends in the shared PeerStore,
 * and only after a message was read in full.
 */
#include "p2p/host/identify_handlers.hpp"

#include "p2p/host/conn.hpp"
#include "p2p/identify/service.hpp"

namespace peerexit::p2p {
namespace {

awaitable<void> respond(std::weak_ptr<const Host> weak, std::shared_ptr<const identify::Message> self,
                        StreamPtr s) {
  // Copied because self is shared by all answers, while the protocols and observed address differ
  // from one to the next.
  identify::Message m = *self;
  {
    // The strong reference ends with this block, so a peer that reads slowly does not keep the
    // host alive during the write.
    auto host = weak.lock();
    if (!host) {
      s->reset();
      co_return;
    }
    m.protocols = host->Protocols();
  }
  if (auto observed = multiaddr::Multiaddr::parse(s->remote_addr()); observed && !observed->empty()) {
    m.observed_addr = observed->bytes();
  }
  co_await identify::respond(*s, m);
}

awaitable<void> take_push(std::shared_ptr<PeerStore> peers, StreamPtr s) {
  identify::Message update;
  if (!co_await identify::read_messages(*s, update)) {
    s->reset();
    co_return;
  }
  s->close();
  // Filed under the peer the stream belongs to, not under any key the message carries.
  peers->merge(s->remote_peer(), update);
}

awaitable<void> take_delta(std::shared_ptr<PeerStore> peers, StreamPtr s) {
  auto delta = co_await identify::read_delta(*s);
  if (!delta) {
    s->reset();
    co_return;
  }
  s->close();
  peers->apply(s->remote_peer(), *delta);
}

}  // namespace

Host::StreamHandler identify_responder(std::weak_ptr<const Host> host, std::shared_ptr<const identify::Message> self) {
  // A plain lambda that calls a coroutine: the arguments are copied into the coroutine's frame, so
  // it does not depend on the closure living on.
  return [host, self](StreamPtr s) { return respond(host, self, std::move(s)); };
}

Host::StreamHandler identify_push_receiver(std::shared_ptr<PeerStore> peers) {
  return [peers](StreamPtr s) { return take_push(peers, std::move(s)); };
}

Host::StreamHandler identify_delta_receiver(std::shared_ptr<PeerStore> peers) {
  return [peers](StreamPtr s) { return take_delta(peers, std::move(s)); };
}

// Asks the peer of a new connection who it is, within the identify time
// limit; what it answers goes to the peer store.
awaitable<void> Host::identify_conn(std::weak_ptr<Host> weak, std::shared_ptr<Conn> conn) {
  auto host = weak.lock();
  if (!host) co_return;
  // Started before the stream is opened, so opening, negotiating and reading share one time limit.
  auto ctx = Context::with_timeout(host->ex_, host->cfg_.identify_timeout);
  auto peers = host->peers_;
  std::vector<std::string> protos;
  protos.emplace_back(identify::kProtocol);
  auto s = co_await host->open_on(conn, ctx, std::move(protos));
  // Needed until here because open_on uses the host's resource manager; the read below may take
  // long and must not hold it.
  host.reset();
  if (!s) co_return;
  StreamPtr stream = std::move(*s);
  std::weak_ptr<Stream> ws = stream;
  // read_messages takes no context, so resetting the stream is how the time limit reaches it.
  auto reg = ctx.on_done([ws] {
    if (auto st = ws.lock()) st->reset();
  });
  identify::Message msg;
  auto st = co_await identify::read_messages(*stream, msg);
  // A message that was read but came after the limit is dropped as well.
  if (!st || ctx.done()) {
    stream->reset();
    co_return;
  }
  stream->close();
  if (weak.expired()) co_return;
  peers->merge(conn->peer, msg);
}

}  // namespace peerexit::p2p
