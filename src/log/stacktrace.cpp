#include "log/stacktrace.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#if PEEREXIT_HAVE_LIBBACKTRACE
#include <backtrace.h>
#else
#include <dlfcn.h>
#include <execinfo.h>
#endif

namespace peerexit::log {
namespace {

constexpr int kMaxFrames = 128;

void append_demangled(std::string& out, const char* name) {
  if (name == nullptr || *name == '\0') {
    out += "??";
    return;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  out += status == 0 && demangled != nullptr ? demangled : name;
  std::free(demangled);
}

void append_frame(std::string& out, const char* function, const char* file, int line) {
  if (!out.empty()) out.push_back('\n');
  append_demangled(out, function);
  out += "\n\t";
  out += file != nullptr && *file != '\0' ? file : "??";
  out.push_back(':');
  out += std::to_string(line);
}

// Index of the caller's frame: the one whose return address is the one the
// logging call saw. Unwinders report "return address - 1" so that the pc
// lies inside the call instruction; accept both.
std::size_t caller_index(const std::vector<std::uintptr_t>& pcs, const void* return_address) {
  const auto ra = reinterpret_cast<std::uintptr_t>(return_address);
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    if (pcs[i] == ra || pcs[i] + 1 == ra) return i;
  }
  return 0;
}

#if PEEREXIT_HAVE_LIBBACKTRACE

void ignore_error(void*, const char*, int) {}

// One state for the whole process: it caches the parsed debug information,
// and libbacktrace never frees it anyway.
backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, ignore_error, nullptr);
  return s;
}

int collect_pc(void* data, std::uintptr_t pc) {
  auto* pcs = static_cast<std::vector<std::uintptr_t>*>(data);
  pcs->push_back(pc);
  return pcs->size() >= kMaxFrames ? 1 : 0;
}

struct Symbol {
  const char* name = nullptr;
};

void collect_symbol(void* data, std::uintptr_t, const char* symname, std::uintptr_t, std::uintptr_t) {
  static_cast<Symbol*>(data)->name = symname;
}

struct Resolve {
  std::string* out;
  std::uintptr_t pc;
  bool resolved = false;
};

const char* symbol_name(std::uintptr_t pc) {
  Symbol sym;
  backtrace_syminfo(state(), pc, collect_symbol, ignore_error, &sym);
  return sym.name;
}

// Called once per frame, inlined frames first; without debug information
// the function name comes from the symbol table instead.
int append_resolved(void* data, std::uintptr_t, const char* file, int line, const char* function) {
  auto* r = static_cast<Resolve*>(data);
  r->resolved = true;
  append_frame(*r->out, function != nullptr ? function : symbol_name(r->pc), file, line);
  return 0;
}

#endif

}  // namespace

std::string capture_stacktrace(const void* return_address) {
  std::string out;
#if PEEREXIT_HAVE_LIBBACKTRACE
  backtrace_state* st = state();
  if (st == nullptr) return out;
  std::vector<std::uintptr_t> pcs;
  pcs.reserve(32);
  backtrace_simple(st, 0, collect_pc, ignore_error, &pcs);
  if (pcs.empty()) return out;
  pcs.pop_back();  // the outermost frame (the thread's entry) says nothing
  for (std::size_t i = caller_index(pcs, return_address); i < pcs.size(); ++i) {
    Resolve r{&out, pcs[i]};
    backtrace_pcinfo(st, pcs[i], append_resolved, ignore_error, &r);
    if (!r.resolved) append_frame(out, symbol_name(pcs[i]), nullptr, 0);
  }
#else
  void* raw[kMaxFrames];
  const int n = ::backtrace(raw, kMaxFrames);
  std::vector<std::uintptr_t> pcs;
  for (int i = 0; i + 1 < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(raw[i]));
  for (std::size_t i = caller_index(pcs, return_address); i < pcs.size(); ++i) {
    Dl_info info{};
    const char* name = ::dladdr(reinterpret_cast<void*>(pcs[i]), &info) ? info.dli_sname : nullptr;
    append_frame(out, name, info.dli_fname, 0);
  }
#endif
  return out;
}

}  // namespace peerexit::log
