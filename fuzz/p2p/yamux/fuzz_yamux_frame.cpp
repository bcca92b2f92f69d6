// The yamux core driven by arbitrary input: the bytes are both the peer's
// frames and a script of stream operations. Whatever happens, the core must
// not crash, must keep each stream's buffer within its window, and every
// frame it sends must be well formed (and never data with FIN), and no
// window may grow past what the streams' shared memory budget granted.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "p2p/yamux/core.hpp"

using namespace peerexit::p2p::yamux;

namespace {

// Walks the core's output as one byte stream, frame by frame.
struct OutputChecker {
  std::vector<std::uint8_t> pending;
  std::uint32_t max_payload;

  void add(const std::vector<std::uint8_t>& out) {
    pending.insert(pending.end(), out.begin(), out.end());
    std::size_t pos = 0;
    while (pending.size() - pos >= kHeaderSize) {
      Header h = decode(pending.data() + pos);
      if (h.version != kVersion || !known_type(static_cast<std::uint8_t>(h.type))) std::abort();
      std::size_t body = 0;
      if (h.type == FrameType::data) {
        if (h.has(flag::fin) || h.length > max_payload) std::abort();
        body = h.length;
      }
      if (pending.size() - pos - kHeaderSize < body) break;
      pos += kHeaderSize + body;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
  }
};

// One budget for every stream, as a peer's streams share the peer's.
struct SharedBudget final : peerexit::p2p::MemoryBudget {
  explicit SharedBudget(std::size_t cap) : cap(cap) {}
  bool grow(std::size_t bytes) override {
    if (bytes > cap - taken) return false;
    taken += bytes;
    return true;
  }
  std::size_t cap, taken = 0;
};

// One operation of the script: the opcode's low bits pick it, the rest
// sizes it. Returns how many input bytes it consumed after the opcode.
std::size_t apply(Core& core, std::uint8_t op, std::uint32_t id, const std::uint8_t* data, std::size_t size,
                  std::size_t at, std::vector<std::uint32_t>& ids, const std::shared_ptr<SharedBudget>& budget) {
  static std::uint8_t buf[4096];
  switch (op & 7) {
    case 0:
    case 1:
    case 2: {  // peer bytes
      std::size_t n = std::min<std::size_t>(size - at, 1 + (op >> 3) * 4);
      if (op & 0x80) {
        // As the session does: bytes in a block of their own, which
        // payload slices keep alive (small slices here, see slice_from).
        std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[n]);
        std::memcpy(block.get(), data + at, n);
        core.feed(block, block.get(), n);
      } else {
        core.feed(data + at, n);
      }
      return n;
    }
    case 3:
      if (auto r = core.open()) {
        ids.push_back(*r);
        core.set_budget(*r, budget);
      }
      break;
    case 4: core.read(id, buf, 1 + (op >> 3) * 97 % sizeof buf); break;
    case 5: core.write(id, data, std::min<std::size_t>(size, 1 + (op >> 3) * 301)); break;
    case 6:
      switch (op >> 6) {
        case 0: core.close_write(id); break;
        case 1: core.close(id); break;
        case 2: core.reset(id); break;
        default: core.release(id); break;
      }
      break;
    case 7:
      if (op & 0x80) core.send_ping(); else core.go_away(op >> 4);
      break;
  }
  return 0;
}

// No stream holds more than its window, and no window outgrows what the
// shared budget granted.
void check_windows(const Core& core, const Config& cfg, const std::vector<std::uint32_t>& ids,
                   const SharedBudget& budget) {
  for (std::uint32_t s : ids) {
    if (!core.has_stream(s)) continue;
    if (core.buffered(s) > core.recv_window(s)) std::abort();
    if (core.recv_window(s) > cfg.initial_window + budget.taken) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Config cfg;
  cfg.accept_backlog = 1 + data[0] % 8;
  cfg.max_streams = 1 + data[0] % 16;
  cfg.max_frame_payload = 1 + data[1] * 64u;
  cfg.write_high_water = 4096;
  cfg.slice_from = 1 + data[1] % 32;
  Core core((data[0] & 0x80) != 0, cfg);
  auto budget = std::make_shared<SharedBudget>((data[1] % 4) * std::size_t{kInitialWindow});
  OutputChecker check{{}, cfg.max_frame_payload};
  std::vector<std::uint32_t> ids;
  std::vector<std::uint8_t> out;
  std::size_t i = 2;
  while (i < size) {
    std::uint8_t op = data[i++];
    std::uint32_t id = ids.empty() ? 1 : ids[op % ids.size()];
    i += apply(core, op, id, data, size, i, ids, budget);
    for (std::uint32_t a : core.take_accepted()) {
      ids.push_back(a);
      core.set_budget(a, budget);
    }
    core.take_woken();
    check_windows(core, cfg, ids, *budget);
    core.take_output(out);
    check.add(out);
  }
  core.shutdown();
  for (std::uint32_t s : ids) core.release(s);
  if (core.num_streams() != 0) std::abort();
  return 0;
}
