// The Asio-free pieces: message codec, address texts and order, names,
// and the two system files.
#include <gtest/gtest.h>

#include "dns/address.hpp"
#include "dns/conf.hpp"
#include "dns/message.hpp"
#include "dns/names.hpp"

namespace peerexit::dns {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Checks the DNS pieces that need no network, by giving them literal bytes or text and comparing
// the full result. The parser tests show the order of calls: start reads the header, question is
// called until it says done, then each answer_header is followed by a read of that record's data.
// reply_with builds the replies they parse, and ip turns literals into addresses for the sorting
// test. The configuration and hosts tests pass the file text in directly, so nothing depends on
// the machine they run on.
TEST(DnsQuery, HasRandomIdOnlyRdOneQuestionNoEdns) {
  auto q = build_query(0xBEEF, "Www.Example.test.", kTypeAAAA);
  ASSERT_TRUE(q);
  // The flags 0x0100 set only "recursion desired", and the counts are one question and no other
  // records; an EDNS query would need an additional record. Labels keep their letter case, each
  // after its length byte, and a zero byte ends the name. Type 28 is AAAA, class 1 is IN.
  Bytes want = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,
                3, 'W', 'w', 'w', 7, 'E', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                0, 28, 0, 1};
  EXPECT_EQ(*q, want);
  auto root = build_query(1, ".", kTypeA);
  ASSERT_TRUE(root);
  // The root name has no labels, so it takes just the zero byte between the 12-byte header and the
  // 4 bytes of type and class.
  EXPECT_EQ(root->size(), 12u + 1 + 4);
}

TEST(DnsQuery, RefusesNamesThatCannotBeWritten) {
  // 63 is the longest label: the top two bits of a length byte mark other forms, such as
  // compression pointers.
  const std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(build_query(1, label63 + ".test.", kTypeA));
  // In order: empty, no final dot, an empty label inside, an empty label in front, a label of 64,
  // and an "a" and another "a" with 126 dots between them.
  for (std::string bad : {std::string(""), std::string("no-dot"), std::string("a..b."),
                          std::string(".a."), label64 + ".test.",
                          std::string(128, 'a').replace(1, 126, std::string(126, '.'))}) {
    EXPECT_FALSE(build_query(1, bad, kTypeA)) << bad;
  }
  // 32 labels of 7 letters, each with its dot, make exactly 256 characters. Every label is fine by
  // itself, so only the total length can be the reason for the refusal.
  std::string long_name;
  while (long_name.size() < 256) long_name += "abcdefg.";
  EXPECT_FALSE(build_query(1, long_name, kTypeA));
}

// A reply to "a.test." A with the given answer bytes appended.
Bytes reply_with(std::uint16_t ancount, const Bytes& answers) {
  // The flag bytes 0x85 0x80 say response, authoritative, recursion desired and recursion
  // available. The question name starts at offset 12 and the whole question ends at 23, so the
  // appended answers start at offset 24; the pointers in the tests rely on both offsets.
  Bytes m = {0x12, 0x34, 0x85, 0x80, 0, 1, 0, 0, 0, 0, 0, 0,
             1, 'a', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  // Only the low byte of the count is written, so ancount must stay below 256. It is not checked
  // against the answers, which lets a test claim more records than it appends.
  m[7] = static_cast<std::uint8_t>(ancount);
  for (auto b : answers) m.push_back(b);
  return m;
}

TEST(DnsParser, ReadsHeaderQuestionAndCompressedAnswers) {
  // Two A records; the second names the question through a pointer to 12.
  Bytes ans = {1, 'x', 0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 1,
               0xC0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 0, 0, 2};
  Bytes m = reply_with(2, ans);
  Parser p;
  Header h;
  ASSERT_TRUE(p.start(m, h));
  EXPECT_EQ(h.id, 0x1234);
  EXPECT_TRUE(h.response);
  EXPECT_TRUE(h.authoritative);
  EXPECT_TRUE(h.recursion_desired);
  EXPECT_TRUE(h.recursion_available);
  EXPECT_FALSE(h.truncated);
  Question q;
  ASSERT_EQ(p.question(q), Parser::Next::ok);
  EXPECT_EQ(q.name, "a.test.");
  // With one question in the header the second call reports done, and the parser is then at the
  // answers.
  EXPECT_EQ(p.question(q), Parser::Next::done);
  ResourceHeader rh, again;
  ASSERT_EQ(p.answer_header(rh), Parser::Next::ok);
  EXPECT_EQ(rh.name, "x.a.test.");
  ASSERT_EQ(p.answer_header(again), Parser::Next::ok);  // not consumed: same record
  EXPECT_EQ(again.name, "x.a.test.");
  std::array<std::uint8_t, 4> a{};
  ASSERT_TRUE(p.a_resource(a));
  EXPECT_EQ(a[3], 1);
  ASSERT_EQ(p.answer_header(rh), Parser::Next::ok);
  EXPECT_EQ(rh.name, "a.test.");
  std::array<std::uint8_t, 16> six{};
  // The failed read must leave the record in place, as the a_resource call after it still has to
  // return 10.0.0.2.
  EXPECT_FALSE(p.aaaa_resource(six));  // wrong type
  ASSERT_TRUE(p.a_resource(a));
  EXPECT_EQ(a[3], 2);
  EXPECT_EQ(p.answer_header(rh), Parser::Next::done);
}

TEST(DnsParser, RejectsMalformedAnswers) {
  struct Case {
    const char* what;
    std::uint16_t ancount;
    Bytes ans;
    bool header_ok;  // the record header parses
  };
  // Offset 24 is where the record itself begins, so the first pointer leads to itself. 0xC0 0xFF
  // points to offset 255, far beyond the message, and 0x40 has the top bits 01, which are neither
  // a plain label nor a pointer.
  const Case cases[] = {
      {"pointer loop", 1, {0xC0, 24, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}, false},
      {"pointer past the end", 1, {0xC0, 0xFF, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}, false},
      {"reserved label type", 1, {0x40, 'a', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}, false},
      {"dot inside a label", 1, {3, 'a', '.', 'b', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}, false},
      {"label past the end", 1, {9, 'a'}, false},
      {"header cut short", 1, {0, 0, 1, 0, 1, 0}, false},
      {"count beyond the records", 2, {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4}, true},
      {"data past the end", 1, {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 9, 1, 2, 3, 4}, true},
      {"A of 5 bytes", 1, {0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 5, 1, 2, 3, 4, 5}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes m = reply_with(c.ancount, c.ans);
    Parser p;
    Header h;
    Question q;
    ASSERT_TRUE(p.start(m, h));
    ASSERT_EQ(p.question(q), Parser::Next::ok);
    ASSERT_EQ(p.question(q), Parser::Next::done);
    ResourceHeader rh;
    auto n = p.answer_header(rh);
    if (!c.header_ok) {
      EXPECT_EQ(n, Parser::Next::error);
      continue;
    }
    ASSERT_EQ(n, Parser::Next::ok);
    std::array<std::uint8_t, 4> a{};
    // Bad data is refused here, and the case is done. With the count of 2 the first record is
    // sound and reads well, so the error has to come from the next header. Were the 5-byte A
    // accepted, its count of 1 would give done instead of error and fail the check.
    if (p.a_resource(a)) {
      EXPECT_EQ(p.answer_header(rh), Parser::Next::error);  // the missing second record
    }
  }
}

TEST(DnsParser, ShortOrQuestionlessMessages) {
  Parser p;
  Header h;
  // One byte short of the fixed 12-byte header. Twelve zero bytes are enough for start, and their
  // question count of zero gives done right away.
  Bytes eleven(11, 0);
  EXPECT_FALSE(p.start(eleven, h));
  Bytes no_question(12, 0);
  ASSERT_TRUE(p.start(no_question, h));
  Question q;
  EXPECT_EQ(p.question(q), Parser::Next::done);
  Bytes cut = reply_with(0, {});
  cut.resize(cut.size() - 1);  // class cut short
  // start looks at the header only, so the cut is not noticed until the question is read.
  ASSERT_TRUE(p.start(cut, h));
  EXPECT_EQ(p.question(q), Parser::Next::error);
}

TEST(DnsNames, AsciiCaseInsensitiveComparison) {
  EXPECT_TRUE(equal_ascii_name("WWW.Test.", "www.tEST."));
  EXPECT_FALSE(equal_ascii_name("www.test.", "www.test"));
  // The two bytes differ by 0x20, just as "A" and "a" do, so folding case by that bit alone would
  // take them for equal.
  EXPECT_FALSE(equal_ascii_name("\xC4.test.", "\xE4.test."));  // not ASCII letters
}

TEST(DnsAddress, ParseAndText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: not an address
    const char* zone;
  };
  const Case cases[] = {
      {"192.0.2.1", "192.0.2.1", ""},
      {"0.0.0.0", "0.0.0.0", ""},
      {"192.0.2.01", nullptr, ""},
      {"1.2.3", nullptr, ""},
      {"1.2.3.4.5", nullptr, ""},
      {"256.1.1.1", nullptr, ""},
      {"1.2.3.4%eth0", nullptr, ""},
      {"2001:DB8::1", "2001:db8::1", ""},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", ""},
      {"2001:0db8:0000:0000:0000:0000:0002:0001", "2001:db8::2:1", ""},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", ""},
      {"0:0:0:0:0:0:0:0", "::", ""},
      {"::1", "::1", ""},
      {"1::", "1::", ""},
      {"::ffff:192.0.2.1", "192.0.2.1", ""},
      {"::ffff:c000:201", "192.0.2.1", ""},
      {"::192.0.2.1", "::c000:201", ""},
      {"fe80::1%eth0", "fe80::1", "eth0"},
      {"fe80::1%", nullptr, ""},
      {"fe80::1%%", "fe80::1", "%"},
      {"1:2:3:4:5:6:7:8:9", nullptr, ""},
      {"[::1]", nullptr, ""},
      {"", nullptr, ""},
  };
  // The length of 14 takes in the zero byte and "junk"; from a plain literal the view would end at
  // the zero byte and hold a valid address.
  EXPECT_FALSE(parse_ip(std::string_view("192.0.2.1\0junk", 14)));
  for (const auto& c : cases) {
    std::string zone;
    auto ip = parse_ip(c.in, &zone);
    if (!c.text) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(to_string(*ip), c.text) << c.in;
    EXPECT_EQ(zone, c.zone) << c.in;
  }
}

// For literals known to parse only: the result is dereferenced without a check.
IP ip(const char* s) { return *parse_ip(s); }

TEST(DnsAddress, Rfc6724Order) {
  struct Case {
    const char* what;
    std::vector<const char*> dsts;
    std::vector<const char*> srcs;  // "" for no route
    std::vector<const char*> want;
  };
  // Rule 9 in numbers: 2001:db8:1::1 shares 44 bits with its source 2001:db8:f::9, while the other
  // two share at least 64 with theirs. Those two go first and, being equal, keep their input
  // order. The IPv4 case has a longer match in second place too, yet there the order must not
  // change.
  const Case cases[] = {
      {"native IPv6 before IPv4 with both sources (rule 6)",
       {"192.0.2.1", "2001:db8::1"}, {"198.51.100.2", "2001:db8::2"}, {"2001:db8::1", "192.0.2.1"}},
      {"without an IPv6 route IPv4 goes first (rule 1)",
       {"2001:db8::1", "192.0.2.1"}, {"", "198.51.100.2"}, {"192.0.2.1", "2001:db8::1"}},
      {"no source at all: order kept",
       {"2001:db8::1", "192.0.2.1"}, {"", ""}, {"2001:db8::1", "192.0.2.1"}},
      {"matching scope first (rule 2)",
       {"2001:db8::1", "fe80::1"}, {"fe80::9", "fe80::9"}, {"fe80::1", "2001:db8::1"}},
      {"matching label first (rule 5): 6to4 source prefers 6to4 destination",
       {"2001:db8::1", "2002:c000:201::1"}, {"2002:c000:202::1", "2002:c000:202::1"},
       {"2002:c000:201::1", "2001:db8::1"}},
      {"IPv4 loopback before global IPv4 by scope match (rule 2)",
       {"192.0.2.1", "127.0.0.1"}, {"127.0.0.1", "127.0.0.1"}, {"127.0.0.1", "192.0.2.1"}},
      {"ULA below global IPv6 (rule 6)",
       {"fd00::1", "2001:db8::1"}, {"fd00::2", "2001:db8::2"}, {"2001:db8::1", "fd00::1"}},
      {"longer common prefix among IPv6 (rule 9)",
       {"2001:db8:1::1", "2001:db8:2::1", "2001:db8:3::1"},
       {"2001:db8:f::9", "2001:db8:2::9", "2001:db8:3::9"},
       {"2001:db8:2::1", "2001:db8:3::1", "2001:db8:1::1"}},
      {"rule 9 not applied to IPv4",
       {"192.0.2.1", "198.51.100.1"}, {"203.0.113.1", "198.51.100.2"}, {"192.0.2.1", "198.51.100.1"}},
      {"IPv4-mapped AAAA sorts as IPv4",
       {"::ffff:192.0.2.1", "2001:db8::1"}, {"198.51.100.2", "2001:db8::2"},
       {"2001:db8::1", "192.0.2.1"}},
  };
  for (const auto& c : cases) {
    std::vector<IP> addrs;
    std::vector<std::optional<IP>> srcs;
    for (auto d : c.dsts) addrs.push_back(ip(d));
    // Sources pair with destinations by index, so both lists need the same length and order. An
    // empty string becomes nullopt, for a destination without a route.
    for (auto s : c.srcs) srcs.push_back(*s ? std::optional<IP>(ip(s)) : std::nullopt);
    sort_by_rfc6724(addrs, srcs);
    std::vector<std::string> got;
    for (const auto& a : addrs) got.push_back(to_string(a));
    EXPECT_EQ(got, std::vector<std::string>(c.want.begin(), c.want.end())) << c.what;
  }
}

TEST(DnsNames, DomainNameValidity) {
  const std::string l63(63, 'a'), l64(64, 'a');
  // The loop stops at 254 characters, and the resize cuts off the last dot. This gives the longest
  // name allowed without a final dot; with the dot 254 is still valid, but 254 without one, or 255
  // with one, is not.
  std::string n253;
  while (n253.size() < 253) n253 += "a.";
  n253.resize(253);  // ends in a label "a"
  struct Case {
    std::string name;
    bool valid;
  };
  // Names of only digits and dots are refused, so a mistyped address is not looked up as a name;
  // the hyphen in "1-2.3" is enough to make it valid.
  const Case cases[] = {
      {".", true},
      {"", false},
      {"example.test", true},
      {"example.test.", true},
      {"a_b.test", true},
      {"-a.test", false},
      {"a-.test", false},
      {"a-b.test", true},
      {"a..test", false},
      {".a.test", false},
      {"a:b", false},
      {"[::1]", false},
      {"a b", false},
      {"1.2.3", false},
      {"1.2.3.4.5", false},
      {"123", false},
      {"1-2.3", true},
      {l63 + ".test", true},
      {l64 + ".test", false},
      {n253, true},
      {n253 + "a", false},
      {n253 + ".", true},
      {n253 + "a.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_domain_name(c.name), c.valid) << c.name;
}

TEST(DnsNames, CandidateNames) {
  const std::vector<std::string> s = {"s.test.", "t.test."};
  std::string l250(250, 'a');
  struct Case {
    std::string host;
    int ndots;
    std::vector<std::string> search;
    std::vector<std::string> want;
  };
  // A host with at least ndots dots is tried as given before the search names, otherwise after
  // them; a final dot turns the search off. Names under onion yield no candidate, whether from the
  // host or from a search entry. With 250 letters, ".ab." makes 254 characters and fits, while
  // ".abcd." makes 256 and is left out. Only the total length counts here, not that of the label.
  const Case cases[] = {
      {"www", 1, s, {"www.s.test.", "www.t.test.", "www."}},
      {"www.x", 1, s, {"www.x.", "www.x.s.test.", "www.x.t.test."}},
      {"www.x", 2, s, {"www.x.s.test.", "www.x.t.test.", "www.x."}},
      {"www.x", 0, {}, {"www.x."}},
      {"www", 0, s, {"www.", "www.s.test.", "www.t.test."}},
      {"www.x.", 1, s, {"www.x."}},
      {"hidden.onion", 1, s, {}},
      {"hidden.ONION.", 1, s, {}},
      {"www", 1, {"onion."}, {"www."}},
      {l250, 1, {"ab.", "abcd."}, {l250 + ".ab.", l250 + "."}},
      {".", 1, s, {"."}},
  };
  for (const auto& c : cases) EXPECT_EQ(name_list(c.host, c.ndots, c.search), c.want) << c.host;
}

TEST(DnsResolvConf, Settings) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> servers;
    std::vector<std::string> search;
    int ndots, timeout, attempts;
    bool rotate, single, tcp;
  };
  // Used whenever the text gives no usable nameserver.
  const std::vector<std::string> dflt = {"127.0.0.1:53", "[::1]:53"};
  // What follows the first dot of host.corp.test, with a final dot added.
  const std::vector<std::string> from_host = {"corp.test."};
  // Unusable nameserver lines do not count towards the three. A number without digits reads as 0,
  // which ndots keeps but timeout and attempts raise to 1. Reading a huge number stops at
  // 0xFFFFFF: attempts keeps that value, while ndots is cut to 15. Options on several lines add
  // up, and unknown ones are ignored.
  const Case cases[] = {
      {"empty file: defaults", "", dflt, from_host, 1, 5, 2, false, false, false},
      {"servers: first three usable, zones kept",
       "nameserver 192.0.2.1\nnameserver dns.test\nnameserver fe80::1%eth0\n"
       "nameserver\nnameserver 2001:db8::53\nnameserver 192.0.2.9\n",
       {"192.0.2.1:53", "[fe80::1%eth0]:53", "[2001:db8::53]:53"}, from_host, 1, 5, 2, false, false, false},
      {"comments and blanks", "# nameserver 192.0.2.1\n; search x\n\n  \t\nnameserver 192.0.2.2 # x\n",
       {"192.0.2.2:53"}, from_host, 1, 5, 2, false, false, false},
      {"search then domain: the later wins", "search a.test b.test.\ndomain c.test\n", dflt,
       {"c.test."}, 1, 5, 2, false, false, false},
      {"domain then search", "domain c.test\nsearch a.test\tb.test.\n", dflt,
       {"a.test.", "b.test."}, 1, 5, 2, false, false, false},
      {"search of only the root keeps the default", "search .\n", dflt, from_host, 1, 5, 2,
       false, false, false},
      {"options", "options ndots:3 timeout:2 attempts:4 rotate single-request use-vc edns0\n",
       dflt, from_host, 3, 2, 4, true, true, true},
      {"options spread over lines", "options single-request-reopen\noptions usevc\n", dflt,
       from_host, 1, 5, 2, false, true, true},
      {"tcp", "options tcp\n", dflt, from_host, 1, 5, 2, false, false, true},
      {"limits", "options ndots:99 timeout:0 attempts:0\n", dflt, from_host, 15, 1, 1, false,
       false, false},
      {"unreadable numbers", "options ndots:x timeout:x attempts:x\n", dflt, from_host, 0, 1, 1,
       false, false, false},
      {"leading digits count", "options ndots:2x timeout:3s\n", dflt, from_host, 2, 3, 2, false,
       false, false},
      {"huge numbers", "options attempts:99999999999 ndots:99999999999\n", dflt, from_host, 15,
       5, 0xFFFFFF, false, false, false},
      {"CRLF lines", "nameserver 192.0.2.1\r\noptions ndots:2\r\n", {"192.0.2.1:53"}, from_host,
       2, 5, 2, false, false, false},
      {"words must be exact", "options Rotate use-vcx single-request2\nNameserver 192.0.2.1\n",
       dflt, from_host, 1, 5, 2, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_resolv_conf(c.text, "host.corp.test");
    EXPECT_EQ(r.servers, c.servers);
    EXPECT_EQ(r.search, c.search);
    EXPECT_EQ(r.ndots, c.ndots);
    EXPECT_EQ(r.timeout, std::chrono::seconds(c.timeout));
    EXPECT_EQ(r.attempts, c.attempts);
    EXPECT_EQ(r.rotate, c.rotate);
    EXPECT_EQ(r.single_request, c.single);
    EXPECT_EQ(r.use_tcp, c.tcp);
  }
}

TEST(DnsResolvConf, DefaultSearchFromHostName) {
  // Without a dot, or with nothing after it, the host name gives no domain, and the search list is
  // empty rather than holding the root.
  EXPECT_EQ(parse_resolv_conf("", "host").search, std::vector<std::string>{});
  EXPECT_EQ(parse_resolv_conf("", "host.").search, std::vector<std::string>{});
  EXPECT_EQ(parse_resolv_conf("", "a.b.c").search, std::vector<std::string>{"b.c."});
  auto missing = default_resolv_conf("a.b");
  EXPECT_EQ(missing.servers, (std::vector<std::string>{"127.0.0.1:53", "[::1]:53"}));
  EXPECT_EQ(missing.search, std::vector<std::string>{"b."});
  EXPECT_EQ(missing.attempts, 2);
}

TEST(DnsHosts, FileOrderCaseAndTrailingDot) {
  auto t = parse_hosts(
      "# comment line\n"
      "127.0.0.1 localhost\n"
      "192.0.2.1   Web.Test  alias # trailing comment 192.0.2.7 web.test\n"
      "not-an-ip  web.test\n"
      "2001:DB8:0::1\tweb.test.\n"
      "192.0.2.2 web.test\r\n"
      "fe80::1%eth0 zoned.test\n"
      "::ffff:192.0.2.4%eth0 mapped.test\n"
      "192.0.2.3\n"
      "192.0.2.01 bad.test\n");
  using V = std::vector<std::string>;
  // Addresses from several lines are gathered in file order, not sorted by family. Case and a
  // final dot are ignored on both sides, in the file and in the name asked for.
  EXPECT_EQ(lookup_hosts(t, "web.test"), (V{"192.0.2.1", "2001:db8::1", "192.0.2.2"}));
  EXPECT_EQ(lookup_hosts(t, "WEB.TEST."), (V{"192.0.2.1", "2001:db8::1", "192.0.2.2"}));
  EXPECT_EQ(lookup_hosts(t, "alias"), V{"192.0.2.1"});
  EXPECT_EQ(lookup_hosts(t, "alias."), V{"192.0.2.1"});
  EXPECT_EQ(lookup_hosts(t, "localhost"), V{"127.0.0.1"});
  EXPECT_EQ(lookup_hosts(t, "zoned.test"), V{"fe80::1%eth0"});
  // The mapped address becomes plain IPv4, which has no zone, so "%eth0" is dropped here but kept
  // for fe80::1.
  EXPECT_EQ(lookup_hosts(t, "mapped.test"), V{"192.0.2.4"});
  EXPECT_EQ(lookup_hosts(t, "bad.test"), V{});
  // The first field is never taken as a name, even when it is not an address.
  EXPECT_EQ(lookup_hosts(t, "not-an-ip"), V{});
  EXPECT_EQ(lookup_hosts(t, "192.0.2.7"), V{});
  EXPECT_EQ(lookup_hosts(t, ""), V{});
}

}  // namespace
}  // namespace peerexit::dns
