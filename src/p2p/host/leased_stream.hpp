#pragma once
// Streams under the resource manager: each holds a reservation (a stream
// lease with its memory) from before negotiation until it is dropped.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "p2p/crypto/peer_id.hpp"
#include "p2p/memory_budget.hpp"
#include "p2p/muxed_conn.hpp"
#include "p2p/rcmgr/resource_manager.hpp"
#include "p2p/stream.hpp"
#include "p2p/yamux/frame.hpp"
#include "util/asio.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::p2p {

// What a peer may make a new stream buffer before any window update (a QUIC
// connection's window bounds all its streams).
inline constexpr std::int64_t kStreamMemory = yamux::kInitialWindow;
// What a connection holds whatever its streams do: the muxer's read chunk
// and its queue of frames for the peer.
inline constexpr std::int64_t kConnMemory = (64 + 256) * 1024;

// A stream's reservation, asked whenever the stream wants a larger window.
class LeaseBudget final : public MemoryBudget {
 public:
  explicit LeaseBudget(ResourceManager::StreamLease l) : lease(std::move(l)) {}
  bool grow(std::size_t bytes) override;
  bool take(std::size_t bytes) override;
  void give_back(std::size_t bytes) override;
  ResourceManager::StreamLease lease;
};

// A negotiated stream that holds its resource reservation until dropped.
class LeasedStream final : public Stream {
 public:
  LeasedStream(StreamPtr inner, std::shared_ptr<LeaseBudget> budget);
  awaitable<std::size_t> read_some(asio::mutable_buffer buf, error_code& ec) override {
    return inner_->read_some(buf, ec);
  }
  awaitable<void> write_all(asio::const_buffer buf, error_code& ec) override {
    return inner_->write_all(buf, ec);
  }
  std::size_t readable() const override { return inner_->readable(); }
  void close() override { inner_->close(); }
  void close_write() override { inner_->close_write(); }
  void reset() override { inner_->reset(); }
  void set_reset_handler(std::function<void()> h) override { inner_->set_reset_handler(std::move(h)); }
  std::shared_ptr<MemoryBudget> memory_budget() const override { return budget_; }
  void set_read_deadline(SteadyClock::time_point when) override { inner_->set_read_deadline(when); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  StreamPtr inner_;
  std::shared_ptr<LeaseBudget> budget_;
};

// Opens a stream to `peer` on `mux` and negotiates the first of `protocols`
// the peer supports, under a reservation counted for that protocol. ctx
// bounds the negotiation (the stream is reset when it ends). `rcmgr` must
// outlive the call.
awaitable<Result<StreamPtr>> open_leased_stream(ResourceManager& rcmgr, MuxedConnPtr mux, PeerId peer,
                                                const Context& ctx, std::vector<std::string> protocols);

}  // namespace peerexit::p2p
