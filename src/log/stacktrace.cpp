#include "log/stacktrace.hpp"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#if PEEREXIT_HAVE_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#else
#include <dlfcn.h>
#endif

namespace peerexit::log {
namespace {

constexpr int kMaxFrames = 128;

void append_demangled(std::string& out, const char* name) {
  if (name == nullptr || *name == '\0') {
    out += "??";
    return;
  }
  // Versioned symbols ("__libc_start_main@@GLIBC_2.34") lose the version.
  std::string plain(std::string_view(name).substr(0, std::string_view(name).find('@')));
  int status = 0;
  char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
  out += status == 0 && demangled != nullptr ? demangled : plain.c_str();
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

#if PEEREXIT_HAVE_LIBDW

// libdw reads the binaries' debug information once and keeps it; a Dwfl is
// not safe for concurrent use, hence one lock around every lookup. The same
// call sites log again and again, so resolved frames are kept per address.
class Symbolizer {
 public:
  void append(std::string& out, std::uintptr_t pc) {
    std::lock_guard lock(mu_);
    auto it = cache_.find(pc);
    if (it == cache_.end()) {
      if (cache_.size() >= kCacheLimit) cache_.clear();
      std::string frames;
      resolve(frames, pc);
      it = cache_.emplace(pc, std::move(frames)).first;
    }
    if (!out.empty()) out.push_back('\n');
    out += it->second;
  }

 private:
  static constexpr std::size_t kCacheLimit = 4096;

  void resolve(std::string& out, std::uintptr_t pc) {
    Dwfl_Module* mod = module(pc);
    if (mod == nullptr) {
      append_frame(out, nullptr, nullptr, 0);
      return;
    }
    const char* symbol = dwfl_module_addrname(mod, pc);
    int line = 0;
    const char* file = nullptr;
    if (Dwfl_Line* l = dwfl_module_getsrc(mod, pc)) {
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
    Dwarf_Die* scopes = nullptr;
    const int n = cu != nullptr ? dwarf_getscopes(cu, pc - bias, &scopes) : 0;
    // Inlined calls are frames of their own: each is named after the
    // inlined function and placed where the code is; the call site is where
    // the next frame out is.
    for (int i = 0; i < n && dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine; ++i) {
      append_frame(out, die_name(&scopes[i]), file, line);
      call_site(cu, &scopes[i], file, line);
    }
    // The symbol table has the qualified name; debug information only the
    // plain one ("TestBody").
    const char* function = symbol;
    if (function == nullptr) {
      for (int i = 0; i < n; ++i) {
        if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) {
          function = die_name(&scopes[i]);
          break;
        }
      }
    }
    append_frame(out, function, file, line);
    std::free(scopes);
  }

  Dwfl_Module* module(std::uintptr_t pc) {
    if (dwfl_ == nullptr) report();
    Dwfl_Module* mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    if (mod == nullptr && dwfl_ != nullptr) {
      // A library loaded after the last report.
      report();
      mod = dwfl_ != nullptr ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    }
    return mod;
  }

  void report() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = nullptr,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (dwfl_ == nullptr) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }

  static const char* die_name(Dwarf_Die* die) {
    Dwarf_Attribute attr;
    for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
      if (const char* s = dwarf_formstring(dwarf_attr_integrate(die, at, &attr))) return s;
    }
    return dwarf_diename(die);
  }

  static void call_site(Dwarf_Die* cu, Dwarf_Die* inlined, const char*& file, int& line) {
    Dwarf_Attribute attr;
    Dwarf_Word file_index = 0;
    Dwarf_Word call_line = 0;
    Dwarf_Files* files = nullptr;
    std::size_t nfiles = 0;
    file = nullptr;
    line = 0;
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &call_line) == 0) {
      line = static_cast<int>(call_line);
    }
    if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &file_index) == 0 &&
        dwarf_getsrcfiles(cu, &files, &nfiles) == 0 && file_index < nfiles) {
      file = dwarf_filesrc(files, file_index, nullptr, nullptr);
    }
  }

  std::mutex mu_;
  Dwfl* dwfl_ = nullptr;
  std::unordered_map<std::uintptr_t, std::string> cache_;
};

void append_resolved(std::string& out, std::uintptr_t pc) {
  static Symbolizer* symbolizer = new Symbolizer;  // lives as long as the process
  symbolizer->append(out, pc);
}

#else

void append_resolved(std::string& out, std::uintptr_t pc) {
  Dl_info info{};
  const bool found = ::dladdr(reinterpret_cast<void*>(pc), &info) != 0;
  append_frame(out, found ? info.dli_sname : nullptr, found ? info.dli_fname : nullptr, 0);
}

#endif

}  // namespace

std::string capture_stacktrace(const void* return_address) {
  void* raw[kMaxFrames];
  const int n = ::backtrace(raw, kMaxFrames);
  // Start at the caller's frame: the one whose return address is the one
  // the logging call saw. Without a match, keep the whole stack.
  int first = 0;
  for (int i = 0; i < n; ++i) {
    if (raw[i] == return_address) {
      first = i;
      break;
    }
  }
  std::string out;
  // The last frame, the thread's entry point, is left out.
  for (int i = first; i + 1 < n; ++i) {
    // A return address points after the call; step back into it so the
    // line is the call's own.
    append_resolved(out, reinterpret_cast<std::uintptr_t>(raw[i]) - 1);
  }
  return out;
}

}  // namespace peerexit::log
