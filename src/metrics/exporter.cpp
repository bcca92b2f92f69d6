/*
 * Renders a snapshot of the agent's numbers as Prometheus text. The metrics live in a registry of
 * the exporter's own and keep their values from one render to the next. The snapshot carries
 * running totals, not increments, so render sets gauges outright and raises counters by the
 * difference, then serializes the registry. Calls to render on one exporter must not overlap: the
 * difference is read and added in two steps, and two calls at once could add it twice.
 */
#include "metrics/exporter.hpp"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <array>

#include "build_info.hpp"

namespace peerexit::metrics {
namespace {

// Counters only go up: bring one to `value` by adding what is missing.
void catch_up(prometheus::Counter& c, std::uint64_t value) {
  // With the counter at 40 and a value of 55 this adds 15; the same value again adds 0. A value
  // below the counter leaves it as it is. Both sides are doubles, exact for whole numbers up to
  // 2^53.
  const double missing = static_cast<double>(value) - c.Value();
  if (missing > 0) c.Increment(missing);
}

}  // namespace

// The registry and the series registered in it. Members are initialized in the order declared, so
// registry has to stay first: the initializers below register with it. The references and pointers
// here refer to objects that the registry owns, and so are good only as long as it lives.
struct Exporter::Families {
  prometheus::Registry registry;

  // The build is carried as a label, since a sample's value can only be a number.
  prometheus::Gauge& up = prometheus::BuildGauge()
                              .Name("peerexit_up")
                              .Help("1 while the agent runs")
                              .Register(registry)
                              .Add({{"version", build::kBuildId}});
  // Add({}) creates the one series without labels right away, so it reads 0 before the first
  // snapshot arrives.
  prometheus::Gauge& authorized_servers = prometheus::BuildGauge()
                                             .Name("peerexit_authorized_servers")
                                             .Help("Server connections authorized and alive")
                                             .Register(registry)
                                             .Add({});
  prometheus::Counter& authorizations = prometheus::BuildCounter()
                                            .Name("peerexit_authorizations_total")
                                            .Help("Successful authorizations by a server")
                                            .Register(registry)
                                            .Add({});
  // A gauge, as the number falls again when tunnels close; the total below is a counter, which
  // suits rates over time.
  prometheus::Gauge& tunnels_open =
      prometheus::BuildGauge().Name("peerexit_tunnels_open").Help("CONNECT tunnels open").Register(registry).Add({});
  prometheus::Counter& tunnels_total = prometheus::BuildCounter()
                                          .Name("peerexit_tunnels_total")
                                          .Help("CONNECT requests served")
                                          .Register(registry)
                                          .Add({});
  prometheus::Gauge& requests_open = prometheus::BuildGauge()
                                        .Name("peerexit_requests_open")
                                        .Help("Plain requests being forwarded")
                                        .Register(registry)
                                        .Add({});
  prometheus::Counter& requests_total = prometheus::BuildCounter()
                                           .Name("peerexit_requests_total")
                                           .Help("Plain requests served")
                                           .Register(registry)
                                           .Add({});
  // The family is kept by name because two series hang on it. It must be declared before them, as
  // both are made from it.
  prometheus::Family<prometheus::Counter>& bytes = prometheus::BuildCounter()
                                                       .Name("peerexit_relayed_bytes_total")
                                                       .Help("Bytes relayed between servers and targets")
                                                       .Register(registry);
  prometheus::Counter& bytes_to_target = bytes.Add({{"direction", "to_target"}});
  prometheus::Counter& bytes_from_target = bytes.Add({{"direction", "from_target"}});
  // Only the family is made here; the constructor body adds one series per reason.
  prometheus::Family<prometheus::Counter>& dial_failures = prometheus::BuildCounter()
                                                              .Name("peerexit_dial_failures_total")
                                                              .Help("Targets that could not be reached, by reason")
                                                              .Register(registry);
  prometheus::Counter& dns_lookups = prometheus::BuildCounter()
                                        .Name("peerexit_dns_lookups_total")
                                        .Help("Target names looked up through the configured DNS server")
                                        .Register(registry)
                                        .Add({});
  prometheus::Counter& dns_failures = prometheus::BuildCounter()
                                         .Name("peerexit_dns_lookup_failures_total")
                                         .Help("Lookups that gave no address")
                                         .Register(registry)
                                         .Add({});
  prometheus::Family<prometheus::Counter>& refusals = prometheus::BuildCounter()
                                                          .Name("peerexit_stream_refusals_total")
                                                          .Help("Streams refused by the resource limits, by scope")
                                                          .Register(registry);

  // The household limits; absent while none is set.
  prometheus::Family<prometheus::Gauge>& rate_limit = prometheus::BuildGauge()
                                                         .Name("peerexit_rate_limit_bytes_per_second")
                                                         .Help("Rate limit of relayed traffic, each way")
                                                         .Register(registry);
  // No series is added at this point. render does so once a snapshot brings a budget.
  prometheus::Family<prometheus::Gauge>& budget = prometheus::BuildGauge()
                                                      .Name("peerexit_data_budget_bytes")
                                                      .Help("Data budget of the current period")
                                                      .Register(registry);
  prometheus::Family<prometheus::Gauge>& budget_left = prometheus::BuildGauge()
                                                          .Name("peerexit_data_budget_left_bytes")
                                                          .Help("What is left of the data budget in this period")
                                                          .Register(registry);

  // Indexed by the enum's value and sized by count_, so count_ has to stay last and the values
  // have to run from 0 without gaps. The pointers are null until the constructor body fills them.
  std::array<prometheus::Counter*, static_cast<std::size_t>(DialFailure::count_)> dial_failure{};
  std::array<prometheus::Counter*, static_cast<std::size_t>(RefusalScope::count_)> refusal{};

  Families() {
    // Every label value exists from the start, so a rate over it never
    // begins with a missing series.
    for (std::size_t i = 0; i < dial_failure.size(); ++i) {
      // Add returns the existing series when the labels are the same, so names must differ: two
      // reasons sharing one would share a counter, and totals of 5 and 3 would show as 5.
      dial_failure[i] = &dial_failures.Add({{"reason", std::string(dial_failure_name(static_cast<DialFailure>(i)))}});
    }
    for (std::size_t i = 0; i < refusal.size(); ++i) {
      refusal[i] = &refusals.Add({{"scope", std::string(refusal_scope_name(static_cast<RefusalScope>(i)))}});
    }
    // Set once; render leaves it alone.
    up.Set(1);
  }
};

Exporter::Exporter() : f_(std::make_unique<Families>()) {}
// Defined here, where Families is complete, because deleting it through the pointer needs the full
// type.
Exporter::~Exporter() = default;

std::string Exporter::render(const Snapshot& s) {
  Families& f = *f_;
  // A gauge takes the new number whether it is higher or lower than the last one.
  f.authorized_servers.Set(static_cast<double>(s.authorized_servers));
  catch_up(f.authorizations, s.authorizations);
  f.tunnels_open.Set(static_cast<double>(s.tunnels_open));
  catch_up(f.tunnels_total, s.tunnels_total);
  f.requests_open.Set(static_cast<double>(s.requests_open));
  catch_up(f.requests_total, s.requests_total);
  catch_up(f.bytes_to_target, s.bytes_to_target);
  catch_up(f.bytes_from_target, s.bytes_from_target);
  // The snapshot's array is read by the same index, so it needs the enum's order and at least as
  // many elements. The same goes for the refusals below.
  for (std::size_t i = 0; i < f.dial_failure.size(); ++i) catch_up(*f.dial_failure[i], s.dial_failures[i]);
  catch_up(f.dns_lookups, s.dns_lookups);
  catch_up(f.dns_failures, s.dns_failures);
  for (std::size_t i = 0; i < f.refusal.size(); ++i) catch_up(*f.refusal[i], s.stream_refusals[i]);
  // A limit of 0 means none is set, and showing it as a number would read as no traffic allowed.
  // Later calls of Add({}) find the series made by the first.
  if (s.rate_limit > 0) f.rate_limit.Add({}).Set(static_cast<double>(s.rate_limit));
  // The test is on the budget and not on what is left, because 0 left is a real reading: the
  // budget is used up. Near 1e18 bytes doubles lie 128 apart, so the figures shown there can be
  // off by up to 64 bytes.
  if (s.budget_bytes > 0) {
    f.budget.Add({}).Set(static_cast<double>(s.budget_bytes));
    f.budget_left.Add({}).Set(static_cast<double>(s.budget_left));
  }
  // Collect reads the values as they stand, so it has to come after the updates above.
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace peerexit::metrics
