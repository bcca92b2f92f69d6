/*
 * Fans connectedness events out to subscriptions held by weak pointer, so dropping the shared
 * pointer unsubscribes; add() prunes expired entries, while emit() and close_all() merely skip
 * them.
 */
#include "p2p/host/subscription.hpp"

namespace peerexit::p2p {

std::shared_ptr<Subscription> Subscribers::add() {
  auto s = std::make_shared<Subscription>();
  std::erase_if(subs_, [](const std::weak_ptr<Subscription>& w) { return w.expired(); });
  subs_.push_back(s);
  return s;
}

void Subscribers::emit(const ConnectednessEvent& e) {
  for (auto& w : subs_) {
    if (auto s = w.lock()) s->push(e);
  }
}

void Subscribers::close_all() {
  for (auto& w : subs_) {
    if (auto s = w.lock()) s->close();
  }
  subs_.clear();
}

}  // namespace peerexit::p2p
