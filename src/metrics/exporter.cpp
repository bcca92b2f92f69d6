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
void catchUp(prometheus::Counter& c, std::uint64_t value) {
  const double missing = static_cast<double>(value) - c.Value();
  if (missing > 0) c.Increment(missing);
}

}  // namespace

struct Exporter::Families {
  prometheus::Registry registry;

  prometheus::Gauge& up = prometheus::BuildGauge()
                              .Name("peerexit_up")
                              .Help("1 while the agent runs")
                              .Register(registry)
                              .Add({{"version", build::kBuildId}});
  prometheus::Gauge& authorizedServers = prometheus::BuildGauge()
                                             .Name("peerexit_authorized_servers")
                                             .Help("Server connections authorized and alive")
                                             .Register(registry)
                                             .Add({});
  prometheus::Counter& authorizations = prometheus::BuildCounter()
                                            .Name("peerexit_authorizations_total")
                                            .Help("Successful authorizations by a server")
                                            .Register(registry)
                                            .Add({});
  prometheus::Gauge& tunnelsOpen =
      prometheus::BuildGauge().Name("peerexit_tunnels_open").Help("CONNECT tunnels open").Register(registry).Add({});
  prometheus::Counter& tunnelsTotal = prometheus::BuildCounter()
                                          .Name("peerexit_tunnels_total")
                                          .Help("CONNECT requests served")
                                          .Register(registry)
                                          .Add({});
  prometheus::Gauge& requestsOpen = prometheus::BuildGauge()
                                        .Name("peerexit_requests_open")
                                        .Help("Plain requests being forwarded")
                                        .Register(registry)
                                        .Add({});
  prometheus::Counter& requestsTotal = prometheus::BuildCounter()
                                           .Name("peerexit_requests_total")
                                           .Help("Plain requests served")
                                           .Register(registry)
                                           .Add({});
  prometheus::Family<prometheus::Counter>& bytes = prometheus::BuildCounter()
                                                       .Name("peerexit_relayed_bytes_total")
                                                       .Help("Bytes relayed between servers and targets")
                                                       .Register(registry);
  prometheus::Counter& bytesToTarget = bytes.Add({{"direction", "to_target"}});
  prometheus::Counter& bytesFromTarget = bytes.Add({{"direction", "from_target"}});
  prometheus::Family<prometheus::Counter>& dialFailures = prometheus::BuildCounter()
                                                              .Name("peerexit_dial_failures_total")
                                                              .Help("Targets that could not be reached, by reason")
                                                              .Register(registry);
  prometheus::Counter& dnsLookups = prometheus::BuildCounter()
                                        .Name("peerexit_dns_lookups_total")
                                        .Help("Target names looked up through the configured DNS server")
                                        .Register(registry)
                                        .Add({});
  prometheus::Counter& dnsFailures = prometheus::BuildCounter()
                                         .Name("peerexit_dns_lookup_failures_total")
                                         .Help("Lookups that gave no address")
                                         .Register(registry)
                                         .Add({});
  prometheus::Family<prometheus::Counter>& refusals = prometheus::BuildCounter()
                                                          .Name("peerexit_stream_refusals_total")
                                                          .Help("Streams refused by the resource limits, by scope")
                                                          .Register(registry);

  // The household limits; absent while none is set.
  prometheus::Family<prometheus::Gauge>& rateLimit = prometheus::BuildGauge()
                                                         .Name("peerexit_rate_limit_bytes_per_second")
                                                         .Help("Rate limit of relayed traffic, each way")
                                                         .Register(registry);
  prometheus::Family<prometheus::Gauge>& budget = prometheus::BuildGauge()
                                                      .Name("peerexit_data_budget_bytes")
                                                      .Help("Data budget of the current period")
                                                      .Register(registry);
  prometheus::Family<prometheus::Gauge>& budgetLeft = prometheus::BuildGauge()
                                                          .Name("peerexit_data_budget_left_bytes")
                                                          .Help("What is left of the data budget in this period")
                                                          .Register(registry);

  std::array<prometheus::Counter*, static_cast<std::size_t>(DialFailure::count_)> dialFailure{};
  std::array<prometheus::Counter*, static_cast<std::size_t>(RefusalScope::count_)> refusal{};

  Families() {
    // Every label value exists from the start, so a rate over it never
    // begins with a missing series.
    for (std::size_t i = 0; i < dialFailure.size(); ++i) {
      dialFailure[i] = &dialFailures.Add({{"reason", std::string(dialFailureName(static_cast<DialFailure>(i)))}});
    }
    for (std::size_t i = 0; i < refusal.size(); ++i) {
      refusal[i] = &refusals.Add({{"scope", std::string(refusalScopeName(static_cast<RefusalScope>(i)))}});
    }
    up.Set(1);
  }
};

Exporter::Exporter() : f_(std::make_unique<Families>()) {}
Exporter::~Exporter() = default;

std::string Exporter::render(const Snapshot& s) {
  Families& f = *f_;
  f.authorizedServers.Set(static_cast<double>(s.authorizedServers));
  catchUp(f.authorizations, s.authorizations);
  f.tunnelsOpen.Set(static_cast<double>(s.tunnelsOpen));
  catchUp(f.tunnelsTotal, s.tunnelsTotal);
  f.requestsOpen.Set(static_cast<double>(s.requestsOpen));
  catchUp(f.requestsTotal, s.requestsTotal);
  catchUp(f.bytesToTarget, s.bytesToTarget);
  catchUp(f.bytesFromTarget, s.bytesFromTarget);
  for (std::size_t i = 0; i < f.dialFailure.size(); ++i) catchUp(*f.dialFailure[i], s.dialFailures[i]);
  catchUp(f.dnsLookups, s.dnsLookups);
  catchUp(f.dnsFailures, s.dnsFailures);
  for (std::size_t i = 0; i < f.refusal.size(); ++i) catchUp(*f.refusal[i], s.streamRefusals[i]);
  if (s.rateLimit > 0) f.rateLimit.Add({}).Set(static_cast<double>(s.rateLimit));
  if (s.budgetBytes > 0) {
    f.budget.Add({}).Set(static_cast<double>(s.budgetBytes));
    f.budgetLeft.Add({}).Set(static_cast<double>(s.budgetLeft));
  }
  return prometheus::TextSerializer().Serialize(f.registry.Collect());
}

}  // namespace peerexit::metrics
