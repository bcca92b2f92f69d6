// GnuTLS and ngtcp2 are opened on first need: a library that is missing or
// is not the one expected gives an error naming it, and the real one loads
// once.
#include "p2p/quic/libs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace peerexit::p2p::quic {
namespace {

TEST(QuicLibs, AMissingOrWrongLibraryIsNamedAndTheRealOneLoadsOnce) {
  struct Case {
    const char* soname;
    const char* error;
  } cases[] = {
      {"libpeerexit-absent.so.0", "cannot load the QUIC libraries: libpeerexit-absent.so.0"},
      // ngtcp2 without its GnuTLS helper: the ngtcp2 functions are there.
      {"libngtcp2.so.9", "the QUIC libraries lack gnutls_alpn_set_protocols"},
  };
  for (const auto& c : cases) {
    QuicLibs table;
    EXPECT_THAT(open_quic_libs(c.soname, table), ::testing::HasSubstr(c.error)) << c.soname;
    EXPECT_EQ(table.ngtcp2_conn_del, nullptr) << c.soname << ": nothing left half filled";
  }
  std::string why;
  const QuicLibs* libs = load_quic_libs(&why);
  ASSERT_NE(libs, nullptr) << why;
  EXPECT_NE(libs->ngtcp2_conn_client_new_versioned, nullptr);
  EXPECT_NE(libs->gnutls_init, nullptr);
  EXPECT_EQ(load_quic_libs(), libs);
}

}  // namespace
}  // namespace peerexit::p2p::quic
