#pragma once
// Settings of a yamux session. The defaults are what go-yamux peers expect.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "p2p/yamux/frame.hpp"

namespace peerexit::p2p::yamux {

struct Config {
  using Clock = std::chrono::steady_clock;

  // Receive window each stream starts with (at least kInitialWindow; more is
  // granted with the SYN / ACK) and the most auto-tuning may grow it to.
  std::uint32_t initial_window = kInitialWindow;
  std::uint32_t max_window = 16 * 1024 * 1024;
  // Largest data payload we put in one frame (64 KiB frames with header).
  std::uint32_t max_frame_payload = 64 * 1024 - kHeaderSize;

  // Streams the peer opened that we have not acknowledged yet; a SYN beyond
  // this is answered with RST. The same bound holds back our own opens
  // while the peer has not acknowledged them.
  std::size_t accept_backlog = 256;
  // Streams held at once (either side opened them); a SYN beyond this is
  // answered with RST. 0: no limit.
  std::size_t max_streams = 1024;

  // Ping after this much silence from the peer; the session fails when the
  // answer takes longer than keepalive_timeout. 0 turns keep-alive off.
  Clock::duration keepalive_interval = std::chrono::seconds(30);
  Clock::duration keepalive_timeout = std::chrono::seconds(10);
  // Send one ping at start to learn the round-trip time window auto-tuning
  // needs.
  bool measure_rtt = true;

  // Bytes of encoded frames waiting for the connection beyond which stream
  // writes wait, and beyond which the session stops reading the connection
  // (only control frames can push it that far).
  std::size_t write_high_water = 256 * 1024;
  std::size_t read_pause_output = 1024 * 1024;
  // Received payload pieces this big stay as slices of the block the
  // session read them into instead of being copied; at least half the
  // session's 64 KiB block, so a stream holds at most twice what it has
  // buffered.
  std::size_t slice_from = 32 * 1024;
  // How long close() waits to flush the GoAway before cutting the connection.
  Clock::duration close_timeout = std::chrono::seconds(5);
  // After that, how long the secure channel's own goodbye (TLS
  // close_notify) may wait for the peer's answer.
  Clock::duration goodbye_timeout = std::chrono::milliseconds(300);

  // Time source for RTT measurement and window auto-tuning (tests inject one).
  std::function<Clock::time_point()> clock;
};

}  // namespace peerexit::p2p::yamux
