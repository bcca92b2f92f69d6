#pragma once
// A scripted DNS server on 127.0.0.1 for the resolver tests: UDP and TCP on
// one port, every query recorded, every reply decided by the test (raw
// bytes, so replies can be wrong on purpose).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/asio.hpp"

namespace peerexit::dns::testing {

using Bytes = std::vector<std::uint8_t>;

struct SeenQuery {
  bool tcp = false;
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::uint16_t counts[4] = {};  // questions, answers, authorities, additionals
  std::string name;              // "example.test." as sent
  std::uint16_t type = 0;
  std::uint16_t cls = 0;
  Bytes raw;
};

// What the server sends back for one query: over UDP each entry is one
// datagram; over TCP the entries are written as they are (use frame()).
// Nothing at all means silence.
struct Action {
  std::vector<Bytes> sends;
  bool close_tcp = false;  // close the TCP connection after sending
};

using Script = std::function<Action(const SeenQuery&)>;

struct Record {
  std::string name;  // absolute
  std::uint16_t type = 0;
  Bytes rdata;
  std::optional<std::uint16_t> length;  // overrides the rdata length field
};

// A reply to `q`, shaped by the fields.
struct ReplyShape {
  std::uint8_t rcode = 0;
  bool authoritative = true;
  bool recursion_available = true;
  bool truncated = false;
  bool response = true;
  int id_delta = 0;          // added to the query's ID
  std::string name;          // question name; empty: the query's
  int extra_questions = 0;   // copies of the question added
  std::vector<Record> answers;
  std::optional<std::uint16_t> answer_count;  // overrides ANCOUNT
  Bytes trailing;            // raw bytes appended after the answers
};

// Our own small reading of a query (without the TCP length prefix),
// independent of the code under test.
std::optional<SeenQuery> parse_query(const Bytes& m, bool tcp);

Bytes make_reply(const SeenQuery& q, const ReplyShape& how);
Bytes frame(const Bytes& msg);  // TCP length prefix
Record a_record(const std::string& name, const std::string& ip);
Record aaaa_record(const std::string& name, const std::string& ip);
Record cname_record(const std::string& name, const std::string& target);

class FakeServer {
 public:
  struct Options {
    bool udp = true;
    bool tcp = true;
    bool v6 = false;  // listen on ::1 instead of 127.0.0.1
  };
  FakeServer(asio::io_context& io, Script script) : FakeServer(io, std::move(script), Options{}) {}
  FakeServer(asio::io_context& io, Script script, Options opts);
  ~FakeServer();

  bool ok() const;               // false when no port could be bound
  std::string address() const;  // "127.0.0.1:<port>" or "[::1]:<port>"
  std::uint16_t port() const;
  const std::vector<SeenQuery>& seen() const;
  // Queries for `name` (any case) of `type` (0: any) over UDP or TCP.
  int count(bool tcp, const std::string& name, std::uint16_t type = 0) const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace peerexit::dns::testing
