// Multiaddr text and binary forms, checked against what go-multiaddr
// accepts, prints and says when it refuses.
#include <gtest/gtest.h>

#include <string>

#include "multiaddr/multiaddr.hpp"
#include "multiformats/multibase.hpp"

namespace peerexit::multiaddr {
namespace {

std::string hex(const std::vector<std::uint8_t>& b) { return multiformats::hex_encode(b); }
// The result is taken without a check, so the strings passed in must be valid hex with an even
// number of digits.
std::vector<std::uint8_t> unhex(std::string_view s) { return multiformats::hex_decode(s).value(); }

// This and the two constants below are one peer id in three spellings: the base58 text that
// addresses print, the bytes of its multihash in hex, and a CID that is accepted on input but not
// printed.
constexpr const char* kPeer = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC";
constexpr const char* kPeerHex = "1220d52ebb89d85b02a284948203a62ff28389c57c9f42beec4ec20db76a68911c0b";
constexpr const char* kPeerCid = "bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm";

// The p2p component in front of a peer id: a503 is the varint for protocol code 421 (0x25 + 3 *
// 128), and 22 is the length, 34 bytes, which matches the 68 hex digits of kPeerHex.
const std::string kP2pHex = std::string("a50322") + kPeerHex;

// Text, binary form (hex), and the text it prints as (empty: the same).
struct RoundTrip {
  std::string text;
  // Spaces are allowed for legibility; the test removes them before it compares.
  std::string hex;
  std::string canonical;
};
// A component is its protocol code as a varint, then its value. In the first row 04 is ip4 with
// its four bytes, 9102 is udp (0x11 + 2 * 128 = 273) and 04d2 is port 1234. Values of fixed size
// carry no length; others have one in front, as in the /dns row, where 35 is followed by 0b for
// the 11 bytes of example.com. Protocols without a value, such as quic-v1, are the code alone.
const RoundTrip kRoundTrips[] = {
    {"/ip4/127.0.0.1/udp/1234", "047f000001910204d2", ""},
    {"/ip4/127.0.0.1/tcp/4321", "047f0000010610e1", ""},
    {"/ip4/127.0.0.1/udp/1234/ip4/127.0.0.1/tcp/4321", "047f000001910204d2047f0000010610e1", ""},
    {"/ip4/127.0.0.1/tcp/1234/", "047f0000010604d2", "/ip4/127.0.0.1/tcp/1234"},
    {"/ip4/1.2.3.4/udp/4001/quic-v1", "040102030491020fa1cd03", ""},
    {"/ip4/1.2.3.4/udp/4001/quic", "040102030491020fa1cc03", ""},
    {"/tcp/0", "060000", ""},
    {"/udp/65535", "9102ffff", ""},
    {"/ip4/::ffff:1.2.3.4", "0401020304", "/ip4/1.2.3.4"},
    {"/ip6/::1", "2900000000000000000000000000000001", ""},
    {"/ip6/::", "2900000000000000000000000000000000", ""},
    {"/ip6/0:0:0:0:0:0:0:1", "2900000000000000000000000000000001", "/ip6/::1"},
    {"/ip6/2001:DB8::1", "2920010db8000000000000000000000001", "/ip6/2001:db8::1"},
    {"/ip6/1:0:0:1:0:0:0:1", "2900010000000000010000000000000001", "/ip6/1:0:0:1::1"},
    {"/ip6/1:0:0:2:0:0:3:4", "2900010000000000020000000000030004", "/ip6/1::2:0:0:3:4"},
    {"/ip6/1:2:3:4:5:6:7:0", "2900010002000300040005000600070000", ""},
    {"/ip6/::ffff:1.2.3.4", "2900000000000000000000ffff01020304", ""},
    {"/ip6/1.2.3.4", "2900000000000000000000ffff01020304", "/ip6/::ffff:1.2.3.4"},
    {"/ip6/64:ff9b::1.2.3.4", "290064ff9b000000000000000001020304", "/ip6/64:ff9b::102:304"},
    {"/ip6/2601:9:4f81:9700:803e:ca65:66e8:c21/udp/1234/quic-v1",
     "29260100094f819700803eca6566e80c21910204d2cd03", ""},
    {"/ip6zone/x%y/ip6/fe80::1", "2a0378257929fe800000000000000000000000000001", ""},
    {"/ipcidr/24", "2b18", ""},
    {"/dns/example.com/tcp/443/tls/sni/example.com/ws",
     "350b6578616d706c652e636f6d0601bbc003c1030b6578616d706c652e636f6ddd03", ""},
    {"/dns4/localhost/tcp/80/wss", "36096c6f63616c686f7374060050de03", ""},
    {"/dns6/h/udp/1/quic-v1/webtransport", "370168" "91020001" "cd03" "d103", ""},
    {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f", ""},
    {std::string("/ipfs/") + kPeer, kP2pHex, std::string("/p2p/") + kPeer},
    {std::string("/p2p/") + kPeerCid, kP2pHex, std::string("/p2p/") + kPeer},
    {"/p2p/15TJUr", "a5030500030102" "03", ""},
    {std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kPeer + "/p2p-circuit", "04010203040600 01" + kP2pHex + "a202", ""},
    {"/udp/1/quic-v1/webtransport/certhash/uEiAGKYQy6AZrKeIiO8wjqpUEtWrlCPq_NDVQiGm5wxkOIg",
     "91020001cd03d103d203221220" "06298432e8066b29e2223bcc23aa9504b56ae508fabf3435508869b9c3190e22", ""},
    {"/certhash/bciqamkmegluam2zj4irdxtbdvkkqjnlk4uepvpzugviiq2nzymmq4iq",
     "d2032212200" "6298432e8066b29e2223bcc23aa9504b56ae508fabf3435508869b9c3190e22",
     "/certhash/uEiAGKYQy6AZrKeIiO8wjqpUEtWrlCPq_NDVQiGm5wxkOIg"},
    {"/onion/aaimaq4ygg2iegci:80", "bc030010c0439831b48218480050", ""},
    {"/onion3/vww6ybal4bd7szmgncyruucpgfkqahzddi37ktceo3ah7ngmcopnpyyd:1234",
     "bd03adadec040be047f9658668b11a504f3155001f231a37f54c4476c07fb4cc139ed7e30304d2", ""},
    // I2P test vectors from go-multiaddr.
    {"/garlic64/jT~IyXaoauTni6N4517EG8mrFUKpy0IlgZh-EY9csMAk82Odatmzr~YTZy8Hv7u~wvkg75EFNOyqb~nAPg-khyp2TS~ObUz8WlqYAM2VlEzJ7wJB91P-cUlKF18zSzVoJFmsrcQHZCirSbWoOknS6iNmsGRh5KVZsBEfp1Dg3gwTipTRIx7Vl5Vy~1OSKQVjYiGZS9q8RL0MF~7xFiKxZDLbPxk0AK9TzGGqm~wMTI2HS0Gm4Ycy8LYPVmLvGonIBYndg2bJC7WLuF6tVjVquiokSVDKFwq70BCUU5AU-EvdOD5KEOAM7mPfw-gJUG4tm1TtvcobrObqoRnmhXPTBTN5H7qDD12AvlwFGnfAlBXjuP4xOUAISL5SRLiulrsMSiT4GcugSI80mF6sdB0zWRgL1yyvoVWeTBn1TqjO27alr95DGTluuSqrNAxgpQzCKEWAyzrQkBfo2avGAmmz2NaHaAvYbOg0QSJz1PLjv2jdPW~ofiQmrGWM1cd~1cCqAAAA",
     "be0383038d3fc8c976a86ae4e78ba378e75ec41bc9ab1542a9cb422581987e118f5cb0c024f3639d6ad9b3aff613672f07bfbbbfc2f920ef910534ecaa6ff9c03e0fa4872a764d2fce6d4cfc5a5a9800cd95944cc9ef0241f753fe71494a175f334b35682459acadc4076428ab49b5a83a49d2ea2366b06461e4a559b0111fa750e0de0c138a94d1231ed5979572ff53922905636221994bdabc44bd0c17fef11622b16432db3f193400af53cc61aa9bfc0c4c8d874b41a6e18732f0b60f5662ef1a89c80589dd8366c90bb58bb85ead56356aba2a244950ca170abbd01094539014f84bdd383e4a10e00cee63dfc3e809506e2d9b54edbdca1bace6eaa119e68573d30533791fba830f5d80be5c051a77c09415e3b8fe3139400848be5244b8ae96bb0c4a24f819cba0488f34985eac741d3359180bd72cafa1559e4c19f54ea8cedbb6a5afde4319396eb92aab340c60a50cc2284580cb3ad09017e8d9abc60269b3d8d687680bd86ce834412273d4f2e3bf68dd3d6fe87e2426ac658cd5c77fd5c0aa000000", ""},
    {"/garlic32/566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzuq",
     "bf0320efbcd45d0c5dc79781ac6f20ea5055a036afb48d45a52e7d68ec7d4338919e69", ""},
    {"/ip4/1.2.3.4/tcp/80/unix/a/b/c", "0401020304060050900306" "2f612f622f63", ""},
    {"/unix/stdio", "900306" "2f737464696f", ""},
    {"/tcp/1234/http/p2p-webrtc-direct/tls/noise/webrtc-direct/webrtc/https/utp/udt/plaintextv2",
     "0604d2e003" "9402" "c003c603" "9802" "9902" "bb03" "ae02" "ad02" "e1d8c103", ""},
    {"/memory/12345", "890600000000" "00003039", ""},
    {"/http-path/a%2Fb+c", "e103056" "12f622063", "/http-path/a%2Fb+c"},
    {"/sctp/5/dccp/6", "84010005" "210006", ""},
};

// Each row goes from text to bytes and text, from those bytes back to an address, and from the
// printed text to an address once more; all three addresses must be equal.
TEST(Multiaddr, TextAndBinaryFormsRoundTrip) {
  for (const auto& c : kRoundTrips) {
    SCOPED_TRACE(c.text);
    std::string want_hex = c.hex;
    std::erase(want_hex, ' ');
    // The printed form can differ from the input. For ip6 the longest run of zero groups becomes
    // "::", so 1:0:0:1:0:0:0:1 prints as 1:0:0:1::1. Of two equal runs the first is taken:
    // 1:0:0:2:0:0:3:4 prints as 1::2:0:0:3:4. A single zero group stays, as in 1:2:3:4:5:6:7:0.
    const std::string canonical = c.canonical.empty() ? c.text : c.canonical;
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << m.error().text();
    // In the /http-path row the bytes hold the unescaped value: %2F is stored as a slash and + as
    // a space (20), five bytes in all, and printing has to escape them again.
    EXPECT_EQ(hex(m->bytes()), want_hex);
    EXPECT_EQ(m->to_string(), canonical);
    auto back = Multiaddr::from_bytes(m->bytes());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->to_string(), canonical);
    EXPECT_EQ(*back, *m);
    // Equal bytes must also split at the same places. In the /unix/a/b/c row the path takes the
    // rest of the text as one value of six bytes, so a, b and c are not read as protocols.
    EXPECT_EQ(back->components(), m->components());
    // The printed text has to parse to the same address, so printing is stable: a second pass
    // changes nothing more.
    auto again = Multiaddr::parse(canonical);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, *m);
    EXPECT_FALSE(m->empty());
  }
}

// Refused texts and go-multiaddr's error for each, after
// "failed to parse multiaddr ".
struct ParseError {
  std::string text;
  // The part after the common prefix, starting with the quoted address. Quoting applies to the
  // address and the value, but the protocol's own message may repeat the value raw: the row with a
  // newline has \n inside the quotes and a real line break at the end.
  std::string error;
};
const ParseError kParseErrors[] = {
    {"", R"("": empty multiaddr)"},
    {"/", R"("": empty multiaddr)"},
    {"///", R"("": empty multiaddr)"},
    {"ip4/1.2.3.4", R"("ip4/1.2.3.4": must begin with /)"},
    {" /ip4/1.2.3.4", R"(" /ip4/1.2.3.4": must begin with /)"},
    {"/ip4/1.2.3.4, /ip4/1.2.3.5", R"("/ip4/1.2.3.4, /ip4/1.2.3.5": invalid value "1.2.3.4, " for protocol ip4: failed to parse ip4 addr: 1.2.3.4, )"},
    {"/foo", R"("/foo": unknown protocol foo)"},
    {"/ip4/1.2.3.4/tcp/80/quic/1234", R"("/ip4/1.2.3.4/tcp/80/quic/1234": unknown protocol 1234)"},
    {"//ip4/1.2.3.4", R"("//ip4/1.2.3.4": unknown protocol )"},
    {"/TCP/1", R"("/TCP/1": unknown protocol TCP)"},
    {"/ip4", R"("/ip4": unexpected end of multiaddr)"},
    {"/ip4/1.2.3.4/tcp/", R"("/ip4/1.2.3.4/tcp": unexpected end of multiaddr)"},
    {"/p2p", R"("/p2p": unexpected end of multiaddr)"},
    {"/unix", R"("/unix": unexpected end of multiaddr)"},
    {"/ip4/256.0.0.1", R"("/ip4/256.0.0.1": invalid value "256.0.0.1" for protocol ip4: failed to parse ip4 addr: 256.0.0.1)"},
    {"/ip4/::1", R"("/ip4/::1": invalid value "::1" for protocol ip4: failed to parse ip4 addr: ::1)"},
    {"/ip4/01.2.3.4", R"("/ip4/01.2.3.4": invalid value "01.2.3.4" for protocol ip4: failed to parse ip4 addr: 01.2.3.4)"},
    {"/ip4/1.2.3", R"("/ip4/1.2.3": invalid value "1.2.3" for protocol ip4: failed to parse ip4 addr: 1.2.3)"},
    {"/ip4/1.2.3.4.5", R"("/ip4/1.2.3.4.5": invalid value "1.2.3.4.5" for protocol ip4: failed to parse ip4 addr: 1.2.3.4.5)"},
    {"/ip4/localhost", R"("/ip4/localhost": invalid value "localhost" for protocol ip4: failed to parse ip4 addr: localhost)"},
    {"/ip6/fe80::1%eth0", R"("/ip6/fe80::1%eth0": invalid value "fe80::1%eth0" for protocol ip6: failed to parse ip6 addr: fe80::1%eth0)"},
    {"/ip6/1:2:3:4:5:6:7:8:9", R"("/ip6/1:2:3:4:5:6:7:8:9": invalid value "1:2:3:4:5:6:7:8:9" for protocol ip6: failed to parse ip6 addr: 1:2:3:4:5:6:7:8:9)"},
    {"/ip6/1::2::3", R"("/ip6/1::2::3": invalid value "1::2::3" for protocol ip6: failed to parse ip6 addr: 1::2::3)"},
    {"/ip6/12345::", R"("/ip6/12345::": invalid value "12345::" for protocol ip6: failed to parse ip6 addr: 12345::)"},
    {"/ip6/1:2:3:4:5:6:7::8", R"("/ip6/1:2:3:4:5:6:7::8": invalid value "1:2:3:4:5:6:7::8" for protocol ip6: failed to parse ip6 addr: 1:2:3:4:5:6:7::8)"},
    {"/ip6/1:2:3:4:5:1.2.3.4", R"("/ip6/1:2:3:4:5:1.2.3.4": invalid value "1:2:3:4:5:1.2.3.4" for protocol ip6: failed to parse ip6 addr: 1:2:3:4:5:1.2.3.4)"},
    {"/tcp/65536", R"("/tcp/65536": invalid value "65536" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "65536": value out of range)"},
    {"/tcp/99999999999999999999x", R"("/tcp/99999999999999999999x": invalid value "99999999999999999999x" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "99999999999999999999x": value out of range)"},
    {"/tcp/-1", R"("/tcp/-1": invalid value "-1" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "-1": invalid syntax)"},
    {"/tcp/+80", R"("/tcp/+80": invalid value "+80" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "+80": invalid syntax)"},
    {"/udp/0x10", R"("/udp/0x10": invalid value "0x10" for protocol udp: failed to parse port addr: strconv.ParseUint: parsing "0x10": invalid syntax)"},
    {"/ip4/1.2.3.4//tcp/1", R"("/ip4/1.2.3.4//tcp/1": unknown protocol )"},
    {"/tcp//ip4/1.2.3.4", R"("/tcp//ip4/1.2.3.4": invalid value "" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "": invalid syntax)"},
    {"/ipcidr/256", R"("/ipcidr/256": invalid value "256" for protocol ipcidr: strconv.ParseUint: parsing "256": value out of range)"},
    {"/ip6zone//ip6/fe80::1", R"("/ip6zone//ip6/fe80::1": invalid value "" for protocol ip6zone: empty ip6zone)"},
    {"/dns4//tcp/1", R"("/dns4//tcp/1": invalid value "" for protocol dns4: empty dns addr)"},
    {"/sni//tls", R"("/sni//tls": invalid value "" for protocol sni: empty dns addr)"},
    {"/p2p/QmBad0", R"("/p2p/QmBad0": invalid value "QmBad0" for protocol p2p: failed to parse p2p addr: QmBad0 input isn't valid multihash)"},
    {"/p2p/bafybeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm", R"("/p2p/bafybeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm": invalid value "bafybeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm" for protocol p2p: failed to parse p2p addr: bafybeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm has the invalid codec 112)"},
    {"/p2p/bafzbefaaaebagbafaydqqcikbmga2dqpcaireey", R"("/p2p/bafzbefaaaebagbafaydqqcikbmga2dqpcaireey": invalid value "bafzbefaaaebagbafaydqqcikbmga2dqpcaireey" for protocol p2p: invalid digest length 20 for sha256 addr: expected 32)"},
    {"/p2p/bafzbcfaaaebagbafaydqqcikbmga2dqpcaireey", R"("/p2p/bafzbcfaaaebagbafaydqqcikbmga2dqpcaireey": invalid value "bafzbcfaaaebagbafaydqqcikbmga2dqpcaireey" for protocol p2p: invalid multihash code 17 expected sha-256 or identity)"},
    {"/p2p/x", R"("/p2p/x": invalid value "x" for protocol p2p: failed to parse p2p addr: x invalid cid: cid too short)"},
    {"/certhash/xyz", R"("/certhash/xyz": invalid value "xyz" for protocol certhash: selected encoding not supported)"},
    {"/certhash/uAA", R"("/certhash/uAA": invalid value "uAA" for protocol certhash: multihash too short. must be >= 2 bytes)"},
    {"/onion/aaimaq4ygg2iegci7:80", R"("/onion/aaimaq4ygg2iegci7:80": invalid value "aaimaq4ygg2iegci7:80" for protocol onion: failed to parse onion addr: aaimaq4ygg2iegci7:80 not a Tor onion address)"},
    {"/onion/aaimaq4ygg2iegci:0", R"("/onion/aaimaq4ygg2iegci:0": invalid value "aaimaq4ygg2iegci:0" for protocol onion: failed to parse onion addr: non-zero port)"},
    {"/onion/aaimaq4ygg2iegci", R"("/onion/aaimaq4ygg2iegci": invalid value "aaimaq4ygg2iegci" for protocol onion: failed to parse onion addr: aaimaq4ygg2iegci does not contain a port number)"},
    {"/garlic32/566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzu", R"("/garlic32/566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzu": invalid value "566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzu" for protocol garlic32: failed to decode base32 garlic addr: 566niximlxdzpanmn4qouucvua3k7neniwss47li5r6ugoertzu illegal base32 data)"},
    {"/garlic32/aaaa", "\"/garlic32/aaaa\": invalid value \"aaaa\" for protocol garlic32: failed to validate garlic addr: " + std::string(2, '\0') + " not an i2p base32 address. len: 2"},
    {"/garlic32/aaaaaaaa", "\"/garlic32/aaaaaaaa\": invalid value \"aaaaaaaa\" for protocol garlic32: failed to validate garlic addr: " + std::string(5, '\0') + " not an i2p base32 address. len: 5"},
    {"/garlic64/AAAA", "\"/garlic64/AAAA\": invalid value \"AAAA\" for protocol garlic64: failed to validate garlic addr: " + std::string(3, '\0') + " not an i2p base64 address. len: 3"},
    {"/garlic64/A+AA", R"("/garlic64/A+AA": invalid value "A+AA" for protocol garlic64: failed to decode base64 i2p addr: A+AA illegal base64 data)"},
    {"/http-path/%zz", R"("/http-path/%zz": invalid value "%zz" for protocol http-path: failed to unescape http path string: invalid URL escape "%zz")"},
    // Values are quoted the way Go's %q does it.
    {"/ip4/1.2.3.4\n", R"("/ip4/1.2.3.4\n": invalid value "1.2.3.4\n" for protocol ip4: failed to parse ip4 addr: 1.2.3.4)" "\n"},
    {"/dns4/a\"b\\c/tcp/\t", R"("/dns4/a\"b\\c/tcp/\t": invalid value "\t" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "\t": invalid syntax)"},
    {"/tcp/\xff\x01\x7f", R"("/tcp/\xff\x01\x7f": invalid value "\xff\x01\x7f" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing "\xff\x01\x7f": invalid syntax)"},
    {"/tcp/\xc3\xa9\xc2\x85", "\"/tcp/\xc3\xa9\\u0085\": invalid value \"\xc3\xa9\\u0085\" for protocol tcp: failed to parse port addr: strconv.ParseUint: parsing \"\xc3\xa9\\u0085\": invalid syntax"},
};

TEST(Multiaddr, ParseErrorsCarryGoMultiaddrTexts) {
  const std::string pre = "failed to parse multiaddr ";
  for (const auto& c : kParseErrors) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::parse(c.text);
    ASSERT_FALSE(m);
    // The whole text is compared, including the zero bytes in the garlic32 and garlic64 messages.
    // Those rows build a std::string with a count of zeros, since a plain literal would end at the
    // first one.
    EXPECT_EQ(m.error().text(), pre + c.error);
  }
}

// Bytes can hold what the text parser would have refused, so from_bytes has to check both the
// framing and the values by itself.
TEST(Multiaddr, BinaryFormIsValidatedLikeText) {
  const struct {
    // Some framing cases: e707 is the varint 999 (0x67 + 7 * 128), a code with no protocol. 8400
    // spells 4 in two bytes where one is enough, and is refused although 4 is ip4. 91 announces
    // another byte that does not come. 3505616263 promises five bytes and has three.
    const char* hex;
    // The complete message: unlike the text errors it has no "failed to parse multiaddr" in front
    // and no quoted address. In "invalid value for size 2" the number is the count of bytes that
    // were left, here for an ip4 value that needs four.
    const char* error;
  } cases[] = {
      {"", "empty multiaddr"},
      {"e707", "no protocol with code 999"},
      {"00", "no protocol with code 0"},
      {"8400", "varint not minimally encoded"},
      {"91", "varints malformed, could not reach the end"},
      {"047f00", "invalid value for size 2"},
      {"3505616263", "invalid value for size 3"},
      {"35", "varints malformed, could not reach the end"},
      {"3500", "empty dns addr"},
      {"3503612f62", "domain name \"a/b\" contains a slash"},
      {"2a00", "invalid length (should be > 0)"},
      {"2a03612f62", "IPv6 zone ID contains '/': a/b"},
      {"a5030112", "invalid multihash: multihash too short. must be >= 2 bytes"},
      {"a50304110200ff", "invalid multihash code 17 expected sha-256 or identity"},
      {"a50303120100", "invalid digest length 1 for sha256 addr: expected 32"},
      {"900301" "2f", "byte slice too short: 1"},
      {"900302" "612f", "path protocol must begin with '/'"},
      {"900303" "2f612f", "unix socket path must not end in '/'"},
      {"d2030112", "multihash too short. must be >= 2 bytes"},
      {"bc030010c0439831b48218480000", "invalid port 0 for onion addr"},
      {"e10300", "empty http path is not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto m = Multiaddr::from_bytes(unhex(c.hex));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().text(), c.error);
  }
}

TEST(Multiaddr, SplitsOffTheTrailingPeerId) {
  const struct {
    std::string text;
    // Whether the last component is a p2p one. A peer id further in does not count: /p2p/.../tcp/1
    // has nothing to split off.
    bool has_peer;
    // What remains in front of the peer id. It is empty for a bare /p2p/ address, and also in the
    // rows without a peer, where the loop does not look at it.
    std::string transport;
  } cases[] = {
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer, true, "/ip4/1.2.3.4/tcp/4001"},
      {std::string("/ip4/1.2.3.4/udp/4001/quic-v1/ipfs/") + kPeerCid, true, "/ip4/1.2.3.4/udp/4001/quic-v1"},
      {std::string("/p2p/") + kPeer, true, ""},
      {std::string("/p2p/") + kPeer + "/p2p-circuit/p2p/15TJUr", true, std::string("/p2p/") + kPeer + "/p2p-circuit"},
      {std::string("/p2p/") + kPeer + "/tcp/1", false, ""},
      {"/ip4/1.2.3.4/tcp/4001", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = Multiaddr::parse(c.text);
    ASSERT_TRUE(m) << m.error().text();
    auto split = m->split_p2p();
    ASSERT_EQ(split.has_value(), c.has_peer);
    // Without a peer id there is no pair to look into, so the row is finished once has_value() has
    // been compared.
    if (!split) continue;
    // In the p2p-circuit row just the last peer id comes off; the relay's own /p2p/ stays in the
    // transport part.
    EXPECT_EQ(split->first.to_string(), c.transport);
    EXPECT_EQ(split->first.empty(), c.transport.empty());
    // The second half is the component's raw value, without the protocol code and length that
    // precede it in the binary form.
    EXPECT_EQ(split->second, m->components().back().value);
    // Putting the two halves together again must give the original address. This also holds for
    // the rows written with /ipfs/ or a CID, because parsing has already brought those to the same
    // bytes.
    EXPECT_EQ(split->first.encapsulate(*Multiaddr::parse("/p2p/" + m->components().back().value_text())), *m);
    // parse refuses an empty text, so the empty transport of a bare /p2p/ address cannot be
    // compared this way; the check on empty() above covers it.
    if (!c.transport.empty()) {
      EXPECT_EQ(split->first, *Multiaddr::parse(c.transport));
    }
  }
  auto m = *Multiaddr::parse(std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kPeer);
  // The result is kPeerHex and not kP2pHex, which would still have the a50322 header in front.
  EXPECT_EQ(hex(m.split_p2p()->second), kPeerHex);
}

TEST(Multiaddr, AccessorsAndComparison) {
  auto m = *Multiaddr::parse("/ip6/::1/udp/4001/quic-v1");
  // This has to stop the test when it fails, because the lines below index up to the third
  // component.
  ASSERT_EQ(m.components().size(), 3u);
  EXPECT_EQ(m.components()[0].code, IP6);
  EXPECT_EQ(m.components()[0].name, "ip6");
  EXPECT_EQ(m.components()[1].value_text(), "4001");
  EXPECT_EQ(m.components()[2].to_string(), "/quic-v1");
  // value_for gives the value as text, whereas a component's value member holds the bytes. A
  // protocol that is absent yields nullopt, so it cannot be confused with a value.
  EXPECT_EQ(m.value_for(UDP), "4001");
  EXPECT_EQ(m.value_for(TCP), std::nullopt);
  EXPECT_TRUE(m.has(QUIC_V1));
  // quic and quic-v1 are separate protocols with codes of their own, so the presence of one does
  // not imply the other.
  EXPECT_FALSE(m.has(QUIC));

  // components() and from_components are inverses for a valid address.
  auto rebuilt = Multiaddr::from_components(m.components());
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(*rebuilt, m);
  auto bad = m.components();
  bad[1].value = {1};  // a port is two bytes
  // from_components has to check sizes itself. A port carries no length in the binary form, so
  // with one byte written a reader would take the next component's first byte as the rest of the
  // port.
  EXPECT_FALSE(Multiaddr::from_components(bad));

  // An address without components exists as a default-constructed object, and split_p2p returns
  // one for a bare /p2p/ address, although parse and from_bytes both refuse empty input.
  EXPECT_TRUE(Multiaddr().empty());
  EXPECT_EQ(Multiaddr().to_string(), "");
  // The two addresses differ in their last byte alone, 4 against 5, and that has to decide the
  // order.
  EXPECT_LT(*Multiaddr::parse("/ip4/1.2.3.4"), *Multiaddr::parse("/ip4/1.2.3.5"));
  // The same host and port number under another protocol is a different address.
  EXPECT_NE(*Multiaddr::parse("/ip4/1.2.3.4/tcp/1"), *Multiaddr::parse("/ip4/1.2.3.4/udp/1"));

  // ipfs is a second name for the same table entry, and that entry's own name is p2p. This is why
  // an address written with /ipfs/ prints with /p2p/.
  EXPECT_EQ(protocol_by_name("ipfs"), protocol_by_code(P2P));
  EXPECT_EQ(protocol_by_name("p2p")->name, "p2p");
  // Both lookups return a null pointer for something unknown, so a caller has to test the result
  // before using it.
  EXPECT_EQ(protocol_by_name("nope"), nullptr);
  EXPECT_EQ(protocol_by_code(12345), nullptr);
}

}  // namespace
}  // namespace peerexit::multiaddr
