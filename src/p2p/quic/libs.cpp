#include "p2p/quic/libs.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace peerexit::p2p::quic {
namespace {

struct Loaded {
  QuicLibs table;
  std::string why;
};

// ngtcp2's GnuTLS helper needs ngtcp2 and GnuTLS: opening it opens both.
const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded l;
    l.why = open_quic_libs(PEEREXIT_QUIC_CRYPTO_SONAME, l.table);
    return l;
  }();
  return l;
}

}  // namespace

// dlsym on the handle searches the library and then what it depends on.
std::string open_quic_libs(const char* soname, QuicLibs& table) {
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* e = ::dlerror();
    return std::string("cannot load the QUIC libraries: ") + (e != nullptr ? e : soname);
  }
  std::string why;
#define PEEREXIT_QUIC_LIB_RESOLVE(name)                                           \
  table.name = reinterpret_cast<decltype(table.name)>(::dlsym(handle, #name)); \
  if (table.name == nullptr && why.empty()) why = "the QUIC libraries lack " #name;
  PEEREXIT_QUIC_LIB_FUNCTIONS(PEEREXIT_QUIC_LIB_RESOLVE)
#undef PEEREXIT_QUIC_LIB_RESOLVE
  if (!why.empty()) {
    table = QuicLibs{};
    ::dlclose(handle);
  }
  return why;
}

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
