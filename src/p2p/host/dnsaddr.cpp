/*
 * Expands a dnsaddr name into the dialable addresses published in its TXT records. Names wait in a
 * queue, and each lookup runs on a thread pool because it may block, with the coroutine resuming
 * on its own executor. Records that are themselves dnsaddr names go back into the queue one level
 * deeper, while other addresses become results. Records that name a different peer are dropped
 * along the way.
 */
#include "p2p/host/dnsaddr.hpp"

#include <arpa/nameser.h>
#include <netinet/in.h>
#include <resolv.h>

#include <deque>

#include "util/errors.hpp"

namespace peerexit::p2p {
namespace {

// Names at depths 0 to 3 are looked up and a name at depth 4 is dropped, which ends records that
// point at each other in a loop.
constexpr int kMaxDepth = 4;
constexpr std::string_view kPrefix = "dnsaddr=";

using Txt = Result<std::vector<std::string>>;

// Runs `lookup(name)` on the pool and resumes the caller on its own executor.
awaitable<Txt> lookup_off_thread(asio::thread_pool& pool, TxtLookup lookup, std::string name) {
  auto initiate = [&pool, lookup = std::move(lookup), name = std::move(name)](auto handler) mutable {
    asio::post(pool, [lookup = std::move(lookup), name = std::move(name), handler = std::move(handler)]() mutable {
      Txt r = lookup(name);
      auto ex = asio::get_associated_executor(handler);
      // The handler resumes the coroutine, so it is posted back to its executor instead of being
      // called on the pool thread.
      asio::post(ex, [handler = std::move(handler), r = std::move(r)]() mutable { handler(std::move(r)); });
    });
  };
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(Txt)>(std::move(initiate), use_awaitable);
}

}  // namespace

Result<std::vector<std::string>> system_txt_lookup(const std::string& name) {
  // A resolver state of its own keeps concurrent lookups from sharing the global one.
  struct __res_state st {};
  if (res_ninit(&st) != 0) return fail("dnsaddr: resolver not available");
  std::vector<unsigned char> buf(16 * 1024);
  int n = res_nquery(&st, name.c_str(), ns_c_in, ns_t_txt, buf.data(), static_cast<int>(buf.size()));
  res_nclose(&st);
  if (n < 0) return fail("dnsaddr: no TXT records for " + name);
  ns_msg msg;
  // The reported answer length can exceed the buffer when the answer was cut short, hence the
  // clamp.
  if (ns_initparse(buf.data(), std::min(n, static_cast<int>(buf.size())), &msg) != 0) {
    return fail("dnsaddr: malformed answer for " + name);
  }
  std::vector<std::string> out;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (ns_parserr(&msg, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != ns_t_txt) continue;
    const unsigned char* p = ns_rr_rdata(rr);
    const unsigned char* end = p + ns_rr_rdlen(rr);
    std::string text;
    // TXT data is a run of strings, each after a length byte, joined here without a separator: 03
    // abc 02 de becomes abcde. A length past the end stops the loop and keeps the text so far.
    while (p < end) {
      std::size_t len = *p++;
      if (len > static_cast<std::size_t>(end - p)) break;
      text.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
    out.push_back(std::move(text));
  }
  return out;
}

awaitable<Result<std::vector<multiaddr::Multiaddr>>> resolve_dnsaddr(const Context& ctx, asio::thread_pool& pool,
                                                                     TxtLookup lookup, multiaddr::Multiaddr addr,
                                                                     PeerId peer) {
  std::vector<multiaddr::Multiaddr> out;
  std::deque<std::pair<multiaddr::Multiaddr, int>> todo;
  todo.emplace_back(std::move(addr), 0);
  while (!todo.empty()) {
    // Named locals, not structured bindings: g++ 12 mishandles those in
    // coroutines.
    multiaddr::Multiaddr next = std::move(todo.front().first);
    int depth = todo.front().second;
    todo.pop_front();
    const auto& comps = next.components();
    if (comps.empty() || comps[0].code != multiaddr::DNSADDR) {
      out.push_back(std::move(next));
      continue;
    }
    if (depth >= kMaxDepth) continue;
    std::string name(comps[0].value.begin(), comps[0].value.end());
    std::string query = "_dnsaddr." + name;
    auto records = co_await lookup_off_thread(pool, lookup, std::move(query));
    // Checked before the records, so a cancelled call reports the context's error and not a
    // missing address.
    if (ctx.done()) co_return fail(Error(ctx.err()));
    if (!records) continue;  // other names may still answer
    for (const auto& r : *records) {
      if (r.rfind(kPrefix, 0) != 0) continue;
      auto m = multiaddr::Multiaddr::parse(std::string_view(r).substr(kPrefix.size()));
      if (!m) continue;
      // A record without a /p2p/ part is kept; a matching part is cut off, so results found
      // through records carry no peer ID at the end.
      if (auto split = m->split_p2p()) {
        auto id = PeerId::from_bytes(split->second);
        if (!id || *id != peer) continue;
        m = std::move(split->first);
      }
      todo.emplace_back(std::move(*m), depth + 1);
    }
  }
  if (out.empty()) co_return fail("dnsaddr: no addresses for " + peer.to_string());
  co_return out;
}

}  // namespace peerexit::p2p
