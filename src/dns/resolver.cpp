/*
 * Resolves a host to sorted address texts, trying the cheapest source first: a literal address,
 * then the hosts file, then DNS. For DNS, lookup_host walks the candidates of name_list, and each
 * A or AAAA query runs through try_one_name, which sends with exchange and judges with
 * check_reply; collect then gathers the addresses. Parallel queries hand their results over
 * through a Lane. The two system files are kept as shared snapshots that are replaced whole, so a
 * lookup keeps the one it started with. Base::Lookup wraps all this, turning exceptions into
 * errors and counting the outcome.
 */
#include "dns/resolver.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <exception>
#include <sstream>

#include "dns/names.hpp"
#include "metrics/stats.hpp"

namespace peerexit::dns {
namespace {

constexpr auto kRecheck = std::chrono::seconds(5);

// When stat fails, `ok` is false and the other fields stay zero.
struct FileStamp {
  bool ok = false;
  timespec mtime{};
  off_t size = 0;
};

FileStamp stamp(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_mtim, st.st_size};
}

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An empty file gives an empty string; nullopt means that it could not be opened.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return std::move(ss).str();
}

std::string machine_hostname() {
  char buf[256] = {};
  // The zeroed buffer and the withheld last byte keep the name terminated even if it was cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Where a try failed: shown as "lookup <name>[ on <server>]: <reason>".
struct Failure {
  std::string name;
  std::string server;
  Error reason;

  // Keeps the code of the reason, so callers can still test for it after the text has grown the
  // lookup prefix.
  Error to_error() const {
    std::string t = "lookup " + name;
    if (!server.empty()) t += " on " + server;
    t += ": " + reason.text();
    return Error(reason.code(), std::move(t));
  }
};

Failure no_such_host(std::string name, std::string server = {}) {
  return {std::move(name), std::move(server), Error(make_error_code(errc::no_such_host))};
}

// A result without a failure must hold a reply, because collect reads it unchecked. That relies on
// the configuration having at least one server entry and one attempt.
struct QueryResult {
  std::optional<Reply> reply;  // set on success
  std::string server;          // the entry the accepted try stood for
  std::optional<Failure> failure;
};

// Moves the parser to the first answer of the asked type, or says why the
// reply cannot be used. `no_such_host` ends the query at once.
std::optional<errc> check_reply(Reply& r, std::uint16_t type) {
  const Header& h = r.header;
  // Comes before any record is read, so a name error counts even when the rest of the reply is
  // malformed.
  if (h.rcode == kRcodeNameError) return errc::no_such_host;
  ResourceHeader rh;
  // Only a peek: the record is not consumed, and the loop below gets the same header again.
  auto first = r.parser.answer_header(rh);
  if (first == Parser::Next::error) return errc::cannot_unmarshal;
  // libresolv also moves on from a referral that answers nothing.
  if (h.rcode == kRcodeSuccess && !h.authoritative && !h.recursion_available &&
      first == Parser::Next::done) {
    return errc::lame_referral;
  }
  // Placed after the peek, so a malformed first record is reported as such even when the server
  // also sent an error code.
  if (h.rcode != kRcodeSuccess) return errc::server_misbehaving;
  for (;;) {
    auto n = r.parser.answer_header(rh);
    // Success without a record of the asked type is final too, for example when AAAA is asked for
    // a name that has only A records.
    if (n == Parser::Next::done) return errc::no_such_host;
    if (n == Parser::Next::error) return errc::cannot_unmarshal;
    // Leaves this record unconsumed, so that collect starts with it. Those before it, such as a
    // CNAME, have been skipped.
    if (rh.type == type) return std::nullopt;
    if (!r.parser.skip_answer()) return errc::cannot_unmarshal;
  }
}

// One candidate name and one type: attempts x server entries tries, all to
// the configured server.
awaitable<QueryResult> try_one_name(Context ctx, Dialer dialer,
                                    std::shared_ptr<const ConfState> state,
                                    std::chrono::nanoseconds try_timeout, std::string name,
                                    std::uint16_t type) {
  // The reference stays valid across the awaits because this coroutine holds its own `state`
  // pointer.
  const ResolvConf& conf = state->conf;
  const std::uint32_t n = static_cast<std::uint32_t>(conf.servers.size());
  // Each query starts one entry further on, A and AAAA queries counting separately. With 3 entries
  // and offset 4 the order is 1, 2, 0. The counter belongs to the snapshot, so a newly read
  // configuration starts at 0.
  const std::uint32_t offset = conf.rotate ? state->rotation.fetch_add(1) : 0;
  QueryResult out;
  for (int attempt = 0; attempt < conf.attempts; ++attempt) {
    for (std::uint32_t j = 0; j < n; ++j) {
      // The entry only labels the try in results and error texts; the connection goes where
      // `dialer` says.
      const std::string& server = conf.servers[(offset + j) % n];
      // A named question: GCC 12 destroys a braced temporary argument of a
      // coroutine call inside co_await twice.
      Question question{name, type, kClassIN};
      auto r = co_await exchange(ctx, dialer, question, try_timeout, conf.use_tcp);
      if (!r) {
        // Each failure replaces the one before, so the last try's reason is reported when none
        // succeeds.
        out.failure = Failure{name, server, r.error()};
        // An ended context fails every further try at once.
        if (ctx.done()) co_return out;
        continue;
      }
      if (auto bad = check_reply(*r, type)) {
        // The server has answered, so no other entry or attempt is tried.
        if (*bad == errc::no_such_host) co_return QueryResult{{}, server, no_such_host(name, server)};
        out.failure = Failure{name, server, Error(make_error_code(*bad))};
        continue;
      }
      co_return QueryResult{std::move(*r), server, std::nullopt};
    }
  }
  co_return out;
}

// The results of a candidate's queries, in the order they finish.
struct Lane {
  // At time_point::max() the timer does not expire in practice; a wait ends when query_task
  // cancels it.
  explicit Lane(asio::any_io_executor ex) : signal(ex, SteadyClock::time_point::max()) {}
  std::deque<QueryResult> done;
  asio::steady_timer signal;  // cancelled as "a result arrived"
};

// Runs detached, so it owns or shares all it needs, and an exception has to become a result:
// lookup_host waits for one result from each task it started.
awaitable<void> query_task(std::shared_ptr<Lane> lane, Context ctx, Dialer dialer,
                           std::shared_ptr<const ConfState> state,
                           std::chrono::nanoseconds try_timeout, std::string name,
                           std::uint16_t type) {
  QueryResult r;
  try {
    r = co_await try_one_name(ctx, dialer, state, try_timeout, name, type);
  } catch (const std::exception& e) {
    // Out of memory, most likely; the lookup waiting on the lane must hear
    // of it rather than wait forever.
    r.failure = Failure{name, "", Error(e.what())};
  }
  // Stored before the cancel, so that the woken waiter finds it. The lane has no lock; its tasks
  // and its waiter must not run at the same time.
  lane->done.push_back(std::move(r));
  lane->signal.cancel();
}

awaitable<QueryResult> next_result(std::shared_ptr<Lane> lane) {
  // The queue is checked before waiting because a cancel with nobody waiting is not remembered.
  // redirect_error keeps the cancelled wait from throwing.
  while (lane->done.empty()) {
    error_code ec;
    co_await lane->signal.async_wait(asio::redirect_error(use_awaitable, ec));
  }
  QueryResult r = std::move(lane->done.front());
  lane->done.pop_front();
  co_return r;
}

// Appends the A and AAAA addresses of an accepted reply, from the first
// record of the asked type on. A record that does not parse ends the
// taking; what was taken stays.
void collect(QueryResult& res, const std::string& host, std::vector<IP>& addrs,
             std::optional<Failure>& kept) {
  Parser& p = res.reply->parser;
  // Replaces any failure kept earlier, but it is reported only if no address is found in the end.
  auto broken = [&] {
    kept = Failure{host, res.server, Error(make_error_code(errc::cannot_marshal))};
  };
  for (;;) {
    ResourceHeader h;
    auto n = p.answer_header(h);
    if (n == Parser::Next::error) broken();
    if (n != Parser::Next::ok) return;
    bool ok = true;
    // Both address types are taken whichever was asked. A record with the wrong data length makes
    // the read fail and ends the loop.
    if (h.type == kTypeA) {
      std::array<std::uint8_t, 4> a{};
      if ((ok = p.a_resource(a))) addrs.push_back(IP::from4(a));
    } else if (h.type == kTypeAAAA) {
      std::array<std::uint8_t, 16> a{};
      if ((ok = p.aaaa_resource(a))) addrs.push_back(IP::from16(a));
    } else if (h.type == kTypeCNAME) {
      // The target is decoded only to check and consume the record; the addresses further on are
      // taken whatever name they carry.
      std::string target;
      ok = p.name_resource(target);
    } else {
      ok = p.skip_answer();
    }
    if (!ok) return broken();
  }
}

}  // namespace

// Not changed once published in `hosts_`, so readers need no lock.
struct Resolver::HostsState {
  HostsTable table;
  FileStamp stamp;
};

Resolver::Resolver(asio::any_io_executor ex, Dialer dialer, Files files, Knobs knobs)
    : ex_(std::move(ex)),
      dialer_(std::move(dialer)),
      files_(std::move(files)),
      knobs_(std::move(knobs)) {
  hostname_ = knobs_.hostname ? *knobs_.hostname : machine_hostname();
}

SteadyClock::time_point Resolver::now() const {
  return knobs_.now ? knobs_.now() : SteadyClock::now();
}

std::shared_ptr<const ConfState> Resolver::read_conf() const {
  auto state = std::make_shared<ConfState>();
  // Stamped before reading: if the file changes in between, the older time is stored and the next
  // check sees a difference. When reading fails the time stays zero, so a file that becomes
  // readable later is noticed as well.
  auto st = stamp(files_.resolv_conf);
  auto text = st.ok ? read_file(files_.resolv_conf) : std::nullopt;
  if (!text) {
    state->conf = default_resolv_conf(hostname_);
    return state;
  }
  state->conf = parse_resolv_conf(*text, hostname_);
  state->mtime = st.mtime;
  return state;
}

std::shared_ptr<const ConfState> Resolver::config() {
  auto cur = conf_.load();
  if (!cur) {
    // The first reading; a concurrent first caller just reads it too.
    auto fresh = read_conf();
    // Null, so the exchange below installs this reading only if no other has been stored yet. A
    // caller that finds the flag taken still returns its own reading.
    std::shared_ptr<const ConfState> expected;
    if (!conf_checking_.test_and_set()) {
      conf_checked_ = now();
      conf_.compare_exchange_strong(expected, fresh);
      conf_checking_.clear();
    }
    return fresh;
  }
  // Whoever finds another task checking uses what is in force.
  if (conf_checking_.test_and_set()) return cur;
  auto t = now();
  if (t - conf_checked_ >= kRecheck) {
    conf_checked_ = t;
    auto st = stamp(files_.resolv_conf);
    // A file that cannot be examined counts as time zero, matching the snapshot made from
    // defaults. A missing file is therefore not read again at each check, while a removed one
    // brings the defaults into force.
    timespec mtime = st.ok ? st.mtime : timespec{};
    if (!same_time(mtime, cur->mtime)) {
      cur = read_conf();
      conf_.store(cur);
    }
  }
  conf_checking_.clear();
  return cur;
}

std::vector<std::string> Resolver::hosts(std::string_view host) {
  auto cur = hosts_.load();
  const auto t = now();
  const bool fresh = t.time_since_epoch().count() < hosts_expire_.load();
  // An empty table never counts as fresh, so the file is examined again on the next call instead
  // of after 5 s. A caller that finds another one checking goes on with the table it has loaded.
  if (!(cur && fresh && !cur->table.by_name.empty()) && !hosts_checking_.test_and_set()) {
    auto st = stamp(files_.hosts);
    // Both stamps must be good, so a file that cannot be examined replaces the old table with an
    // empty one.
    bool unchanged = cur && st.ok && cur->stamp.ok && same_time(st.mtime, cur->stamp.mtime) &&
                     st.size == cur->stamp.size;
    if (!unchanged) {
      auto next = std::make_shared<HostsState>();
      next->stamp = st;
      if (auto text = st.ok ? read_file(files_.hosts) : std::nullopt) {
        next->table = parse_hosts(*text);
      }
      cur = next;
      hosts_.store(cur);
    }
    // Extended even when the file is unchanged, which saves a stat per lookup until then.
    hosts_expire_.store((t + kRecheck).time_since_epoch().count());
    hosts_checking_.clear();
  }
  if (!cur) return {};
  return lookup_hosts(cur->table, host);
}

// Gives one entry per address in the same order, as the sort pairs them by position; an empty
// entry means that no source address was found.
std::vector<std::optional<IP>> Resolver::sources(const std::vector<IP>& addrs) const {
  std::vector<std::optional<IP>> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) {
    if (knobs_.source) {
      out.push_back(knobs_.source(a));
      continue;
    }
    // Connecting a UDP socket picks the route and the source address
    // without sending anything.
    asio::ip::udp::endpoint dst;
    if (a.v4) {
      // An IPv4 address sits in the last four of the 16 bytes.
      dst = {asio::ip::make_address_v4(asio::ip::address_v4::bytes_type{
                 a.bytes[12], a.bytes[13], a.bytes[14], a.bytes[15]}),
             9};
    } else {
      asio::ip::address_v6::bytes_type b;
      std::copy(a.bytes.begin(), a.bytes.end(), b.begin());
      dst = {asio::ip::make_address_v6(b), 9};
    }
    asio::ip::udp::socket s(ex_);
    error_code ec;
    s.open(dst.protocol(), ec);
    if (!ec) s.connect(dst, ec);
    auto local = ec ? asio::ip::udp::endpoint() : s.local_endpoint(ec);
    if (ec) {
      out.emplace_back();
      continue;
    }
    if (local.address().is_v4()) {
      out.push_back(IP::from4(local.address().to_v4().to_bytes()));
    } else {
      auto b = local.address().to_v6().to_bytes();
      std::array<std::uint8_t, 16> arr;
      std::copy(b.begin(), b.end(), arr.begin());
      out.push_back(IP::from16(arr));
    }
  }
  return out;
}

awaitable<Result<std::vector<std::string>>> Resolver::lookup_host(Context ctx, std::string host) {
  using Strings = std::vector<std::string>;
  if (host.empty()) co_return fail(no_such_host(host).to_error());
  if (parse_ip(host)) co_return Strings{host};
  // Comes before the spelling check, so the hosts file can list names that is_domain_name would
  // refuse.
  if (auto listed = hosts(host); !listed.empty()) co_return listed;
  if (!is_domain_name(host)) co_return fail(no_such_host(host).to_error());

  // Held to the end, so a configuration replaced during the lookup does not affect it.
  auto state = config();
  const ResolvConf& conf = state->conf;
  const auto try_timeout = knobs_.try_timeout.count() > 0
                               ? knobs_.try_timeout
                               : std::chrono::nanoseconds(conf.timeout);
  auto ex = co_await asio::this_coro::executor;
  std::vector<IP> addrs;
  std::optional<Failure> kept;
  const std::uint16_t types[] = {kTypeA, kTypeAAAA};
  for (const auto& fqdn : name_list(host, conf.ndots, conf.search)) {
    // A fresh lane per candidate. The tasks share ownership of it, so it outlives a lookup that is
    // dropped while they still run.
    auto lane = std::make_shared<Lane>(ex);
    if (!conf.single_request) {
      for (auto type : types) {
        asio::co_spawn(ex, query_task(lane, ctx, dialer_, state, try_timeout, fqdn, type),
                       asio::detached);
      }
    }
    // Takes exactly one result per type. In parallel mode `type` only counts the turns, as results
    // come in the order they finish.
    for (auto type : types) {
      QueryResult res;
      if (conf.single_request) {
        res = co_await try_one_name(ctx, dialer_, state, try_timeout, fqdn, type);
      } else {
        res = co_await next_result(lane);
      }
      if (res.failure) {
        // The error for the name as given beats those for search variants.
        if (!kept || fqdn == host + ".") kept = std::move(res.failure);
        continue;
      }
      collect(res, host, addrs, kept);
    }
    // Reached after both types have reported, so one family's addresses do not hide the other's.
    // The first candidate that gives any address wins.
    if (!addrs.empty() || ctx.done()) break;
  }
  if (addrs.empty()) {
    if (kept) {
      // Shows the name the caller asked for in place of the search variant that failed.
      kept->name = host;
      co_return fail(kept->to_error());
    }
    // No candidate was tried, as for a .onion name; lookup turns the empty list into
    // errc::not_found.
    co_return Strings{};
  }
  // A single address needs no order, which saves opening a socket for it.
  if (addrs.size() > 1) sort_by_rfc6724(addrs, sources(addrs));
  Strings out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(to_string(a));
  co_return out;
}

namespace {

// Takes the context and the resolver by value so a lookup that is started
// later (co_spawn) does not depend on the caller's objects.
awaitable<Result<Addresses>> lookup(std::shared_ptr<Resolver> resolver, Context ctx,
                                    std::string host) {
  Result<std::vector<std::string>> r;
  try {
    r = co_await resolver->lookup_host(ctx, host);
  } catch (const std::exception& e) {
    r = fail("lookup " + host + ": " + e.what());
  }
  // Counts once per lookup, after exceptions have become errors; an empty list counts like a
  // failure.
  metrics::stats().dns_lookup(!r || r->empty());
  if (!r) co_return fail(r.error());
  if (r->empty()) co_return fail(make_error_code(errc::not_found));
  co_return Addresses{std::move(*r), std::move(host)};
}

}  // namespace

// Not a coroutine itself: the context behind the reference and the resolver pointer are copied
// into lookup's parameters before this returns.
awaitable<Result<Addresses>> Base::Lookup(const Context& ctx, std::string host) {
  return lookup(r_, ctx, std::move(host));
}

std::shared_ptr<Base> NewBase(asio::any_io_executor ex, std::string server_address,
                              std::chrono::nanoseconds connect_timeout, Files files) {
  return NewBase(std::move(ex), std::move(server_address), connect_timeout, std::move(files),
                 Knobs{});
}

std::shared_ptr<Base> NewBase(asio::any_io_executor ex, std::string server_address,
                              std::chrono::nanoseconds connect_timeout, Files files, Knobs knobs) {
  auto r = std::make_shared<Resolver>(ex, Dialer{std::move(server_address), connect_timeout},
                                      std::move(files), std::move(knobs));
  return std::make_shared<Base>(std::move(r));
}

}  // namespace peerexit::dns
