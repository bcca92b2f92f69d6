#pragma once
// The counters in the Prometheus text format. One registry of metric
// families, brought up to date from a snapshot at every scrape.
#include <memory>
#include <string>

#include "metrics/stats.hpp"

namespace peerexit::metrics {

class Exporter {
 public:
  Exporter();
  ~Exporter();
  Exporter(const Exporter&) = delete;
  Exporter& operator=(const Exporter&) = delete;

  // The exposition text (format version 0.0.4) for `s`.
  std::string render(const Snapshot& s);

 private:
  struct Families;
  std::unique_ptr<Families> f_;
};

}  // namespace peerexit::metrics
