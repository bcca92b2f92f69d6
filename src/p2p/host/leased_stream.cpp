/*
 * Ties each stream to a resource reservation and opens outbound streams under one.
 * open_leased_stream reserves first, then opens, negotiates and charges the stream to the chosen
 * protocol; LeaseBudget passes later window changes on to the same lease.
 */
#include "p2p/host/leased_stream.hpp"

#include "p2p/mss/negotiate.hpp"

namespace peerexit::p2p {

bool LeaseBudget::grow(std::size_t bytes) {
  return static_cast<bool>(lease.reserve_memory(static_cast<std::int64_t>(bytes), kGrowthPriority));
}

// Differs from grow only in the priority it asks with; both report a refusal as false.
bool LeaseBudget::take(std::size_t bytes) {
  return static_cast<bool>(lease.reserve_memory(static_cast<std::int64_t>(bytes), kAlwaysPriority));
}

void LeaseBudget::give_back(std::size_t bytes) { lease.release_memory(static_cast<std::int64_t>(bytes)); }

LeasedStream::LeasedStream(StreamPtr inner, std::shared_ptr<LeaseBudget> budget)
    : inner_(std::move(inner)), budget_(std::move(budget)) {
  // Copied once, so the inner stream's protocol, peer and address must be set before it is
  // wrapped.
  set_protocol(inner_->protocol());
  set_remote_peer(inner_->remote_peer());
  set_remote_addr(inner_->remote_addr());
}

awaitable<Result<StreamPtr>> open_leased_stream(ResourceManager& rcmgr, MuxedConnPtr mux, PeerId peer,
                                                const Context& ctx, std::vector<std::string> protocols) {
  if (protocols.empty()) co_return fail("no protocols to negotiate");
  // Reserving before opening means a refusal never reaches the peer.
  auto lease = rcmgr.open_stream(peer, Direction::outbound, kStreamMemory);
  if (!lease) co_return fail(lease.error());
  auto budget = std::make_shared<LeaseBudget>(std::move(*lease));
  auto opened = co_await mux->open_stream();
  if (!opened) co_return fail(opened.error());
  StreamPtr s = std::move(*opened);
  s->set_memory_budget(budget);
  std::weak_ptr<Stream> weak = s;
  auto reg = ctx.on_done([weak] {
    if (auto st = weak.lock()) st->reset();
  });
  auto proto = co_await mss::select_one_of(*s, protocols);
  // Tested before proto: when the context ends, the reset makes negotiation fail too, and the
  // caller should see the context's error rather than that one.
  if (ctx.done()) {
    s->reset();
    co_return fail(Error(ctx.err()));
  }
  if (!proto) {
    s->reset();
    co_return fail(proto.error());
  }
  if (auto st = rcmgr.set_protocol(budget->lease, *proto); !st) {
    s->reset();
    co_return fail(st.error());
  }
  s->set_protocol(*proto);
  co_return std::make_shared<LeasedStream>(std::move(s), std::move(budget));
}

}  // namespace peerexit::p2p
