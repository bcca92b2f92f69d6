// The protobuf wire format.
#include <gtest/gtest.h>

#include "p2p/crypto/protowire.hpp"
#include "test_util.hpp"

namespace peerexit::crypto {
namespace {

using testing::bytes_of;
using testing::hex_encode;
using testing::unhex;

TEST(Protowire, WritesDeterministicallyAndReadsBack) {
  protowire::Writer nested;
  nested.string(1, "x");
  protowire::Writer w;
  w.varint(1, 150).bytes(2, bytes_of("hi")).boolean(3, true).fixed32(4, 1).fixed64(5, 2).message(16, nested);
  EXPECT_EQ(hex_encode(w.data()), "089601" "12026869" "1801" "2501000000" "290200000000000000" "8201030a0178");

  // Read back, with an unknown field of every wire type in between.
  auto buf = w.data();
  const auto unknown = unhex("f807" "05" "fd07" "01020304" "f907" "0102030405060708" "fa07" "00");
  buf.insert(buf.begin() + 3, unknown.begin(), unknown.end());
  protowire::Reader r(buf);
  std::vector<std::uint32_t> numbers;
  while (!r.done()) {
    auto f = r.next();
    ASSERT_TRUE(f) << f.error().text();
    numbers.push_back(f->number);
    if (f->number == 1) {
      EXPECT_EQ(f->value, 150u);
    }
    if (f->number == 2) {
      EXPECT_EQ(f->as_string(), "hi");
    }
    if (f->number == 4) {
      EXPECT_EQ(f->value, 1u);
    }
    if (f->number == 5) {
      EXPECT_EQ(f->value, 2u);
    }
    if (f->number == 16) {
      EXPECT_EQ(hex_encode(f->bytes), "0a0178");
    }
  }
  EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 127, 127, 127, 127, 2, 3, 4, 5, 16}));
}

TEST(Protowire, ReaderRejectsMalformedMessagesAndStops) {
  for (const char* hex : {
           "0a05616263",  // length past the end
           "0a",          // length missing
           "08",          // varint missing
           "0880",        // varint cut short
           "0001",        // field number 0
           "0b",          // start group
           "2501",        // fixed32 cut short
           "0a8080808080808080808001",  // absurd length
       }) {
    SCOPED_TRACE(hex);
    const auto buf = unhex(hex);
    protowire::Reader r(buf);
    auto f = r.next();
    EXPECT_FALSE(f);
    EXPECT_TRUE(r.done());  // a loop on done() cannot spin on the error
  }
}

}  // namespace
}  // namespace peerexit::crypto
