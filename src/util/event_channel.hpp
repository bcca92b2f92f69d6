#pragma once
// An unbounded queue of events with one receiver. send() never waits;
// receive() returns the next event, or nullopt once the channel is closed
// (events still queued then are dropped). A waiting receiver is a stored
// completion handed its event by send() or close() on its own executor, so
// nothing polls and no timer stands in for the event.
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "util/asio.hpp"

namespace peerexit {

namespace detail {

class ChannelBase {
 public:
  virtual void drop_receiver() = 0;

 protected:
  ~ChannelBase() = default;
};

// The channels whose receivers wait, per execution context. When the
// context shuts down, those receivers are dropped like the context's own
// pending operations; a receiver that owns its channel would otherwise
// never be freed.
class WaitingChannels final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit WaitingChannels(asio::execution_context& ctx) : service(ctx) {}

  void add(ChannelBase* ch) {
    std::lock_guard lock(mu_);
    channels_.insert(ch);
  }
  void remove(ChannelBase* ch) {
    std::lock_guard lock(mu_);
    channels_.erase(ch);
  }

 private:
  void shutdown() override {
    std::set<ChannelBase*> waiting;
    {
      std::lock_guard lock(mu_);
      waiting.swap(channels_);
    }
    for (auto* ch : waiting) ch->drop_receiver();
  }

  std::mutex mu_;
  std::set<ChannelBase*> channels_;
};

}  // namespace detail

template <class T>
class EventChannel final : private detail::ChannelBase {
 public:
  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;
  ~EventChannel() { close(); }

  // One receiver at a time. The receiver does not touch the channel once
  // resumed, so the channel may go while it waits (it then gets nullopt).
  awaitable<std::optional<T>> receive() {
    if (closed_ || !queue_.empty()) co_return take();
    co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::optional<T>)>(
        [this](auto handler) { wait(std::move(handler)); }, use_awaitable);
  }

  void send(T event) {
    if (closed_) return;
    queue_.push_back(std::move(event));
    wake();
  }

  void close() {
    closed_ = true;
    queue_.clear();
    wake();
  }

  bool closed() const { return closed_; }

 private:
  struct Receiver {
    virtual ~Receiver() = default;
    virtual void complete(std::optional<T> event) = 0;
  };

  template <class Handler>
  struct HandlerReceiver final : Receiver {
    explicit HandlerReceiver(Handler h) : handler(std::move(h)) {}
    void complete(std::optional<T> event) override {
      auto ex = asio::get_associated_executor(handler);
      // Posted, not called: the receiver must not run inside send().
      asio::post(ex, [h = std::move(handler), e = std::move(event)]() mutable { h(std::move(e)); });
    }
    Handler handler;
  };

  template <class Handler>
  void wait(Handler handler) {
    auto ex = asio::get_associated_executor(handler);
    registry_ = &asio::use_service<detail::WaitingChannels>(asio::query(ex, asio::execution::context));
    registry_->add(this);
    receiver_ = std::make_unique<HandlerReceiver<Handler>>(std::move(handler));
  }

  std::optional<T> take() {
    if (closed_ || queue_.empty()) return std::nullopt;
    T event = std::move(queue_.front());
    queue_.pop_front();
    return event;
  }

  void wake() {
    if (!receiver_) return;
    registry_->remove(this);
    registry_ = nullptr;
    auto r = std::move(receiver_);
    r->complete(take());
  }

  // At the context's shutdown, which has already forgotten this channel.
  void drop_receiver() override {
    registry_ = nullptr;
    receiver_.reset();
  }

  std::deque<T> queue_;
  std::unique_ptr<Receiver> receiver_;
  detail::WaitingChannels* registry_ = nullptr;
  bool closed_ = false;
};

}  // namespace peerexit
