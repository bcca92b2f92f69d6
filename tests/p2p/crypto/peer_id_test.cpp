// Peer IDs: derivation from keys, text forms, and agreement with js-libp2p.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unordered_set>

#include <unistd.h>

#include "multiformats/cid.hpp"
#include "multiformats/multibase.hpp"
#include "multiformats/multihash.hpp"
#include "p2p/crypto/peer_id.hpp"
#include "js_vectors.hpp"
#include "support/required_tool.hpp"
#include "test_util.hpp"

namespace peerexit::p2p {
namespace {

using crypto::KeyType;
using crypto::PrivateKey;
using crypto::PublicKey;
using crypto::testing::bytes_of;
using crypto::testing::kJsVectors;
using crypto::testing::unhex;


TEST(PeerId, DerivedAsJsLibp2pDoesForFixedKeys) {
  for (const auto& v : kJsVectors) {
    // js encodes ECDSA public keys differently, and the ID is derived from the encoded key.
    if (v.type == KeyType::ECDSA) continue;
    SCOPED_TRACE(v.id);
    auto pub = PublicKey::unmarshal(unhex(v.public_pb));
    ASSERT_TRUE(pub) << pub.error().text();
    const auto id = PeerId::from_public_key(*pub);
    EXPECT_EQ(id.to_string(), v.id);
    EXPECT_EQ(id.to_cid_string(), v.cid);
    EXPECT_TRUE(id.matches(*pub));
    // The base58 and CID texts are two spellings of one ID and must parse to equal values.
    for (const char* text : {v.id, v.cid}) {
      auto parsed = PeerId::parse(text);
      ASSERT_TRUE(parsed) << parsed.error().text();
      EXPECT_EQ(*parsed, id);
    }
    auto round = PeerId::from_bytes(id.bytes());
    ASSERT_TRUE(round);
    EXPECT_EQ(*round, id);

    // An ID is a multihash of the encoded public key. Short keys are stored whole under the
    // identity code and can be taken out again; an RSA key is too long, so only its SHA-256 is
    // kept.
    auto embedded = id.extract_public_key();
    if (v.type == KeyType::RSA) {
      EXPECT_EQ(id.bytes()[0], multiformats::kMultihashSha2_256);
      ASSERT_FALSE(embedded);
      EXPECT_EQ(embedded.error().text(), "public key is not embedded in peer ID");
    } else {
      EXPECT_EQ(id.bytes()[0], multiformats::kMultihashIdentity);
      ASSERT_TRUE(embedded) << embedded.error().text();
      EXPECT_EQ(*embedded, *pub);
    }
  }
}

TEST(PeerId, TextFormsByKeyType) {
  // The multihash header and the start of the encoded key are the same for every key of a type,
  // which fixes the first base58 characters. ECDSA keys are hashed like RSA ones, so they share
  // "Qm".
  const struct {
    KeyType type;
    std::string_view prefix;
  } cases[] = {{KeyType::RSA, "Qm"}, {KeyType::Ed25519, "12D3KooW"}, {KeyType::Secp256k1, "16Uiu2HA"},
               {KeyType::ECDSA, "Qm"}};
  for (const auto& c : cases) {
    auto key = PrivateKey::generate(c.type);
    ASSERT_TRUE(key);
    const auto id = PeerId::from_public_key(key->public_key());
    EXPECT_TRUE(id.to_string().starts_with(c.prefix)) << id.to_string();
    // The CID's bytes begin 01 72, for version 1 and the libp2p-key codec. In groups of five bits
    // that reads 0, 5, 25, or "afz", after the multibase prefix 'b'.
    EXPECT_TRUE(id.to_cid_string().starts_with("bafz")) << id.to_cid_string();
    auto other = PrivateKey::generate(c.type);
    EXPECT_FALSE(id.matches(other->public_key()));
  }
  // A default-constructed ID matches no key.
  EXPECT_FALSE(PeerId().matches(PrivateKey::generate_ed25519()->public_key()));

  // Equality and hash must not depend on the text an ID was parsed from, or one peer could appear
  // twice in a set.
  std::unordered_set<PeerId> set;
  const auto a = *PeerId::parse(kJsVectors[0].id);
  set.insert(a);
  set.insert(*PeerId::parse(kJsVectors[0].cid));
  EXPECT_EQ(set.size(), 1u);
}

// Wraps a multihash in a well-formed CID, so that a refusal comes from the peer ID rules and not
// from CID parsing.
std::string libp2p_key_cid(const std::vector<std::uint8_t>& mh) {
  return "b" + multiformats::base32_encode(multiformats::encode_cid_v1(multiformats::kCodecLibp2pKey, mh));
}

TEST(PeerId, ParseRejectsWhatIsNoPeerId) {
  // Both are valid multihashes with digests of the stated length: 11 14 is SHA-1 with 20 bytes, 12
  // 10 is SHA-256 cut to 16. Only the peer ID rules exclude them.
  const auto sha1 = unhex("1114" "0000000000000000000000000000000000000000");
  const auto short_sha256 = unhex("1210" "00000000000000000000000000000000");
  // The digest is acceptable here but the codec is not; 0x70 is the 112 in the expected error.
  const auto dag_pb_cid =
      "b" + multiformats::base32_encode(multiformats::encode_cid_v1(0x70, multiformats::multihash_sha256(bytes_of("x"))));
  // Text starting with "Qm" is read as a base58 multihash, where '0' is not in the alphabet. Empty
  // text is reported as a CID that is too short.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "failed to parse peer ID: invalid cid: cid too short"},
      {"Qm0000", "failed to parse peer ID: input isn't valid multihash"},
      {"QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5", nullptr},  // one character short
      {libp2p_key_cid(sha1), "invalid peer id: multihash must be sha2-256 or identity"},
      {libp2p_key_cid(short_sha256), "invalid peer id: sha2-256 digest must be 32 bytes"},
      {dag_pb_cid, "can't convert CID of codec 112 to a peer ID"},
      {"zzzz", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = PeerId::parse(c.text);
    ASSERT_FALSE(r);
    if (c.error) {
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The header promises 32 digest bytes and none follow.
  EXPECT_FALSE(PeerId::from_bytes(unhex("1220")));
  EXPECT_FALSE(PeerId::from_bytes({}));
}

// js-libp2p itself, through tools/node/scripts/peerid.mjs.
class JsLibp2p : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = std::filesystem::path(PEEREXIT_SOURCE_DIR) / "tools/node/scripts/peerid.mjs";
    const auto modules = std::filesystem::path(PEEREXIT_SOURCE_DIR) / "tools/node/node_modules/@libp2p/peer-id";
    // Having node is not enough: the script also needs its installed packages, so both are
    // checked.
    const bool there = std::system("node --version >/dev/null 2>&1") == 0 && std::filesystem::exists(modules);
    // An empty text means that nothing is missing.
    if (peerexit::testing::lacks_tool(there ? "" : "node or tools/node/node_modules missing (run scripts/setup)")) return;
  }

  // The script's JSON output, one line per answer.
  std::vector<std::string> run(const std::string& args, const std::string& input = "") {
    std::string cmd = "node " + script_.string() + " " + args;
    std::filesystem::path in_file;
    // popen with "r" only reads from the child, so input reaches it through a file redirected to
    // its stdin.
    if (!input.empty()) {
      // The process ID keeps test processes running at the same time from sharing a file.
      in_file = std::filesystem::temp_directory_path() / ("peerid_batch_" + std::to_string(::getpid()));
      FILE* f = std::fopen(in_file.c_str(), "w");
      std::fwrite(input.data(), 1, input.size(), f);
      std::fclose(f);
      cmd += " < " + in_file.string();
    }
    std::string out;
    // The script's stderr and exit status are dropped, so a failed run shows up as too few lines.
    // Callers must check the count before indexing.
    if (FILE* p = popen((cmd + " 2>/dev/null").c_str(), "r")) {
      std::array<char, 4096> buf;
      std::size_t n;
      while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      pclose(p);
    }
    // pclose has waited for the child, so nothing is reading the file any more.
    if (!in_file.empty()) std::filesystem::remove(in_file);
    std::vector<std::string> lines;
    // Only lines ended by a newline count: "a\nb" yields just "a".
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
      lines.push_back(out.substr(at, nl - at));
    }
    return lines;
  }

  // A plain text search for flat JSON without spaces after the colon, not a parser; escaped quotes
  // are not handled. From {"ok":true} it returns true, and a quoted value comes back without its
  // quotes. A missing field returns a marker, so the comparison fails and names it.
  static std::string json_field(const std::string& json, const std::string& name) {
    const auto key = "\"" + name + "\":";
    const auto at = json.find(key);
    if (at == std::string::npos) return "<missing " + name + ">";
    const auto start = at + key.size();
    if (json.compare(start, 1, "\"") != 0) return json.substr(start, json.find_first_of(",}", start) - start);
    return json.substr(start + 1, json.find('"', start + 1) - start - 1);
  }

  std::filesystem::path script_;
};

TEST_F(JsLibp2p, DerivesTheSamePeerIdsForFixedKeys) {
  for (const auto& v : kJsVectors) {
    if (v.type != KeyType::RSA && v.type != KeyType::Ed25519) continue;
    SCOPED_TRACE(v.id);
    const auto id = PeerId::from_public_key(*PublicKey::unmarshal(unhex(v.public_pb)));
    const auto out = run(v.public_pb);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(json_field(out[0], "id"), id.to_string()) << out[0];
    EXPECT_EQ(json_field(out[0], "cid"), id.to_cid_string()) << out[0];
  }
}

TEST_F(JsLibp2p, DerivesTheSamePeerIdsAndAcceptsOurSignaturesForFreshKeys) {
  // Kept as hex because it travels on a line whose parts are separated by spaces.
  const auto message = multiformats::hex_encode(bytes_of("libp2p-tls-handshake:test"));
  std::vector<PrivateKey> keys;
  std::string batch;
  for (auto type : {KeyType::RSA, KeyType::Ed25519, KeyType::Secp256k1}) {
    keys.push_back(*PrivateKey::generate(type));
    const auto pub = multiformats::hex_encode(keys.back().public_key().marshal());
    const auto sig = keys.back().sign(unhex(message));
    ASSERT_TRUE(sig);
    batch += pub + "\n" + "verify " + pub + " " + message + " " + multiformats::hex_encode(*sig) + "\n";
  }
  const auto out = run("batch", batch);
  // Guards the indexing below, and stops the test if any request went unanswered.
  ASSERT_EQ(out.size(), 2 * keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto id = PeerId::from_public_key(keys[i].public_key());
    SCOPED_TRACE(id.to_string());
    EXPECT_EQ(json_field(out[2 * i], "id"), id.to_string()) << out[2 * i];
    EXPECT_EQ(json_field(out[2 * i], "cid"), id.to_cid_string()) << out[2 * i];
    EXPECT_EQ(json_field(out[2 * i + 1], "ok"), "true") << out[2 * i + 1];
  }
}

}  // namespace
}  // namespace peerexit::p2p
