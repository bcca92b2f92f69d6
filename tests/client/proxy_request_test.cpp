// Reading request heads and writing them towards the target, as tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/http_request.hpp"
#include "client/http_transport.hpp"
#include "client/idna.hpp"

namespace peerexit::client {
namespace {

using ::testing::HasSubstr;

// Folds the parser's three outcomes into one Result: an error passes through, a count of 0 means
// the head has not ended yet and becomes "incomplete", and a positive count gives the request.
Result<Request> parse(std::string_view head) {
  RequestHeadParser p;
  auto n = p.put(head);
  if (!n) return fail(n.error());
  if (*n == 0) return fail("incomplete");
  return p.request();
}

// Flattens a header for comparison, one "name=value;" per value: "A: 1" and "a: 2" give
// "A=1;A=2;". A name declared without values prints nothing.
std::string fields(const Header& h) {
  std::string out;
  for (const auto& [k, vv] : h.fields())
    for (const auto& v : vv) out += k + "=" + v + ";";
  return out;
}

TEST(RequestHead, Reading) {
  // `url_host` comes from the request target and `host` is the effective one. A `length` of -1
  // means unknown, as with chunked bodies, and 0 means no body.
  struct Case {
    std::string head;
    std::string method, scheme, url_host, path, query, host;
    int minor;
    std::string fields;
    std::int64_t length;
    bool chunked, close;
  };
  const Case cases[] = {
      {"GET http://Example.com:8080/a/b?x=1&y HTTP/1.1\r\nHost: ignored\r\nx-custom-thing: v\r\n\r\n", "GET", "http",
       "Example.com:8080", "/a/b", "x=1&y", "Example.com:8080", 1, "X-Custom-Thing=v;", 0, false, false},
      {"GET /p HTTP/1.1\r\nHost: h.test\r\n\r\n", "GET", "", "", "/p", "", "h.test", 1, "", 0, false, false},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT", "", "example.com:443", "", "", "example.com:443", 1, "", 0,
       false, false},
      {"connect http://a.test/ HTTP/1.1\r\n\r\n", "connect", "http", "a.test", "/", "", "a.test", 1, "", 0, false,
       false},
      {"GET HTTP://a.test HTTP/1.0\r\n\r\n", "GET", "http", "a.test", "", "", "a.test", 0, "", 0, false, true},
      {"GET http://a.test/ HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET", "http", "a.test", "/", "", "a.test", 0,
       "Connection=Keep-Alive;", 0, false, false},
      {"GET http://a.test/ HTTP/1.1\r\nConnection: foo, close\r\n\r\n", "GET", "http", "a.test", "/", "", "a.test", 1,
       "Connection=foo, close;", 0, false, true},
      {"GET http://a.test/? HTTP/1.1\r\nPragma: no-cache\r\n\r\n", "GET", "http", "a.test", "/", "", "a.test", 1,
       "Cache-Control=no-cache;Pragma=no-cache;", 0, false, false},
      {"GET http://a.test/ HTTP/1.1\r\nPragma: no-cache\r\nCache-Control: max-age=0\r\n\r\n", "GET", "http", "a.test",
       "/", "", "a.test", 1, "Cache-Control=max-age=0;Pragma=no-cache;", 0, false, false},
      {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 40000000000\r\n\r\n", "POST", "http", "a.test", "/", "",
       "a.test", 1, "Content-Length=40000000000;", 40000000000, false, false},
      {"POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, X-B\r\n\r\n", "POST", "http",
       "a.test", "/", "", "a.test", 1, "", -1, true, false},
      {"POST http://a.test/ HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", "POST", "http", "a.test", "/", "",
       "a.test", 0, "", 0, false, true},
      {"GET http://a.test/ HTTP/1.1\r\nA: 1\r\na: 2\r\n\r\n", "GET", "http", "a.test", "/", "", "a.test", 1,
       "A=1;A=2;", 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = parse(c.head);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->method, c.method);
    EXPECT_EQ(r->url.scheme, c.scheme);
    EXPECT_EQ(r->url.host, c.url_host);
    EXPECT_EQ(r->url.path, c.path);
    EXPECT_EQ(r->url.raw_query, c.query);
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->proto_minor, c.minor);
    EXPECT_EQ(fields(r->header), c.fields);
    EXPECT_EQ(r->content_length, c.length);
    EXPECT_EQ(r->chunked, c.chunked);
    EXPECT_EQ(r->close, c.close);
  }
  // Parsed again outside the table because announced trailers have names but no values yet:
  // fields() shows nothing, and has() must find them, with x-a in its canonical spelling.
  auto chunked = parse("POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: x-a, X-B\r\n\r\n");
  EXPECT_EQ(fields(chunked->trailer), "");
  EXPECT_TRUE(chunked->trailer.has("X-A") && chunked->trailer.has("X-B"));
}

TEST(RequestHead, Rejected) {
  struct Case {
    std::string head, error;
  };
  // Content-Length together with chunked is tried in both orders, since the refusal must not
  // depend on which field is read first. Two differing lengths are refused as well.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "too many Host headers"},
      {"GET http://a.test/%zz HTTP/1.1\r\n\r\n", "invalid URL escape \"%zz\""},
      {"GET http://a.test:x/ HTTP/1.1\r\n\r\n", "invalid port \":x\" after host"},
      {"GET relative HTTP/1.1\r\n\r\n", "invalid URI for request"},
      {"POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "unsupported transfer encoding: \"gzip\""},
      {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "malformed HTTP request"},
      {"POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTrailer: Content-Length\r\n\r\n",
       "bad trailer key \"Content-Length\""},
      {"GET http://a.test/ HTTP/1.1\r\nBad Name: x\r\n\r\n", "malformed HTTP request"},
      // Both framings at once is how requests are smuggled past a proxy.
      {"POST http://a.test/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "malformed HTTP request"},
      {"POST http://a.test/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "malformed HTTP request"},
      {"GET http://a.test/ HTTP/2.0\r\n\r\n", "malformed HTTP request"},
      {"G\x01T http://a.test/ HTTP/1.1\r\n\r\n", "malformed HTTP request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    auto r = parse(c.head);
    ASSERT_FALSE(r);
    // Matched as a substring, so the error may carry more text around the expected part.
    EXPECT_THAT(r.error().text(), HasSubstr(c.error));
  }
}

TEST(RequestHead, ArrivesInPieces) {
  const std::string head = "GET http://a.test/x HTTP/1.1\r\nUser-Agent: u\r\nAccept: */*\r\n\r\nBODY";
  // The steps cut the head at different places, including between CR and LF. The head is 60 of the
  // 64 bytes: steps 1 and 3 reach its end exactly, while step 17 goes 17, 34, 51 and then the
  // capped 64, so the body arrives in the same call.
  for (std::size_t step : {1u, 3u, 17u}) {
    RequestHeadParser p;
    std::size_t done = 0;
    for (std::size_t have = step; done == 0; have += step) {
      // Each call gets the whole prefix from the first byte on, not just the new bytes.
      auto n = p.put(std::string_view(head).substr(0, std::min(have, head.size())));
      ASSERT_TRUE(n) << n.error().text();
      done = *n;
      // Ends the test if the parser does not report a complete head; without it the loop would go
      // on with the same capped input.
      ASSERT_LE(have, head.size() + step);
    }
    // The returned count covers the head and its blank line, here 60, so what follows is the
    // untouched body.
    EXPECT_EQ(head.substr(done), "BODY");
    auto r = p.request();
    ASSERT_TRUE(r);
    EXPECT_EQ(fields(r->header), "Accept=*/*;User-Agent=u;");
  }
  // The head below is 136 bytes long, well past the limit of 64 given here.
  RequestHeadParser small(64);
  EXPECT_FALSE(small.put("GET http://a.test/ HTTP/1.1\r\nX: " + std::string(100, 'a') + "\r\n\r\n"));
}

TEST(RequestHead, AsSentToTheTarget) {
  auto make = [](std::string head) {
    auto r = parse(head);
    EXPECT_TRUE(r) << head;
    // A failed parse yields an empty Request, so the table can still be built and the failure is
    // reported by the EXPECT above.
    return r ? *r : Request{};
  };
  struct Case {
    const char* name;
    Request req;
    bool gzip;
    std::string sent;
  };
  // %25 is an escaped percent sign. The zone it introduces means something only on the local
  // machine, so the Host line keeps just the address and port.
  Request zoned = make("GET http://[fe80::1%25eth0]:8080/ HTTP/1.1\r\n\r\n");
  Request idn = make("GET http://a.test/ HTTP/1.1\r\n\r\n");
  // The host is set after parsing, so request_head is tested on values that did not pass through
  // the parser. The letter c is written \x63 because a plain c would be read as another hex digit
  // of \xbc.
  idn.host = "B\xc3\xbc\x63her.example:81";
  Request cut = make("GET http://a.test/ HTTP/1.1\r\n\r\n");
  cut.host = "a.test/with/path and more";
  Request crlf = make("GET http://a.test/ HTTP/1.1\r\n\r\n");
  // CR and LF turn into one space each and the outer blanks are trimmed, which leaves "one  two"
  // with two spaces.
  crlf.header.add("X-Odd", "  one\r\ntwo  ");
  crlf.header.add("Bad Name", "dropped");
  // The expected order is request line, Host, User-Agent, length if any, sorted fields, and
  // Accept-Encoding last when `gzip` is set. The default User-Agent appears only where the request
  // has none. For an empty body, PATCH states a zero length and DELETE does not.
  const Case cases[] = {
      {"query and sorted fields", make("GET http://a.test/q?x=1 HTTP/1.1\r\nZ: 1\r\nA: 2\r\n\r\n"), true,
       "GET /q?x=1 HTTP/1.1\r\nHost: a.test\r\nUser-Agent: peerexit-http-client/1.1\r\nA: 2\r\nZ: 1\r\n"
       "Accept-Encoding: gzip\r\n\r\n"},
      {"IPv6 zone removed", zoned, false,
       "GET / HTTP/1.1\r\nHost: [fe80::1]:8080\r\nUser-Agent: peerexit-http-client/1.1\r\n\r\n"},
      {"internationalized host in ASCII form", idn, false,
       "GET / HTTP/1.1\r\nHost: xn--bcher-kva.example:81\r\nUser-Agent: peerexit-http-client/1.1\r\n\r\n"},
      {"host cut at / or space", cut, false,
       "GET / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: peerexit-http-client/1.1\r\n\r\n"},
      {"CR LF in values become spaces; invalid names dropped", crlf, false,
       "GET / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: peerexit-http-client/1.1\r\nX-Odd: one  two\r\n\r\n"},
      {"close already carried by Connection",
       make("GET http://a.test/ HTTP/1.1\r\nConnection: close\r\nUser-Agent: x\r\n\r\n"), false,
       "GET / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: x\r\nConnection: close\r\n\r\n"},
      {"DELETE with empty body: no length",
       make("DELETE http://a.test/ HTTP/1.1\r\nUser-Agent: x\r\nContent-Length: 0\r\n\r\n"), false,
       "DELETE / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: x\r\n\r\n"},
      {"PATCH with empty body: Content-Length: 0", make("PATCH http://a.test/ HTTP/1.1\r\nUser-Agent: x\r\n\r\n"),
       false, "PATCH / HTTP/1.1\r\nHost: a.test\r\nUser-Agent: x\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto head = request_head(c.req, c.gzip);
    ASSERT_TRUE(head) << head.error().text();
    EXPECT_EQ(*head, c.sent);
  }
}

TEST(HostNames, AsciiForms) {
  struct Case {
    std::string in, out;
  };
  // A non-ASCII character anywhere brings the whole name into lower case, ASCII labels included:
  // the capitals of "HER.Example" are lost, while "Mixed_Case.Example" keeps its own. In
  // "xn--bcher-kva" the plain letters come first, and the suffix encodes the missing letter and
  // its position.
  const Case cases[] = {
      {"example.com", "example.com"},
      {"m\xc3\xbcnchen.de", "xn--mnchen-3ya.de"},
      {"\xe4\xbe\x8b\xe3\x81\x88.\xe3\x83\x86\xe3\x82\xb9\xe3\x83\x88", "xn--r8jz45g.xn--zckzah"},
      {"B\xc3\xbc\x63HER.Example", "xn--bcher-kva.example"},
      {"B\xc3\x9c\x43HER.de", "xn--bcher-kva.de"},
      // Full-width letters fold to ASCII; the full-width full stop separates labels.
      {"\xef\xbd\x85\xef\xbd\x98\xef\xbd\x81\xef\xbd\x8d\xef\xbd\x90\xef\xbd\x8c\xef\xbd\x85.com", "example.com"},
      {"\xef\xbc\xa2\xc3\xbc\x63her\xef\xbc\x8e\x64\x65", "xn--bcher-kva.de"},
      // Non-transitional: sharp s and final sigma stay themselves.
      {"fa\xc3\x9f.de", "xn--fa-hia.de"},
      // ASCII names go out as they are.
      {"Mixed_Case.Example", "Mixed_Case.Example"},
  };
  // The fallback text turns a failed conversion into an ordinary mismatch that is reported with
  // its input.
  for (const auto& c : cases) EXPECT_EQ(idna_ascii(c.in).value_or("<error>"), c.out) << c.in;
  // The byte 0xff cannot occur in UTF-8, so there is nothing to convert; host_line below falls
  // back to the text it was given.
  EXPECT_FALSE(idna_ascii("bad\xff.test"));
  EXPECT_FALSE(idna_ascii("\xc3\xbc-.test"));  // a label may not end in a hyphen
  EXPECT_EQ(host_line("bad\xff.test:80"), "bad\xff.test:80");  // left as it is
  EXPECT_EQ(join_host_port("::1", "443"), "[::1]:443");
}

// Every spelling of a name reaches the one canonical field, whether it is
// looked up as it is or through its canonical copy; a name that cannot be
// a field name is kept apart, as written.
TEST(HeaderFields, OneFieldPerCanonicalName) {
  struct Case {
    std::string_view name, canonical;
  };
  // The first letter and those after a hyphen become capitals and the rest lower case: "A1-b2"
  // gives "A1-B2". A space or a non-ASCII byte makes the name invalid as a field name, and it then
  // stays unchanged.
  const Case cases[] = {
      {"Content-Type", "Content-Type"},   {"content-type", "Content-Type"}, {"CONTENT-TYPE", "Content-Type"},
      {"cONTENT-tYPE", "Content-Type"},   {"X-A", "X-A"},                   {"x-a", "X-A"},
      {"-x--y-", "-X--Y-"},               {"A1-b2", "A1-B2"},               {"Bad Name", "Bad Name"},
      {"bad name", "bad name"},           {"", ""},                         {"e\xc3\xa9t\xc3\xa9", "e\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Header::canonical_key(c.name), c.canonical) << c.name;
    // Names left unchanged count as canonical too, even "Bad Name" and the empty one.
    EXPECT_EQ(Header::is_canonical(c.name), c.name == c.canonical) << c.name;
    Header h;
    h.add(c.canonical, "1");
    h.add(c.name, "2");
    // Declaring a name that already has values must neither clear them nor add an empty one; the
    // comparison below expects exactly the two added.
    h.declare(c.name);
    ASSERT_TRUE(h.has(c.name)) << c.name;
    EXPECT_EQ(fields(h), std::string(c.canonical) + "=1;" + std::string(c.canonical) + "=2;") << c.name;
    // Replaces both values through the given spelling, and the canonical spelling must then read
    // the new one.
    h.set(c.name, "3");
    EXPECT_EQ(h.get(c.canonical), "3") << c.name;
    h.del(c.name);
    EXPECT_TRUE(h.empty()) << c.name;
  }
  Header h;
  h.add("bad name", "1");
  // Invalid names are compared as written, so a difference in case makes them two fields.
  EXPECT_FALSE(h.has("Bad Name"));
}

}  // namespace
}  // namespace peerexit::client
