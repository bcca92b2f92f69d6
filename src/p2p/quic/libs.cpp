#include "p2p/quic/libs.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace peerexit::p2p::quic {
namespace {

struct Loaded {
  QuicLibs table;
  void* handle = nullptr;
  std::string why;
};

// ngtcp2's GnuTLS helper needs ngtcp2 and GnuTLS: opening it opens both,
// and symbols are looked up through its dependencies.
Loaded open_libs() {
  Loaded l;
  l.handle = ::dlopen(PEEREXIT_QUIC_CRYPTO_SONAME, RTLD_NOW | RTLD_LOCAL);
  if (l.handle == nullptr) {
    const char* e = ::dlerror();
    l.why = std::string("cannot load the QUIC libraries: ") + (e ? e : PEEREXIT_QUIC_CRYPTO_SONAME);
    return l;
  }
#define PEEREXIT_QUIC_LIB_RESOLVE(name)                                               \
  l.table.name = reinterpret_cast<decltype(l.table.name)>(::dlsym(l.handle, #name)); \
  if (l.table.name == nullptr && l.why.empty()) l.why = "the QUIC libraries lack " #name;
  PEEREXIT_QUIC_LIB_FUNCTIONS(PEEREXIT_QUIC_LIB_RESOLVE)
#undef PEEREXIT_QUIC_LIB_RESOLVE
  return l;
}

const Loaded& loaded() {
  static const Loaded l = open_libs();  // kept for the process's life
  return l;
}

}  // namespace

const QuicLibs* load_quic_libs(std::string* why) {
  const Loaded& l = loaded();
  if (!l.why.empty()) {
    if (why) *why = l.why;
    return nullptr;
  }
  return &l.table;
}

const QuicLibs& quic_libs() {
  const Loaded& l = loaded();
  if (!l.why.empty()) {
    // Callers are behind load_quic_libs(); reaching here means a bug.
    std::fprintf(stderr, "%s\n", l.why.c_str());
    std::abort();
  }
  return l.table;
}

}  // namespace peerexit::p2p::quic
