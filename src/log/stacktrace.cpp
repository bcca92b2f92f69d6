#include "log/stacktrace.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "util/free_memory.hpp"
#include "util/json.hpp"

#if PEEREXIT_HAVE_LIBDW
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <unistd.h>
#endif

namespace peerexit::log {
namespace {

constexpr int kMaxFrames = 64;
// Most log drivers split lines at 16 KiB and people read traces by eye: a
// trace is the frames of our own code, and no more than this as written.
constexpr std::size_t kMaxTraceJson = 2048;
constexpr std::string_view kCut = "\n...";
// Beyond this a name says no more than its start does.
constexpr std::size_t kMaxName = 200;
// Resolved frames are kept per return address: the same call sites log
// again and again, and most never need the debug information twice.
constexpr std::size_t kCacheLimit = 1024;

// The frames we keep: code from our own tree. Library code, Asio's
// templates among it, lives under an absolute system path; our sources are
// named relative to the build tree or below the source directory.
bool own_source(std::string_view file) {
  if (file.empty()) return false;
#ifdef PEEREXIT_SOURCE_DIR
  if (file.starts_with(PEEREXIT_SOURCE_DIR "/")) return true;
#endif
  return file.front() != '/';
}

// Everything before the parameter list, demangled: "peerexit::cmd::serve"
// rather than a line of nested template arguments.
std::string compact_name(const char* name) {
  if (name == nullptr || *name == '\0') return "??";
  // Versioned symbols ("__libc_start_main@@GLIBC_2.34") lose the version.
  const std::string plain(std::string_view(name).substr(0, std::string_view(name).find('@')));
  int status = 0;
  char* demangled = abi::__cxa_demangle(plain.c_str(), nullptr, nullptr, &status);
  std::string s = status == 0 && demangled != nullptr ? demangled : plain;
  std::free(demangled);

  // Coroutine bodies are clones (".actor", ".resume") of the function.
  if (auto clone = s.find(" [clone"); clone != std::string::npos) s.resize(clone);
  for (std::string_view q : {" const", " volatile", " &&", " &"}) {
    if (std::string_view(s).ends_with(q)) s.resize(s.size() - q.size());
  }
  // The parameter list is the balanced group at the end.
  if (!s.empty() && s.back() == ')') {
    int depth = 0;
    for (std::size_t i = s.size(); i-- > 0;) {
      if (s[i] == ')') ++depth;
      if (s[i] == '(' && --depth == 0) {
        if (i > 0) s.resize(i);
        break;
      }
    }
  }
  // A function template's return type comes first: drop it.
  int angle = 0, paren = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    angle += c == '<' ? 1 : c == '>' ? -1 : 0;
    paren += c == '(' ? 1 : c == ')' ? -1 : 0;
    if (c == ' ' && angle == 0 && paren == 0 && !std::string_view(s).substr(0, i).ends_with("operator")) {
      s.erase(0, i + 1);
      break;
    }
  }
  if (s.size() > kMaxName) {
    s.resize(kMaxName);
    s += "...";
  }
  return s;
}

void append_frame(std::string& out, const char* function, std::string_view file, int line) {
  if (!out.empty()) out.push_back('\n');
  out += compact_name(function);
  out += "\n\t";
  out += file.empty() ? std::string_view("??") : file;
  out.push_back(':');
  out += std::to_string(line);
}

// Where our own code is loaded: the extent of the module that holds this
// function and its file name. Frames outside it are not looked up at all
// (the dynamic linker's lookup would read through a library's symbols).
struct OwnModule {
  std::uintptr_t base = 0;
  std::uintptr_t end = 0;
  std::string name;  // "peerexit"
};

int find_own_module(dl_phdr_info* info, std::size_t, void* data) {
  auto* m = static_cast<OwnModule*>(data);
  const auto here = reinterpret_cast<std::uintptr_t>(&find_own_module);
  std::uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const auto& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    lo = std::min<std::uintptr_t>(lo, info->dlpi_addr + ph.p_vaddr);
    hi = std::max<std::uintptr_t>(hi, info->dlpi_addr + ph.p_vaddr + ph.p_memsz);
  }
  if (here < lo || here >= hi) return 0;
  m->base = info->dlpi_addr;
  m->end = hi;
  return 1;
}

const OwnModule& own_module() {
  static const OwnModule module = [] {
    OwnModule m;
    ::dl_iterate_phdr(find_own_module, &m);
    Dl_info info{};
    if (::dladdr(reinterpret_cast<void*>(&find_own_module), &info) != 0 && info.dli_fname != nullptr) {
      std::string_view path = info.dli_fname;
      const auto slash = path.rfind('/');
      m.name = path.substr(slash == std::string_view::npos ? 0 : slash + 1);
    }
    return m;
  }();
  return module;
}

#if PEEREXIT_HAVE_LIBDW

// The debug information of one capture. Reading it costs megabytes (the
// line table of each translation unit a frame lies in, about 1 MiB for one
// full of Asio's templates, and the address ranges of all of them); it is
// released when the capture is done, and the frames resolved are cached as
// text.
class Symbolizer {
 public:
  ~Symbolizer() {
    if (dwfl_ != nullptr) dwfl_end(dwfl_);
  }

  // Our frames at `pc` (inlined calls are frames of their own), or "" when
  // the code there is not ours. `fallback` is set when the binary carries
  // no debug information.
  std::string resolve(std::uintptr_t pc, std::string_view offset) {
    Dwfl_Module* mod = module(pc);
    std::string out;
    const char* symbol = mod != nullptr ? dwfl_module_addrname(mod, pc) : nullptr;
    int line = 0;
    const char* file = nullptr;
    if (Dwfl_Line* l = mod != nullptr ? dwfl_module_getsrc(mod, pc) : nullptr) {
      file = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    }
    if (file == nullptr) {
      // Without line tables (a stripped binary) nothing tells our frames
      // from the rest: keep the offset, which the unstripped build resolves.
      append_frame(out, symbol != nullptr ? symbol : "??", offset, 0);
      return out;
    }
    Dwarf_Addr bias = 0;
    Dwarf_Die* cu = dwfl_module_addrdie(mod, pc, &bias);
    Dwarf_Die* scopes = nullptr;
    const int n = cu != nullptr ? dwarf_getscopes(cu, pc - bias, &scopes) : 0;
    // Inlined calls: each is named after the inlined function and placed
    // where the code is; the call site is where the next frame out is.
    int i = 0;
    for (; i < n && dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine; ++i) {
      if (own_source(file)) append_frame(out, die_name(&scopes[i]), file, line);
      call_site(cu, &scopes[i], file, line);
    }
    if (file != nullptr && own_source(file)) {
      // The symbol table has the linkage name; debug information may only
      // have the plain one ("TestBody").
      const char* function = symbol;
      for (; function == nullptr && i < n; ++i) {
        if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram) function = die_name(&scopes[i]);
      }
      append_frame(out, function, file, line);
    }
    std::free(scopes);
    return out;
  }

 private:
  Dwfl_Module* module(std::uintptr_t pc) {
    if (dwfl_ == nullptr) {
      static const Dwfl_Callbacks callbacks = {
          .find_elf = dwfl_linux_proc_find_elf,
          .find_debuginfo = dwfl_standard_find_debuginfo,
          .section_address = nullptr,
          .debuginfo_path = nullptr,
      };
      dwfl_ = dwfl_begin(&callbacks);
      if (dwfl_ == nullptr) return nullptr;
      dwfl_report_begin(dwfl_);
      if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 || dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
        dwfl_end(dwfl_);
        dwfl_ = nullptr;
        return nullptr;
      }
    }
    return dwfl_addrmodule(dwfl_, pc);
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

  Dwfl* dwfl_ = nullptr;
};

#else

class Symbolizer {
 public:
  std::string resolve(std::uintptr_t pc, std::string_view offset) {
    Dl_info info{};
    std::string out;
    append_frame(out, ::dladdr(reinterpret_cast<void*>(pc), &info) != 0 ? info.dli_sname : nullptr, offset, 0);
    return out;
  }
};

#endif

struct Cache {
  std::mutex mu;
  std::unordered_map<std::uintptr_t, std::string> frames;
};

Cache& cache() {
  static Cache* c = new Cache;  // lives as long as the process
  return *c;
}

std::size_t json_size(std::string_view s) {
  std::string escaped;
  append_json_string(escaped, s);
  return escaped.size() - 2;  // without the quotes
}

// A frame of our code that the cache does not know yet.
struct Miss {
  std::uintptr_t pc = 0;
  std::string offset;  // "peerexit+0x3945e": the binary and the offset in it
  // Made by the capturing thread with room for a trace; filled up to that
  // room, so resolving allocates nothing that outlives it.
  std::string frames;
};

void resolve_misses(std::vector<Miss>& misses) {
  Symbolizer symbolizer;
  for (auto& m : misses) {
    const std::string frames = symbolizer.resolve(m.pc, m.offset);
    m.frames.assign(frames, 0, std::min(frames.size(), m.frames.capacity()));
  }
}

// Resolves on a thread of its own that ends with it. What libdw allocates
// there, and the thread's stack (libdw's line reader alone keeps 128 KiB
// on it), go back to the system with the thread; freed on the logging
// thread, mimalloc would keep the megabytes in that thread's heap for good.
void resolve_apart(std::vector<Miss>& misses) {
  try {
    std::thread helper([&misses] { resolve_misses(misses); });
    helper.join();
  } catch (const std::system_error&) {
    // No thread to be had: here, then, keeping the memory.
    resolve_misses(misses);
  }
  release_free_memory();
}

// The cache's frames for each of `pcs`, resolving those it lacks.
void fill_cache(Cache& c, const std::vector<std::uintptr_t>& pcs) {
  const OwnModule& own = own_module();
  std::vector<Miss> misses;
  for (const auto pc : pcs) {
    if (c.frames.contains(pc) || std::any_of(misses.begin(), misses.end(), [pc](const Miss& m) { return m.pc == pc; }))
      continue;
    if (pc < own.base || pc >= own.end) {
      c.frames.emplace(pc, std::string());
      continue;
    }
    Miss m{pc, {}, {}};
    char offset[64];
    std::snprintf(offset, sizeof offset, "+0x%jx", static_cast<std::uintmax_t>(pc - own.base));
    m.offset = own.name + offset;
    m.frames.reserve(kMaxTraceJson);
    misses.push_back(std::move(m));
  }
  if (misses.empty()) return;
  resolve_apart(misses);
  if (c.frames.size() + misses.size() > kCacheLimit) c.frames.clear();
  // Copies at their own size: the buffers were made for the worst case.
  for (const auto& m : misses) c.frames.emplace(m.pc, std::string(m.frames));
}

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

  // A return address points after the call; step back into it so the
  // line is the call's own. The last frame, the thread's entry point, is
  // left out.
  std::vector<std::uintptr_t> pcs;
  for (int i = first; i + 1 < n; ++i) pcs.push_back(reinterpret_cast<std::uintptr_t>(raw[i]) - 1);

  Cache& c = cache();
  std::lock_guard lock(c.mu);
  fill_cache(c, pcs);
  std::string out;
  std::size_t size = 0;
  for (const auto pc : pcs) {
    const auto it = c.frames.find(pc);
    if (it == c.frames.end() || it->second.empty()) continue;
    const std::string& frames = it->second;
    const std::size_t more = json_size(frames) + (out.empty() ? 0 : 2);  // "\n" is written as two bytes
    if (size + more + json_size(kCut) > kMaxTraceJson) {
      out += kCut;
      break;
    }
    if (!out.empty()) out.push_back('\n');
    out += frames;
    size += more;
  }
  return out;
}

}  // namespace peerexit::log
