#pragma once
// What the lookup tests share: a temporary directory for the system files,
// test knobs (fake clock, fixed source addresses), and a way to run one
// lookup to its end.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dns/base.hpp"
#include "dns/message.hpp"

namespace peerexit::dns::testing {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The configured entry named in error texts; queries never go there.
inline const std::string kEntry = "192.0.2.53:53";
inline const std::string kConf = "nameserver 192.0.2.53\n";

// Global sources for both families: native IPv6 sorts first.
inline std::optional<IP> global_sources(const IP& dst) {
  return parse_ip(dst.v4 ? "198.51.100.2" : "2001:db8::2");
}

inline awaitable<void> run_lookup(std::shared_ptr<Base> b, Context ctx, std::string host,
                                  Result<Addresses>* out, asio::io_context* io) {
  *out = co_await b->Lookup(ctx, host);
  io->stop();
}

class LookupFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dns_lookup_XXXXXX";
    dir_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void write(const std::string& name, const std::string& text) {
    std::ofstream(path(name), std::ios::trunc) << text;
  }

  // Moves a file's modification time, so a rewrite is seen as a change even
  // within the file system's time granularity.
  void touch(const std::string& name, int seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path(name).c_str(), times, 0);
  }

  Knobs knobs(std::chrono::nanoseconds try_timeout = 0ns) {
    Knobs k;
    k.try_timeout = try_timeout;
    k.hostname = "";
    k.source = global_sources;
    k.now = [this] { return clock_; };
    return k;
  }

  std::shared_ptr<Base> make(const std::string& server, std::optional<std::string> conf,
                             Knobs k, const std::string& hosts = "") {
    if (conf) write("resolv.conf", *conf);
    write("hosts", hosts);
    return NewBase(io_.get_executor(), server, 1s,
                   Files{path("resolv.conf"), path("hosts")}, std::move(k));
  }

  Result<Addresses> lookup(std::shared_ptr<Base> b, const std::string& host,
                           Context ctx = Context::background()) {
    Result<Addresses> out;
    asio::co_spawn(io_, run_lookup(b, ctx, host, &out, &io_), asio::detached);
    io_.restart();
    io_.run();
    return out;
  }

  asio::io_context io_;
  std::string dir_;
  SteadyClock::time_point clock_ = SteadyClock::now();
};

// Expected outcome of one lookup: the addresses, or the error text (a
// prefix when `prefix_only`, since transport texts name ephemeral ports).
struct Want {
  Strings addrs;
  std::string error;
  bool prefix_only = false;
  std::string suffix;
};

inline void expect(const Result<Addresses>& r, const Want& w, const std::string& host) {
  if (w.error.empty()) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->addrs, w.addrs);
    EXPECT_EQ(r->name, host);
    return;
  }
  ASSERT_FALSE(r) << "got " << r->addrs.size() << " addresses";
  if (w.prefix_only) {
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(w.error));
    EXPECT_THAT(r.error().text(), ::testing::EndsWith(w.suffix));
  } else {
    EXPECT_EQ(r.error().text(), w.error);
  }
}

}  // namespace peerexit::dns::testing
