#pragma once
// A server peer built from our own libp2p library, for the benchmark only:
// it listens on 127.0.0.1, authorizes the agent that dials it and opens
// "/proxy/0.0.1" streams to it, all on an io_context thread of its own, so
// the server side costs little next to the agent.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace peerexit::bench {

class LoopbackPeer {
 public:
  LoopbackPeer();
  ~LoopbackPeer();
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  bool ok() const;
  // "/ip4/127.0.0.1/tcp/<port>/p2p/<id>"
  std::string addr() const;
  // True once an agent connected and got its authorization answered.
  bool wait_authorized(std::chrono::seconds limit) const;
  // CONNECT to `host_port`, then `bytes` each way to an echoing target:
  // the seconds from the reply to the last byte back, or nullopt.
  std::optional<double> tunnel(const std::string& host_port, long bytes, std::chrono::seconds limit);
  // `count` such tunnels side by side, bytes / count each, reset once
  // done: the seconds from the first open to the last byte back.
  std::optional<double> tunnels(const std::string& host_port, long bytes, int count, std::chrono::seconds limit);
  // One plain request on its own stream, our side closed after it: the
  // seconds until the agent ended the stream with a non-empty answer.
  std::optional<double> request(const std::string& request, std::chrono::seconds limit);
  // Opens `count` CONNECT tunnels and keeps them open; how many got a reply.
  int open_tunnels(const std::string& host_port, int count, std::chrono::seconds limit);
  // Resets every tunnel kept by open_tunnels.
  void close_tunnels();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::thread thread_;
};

}  // namespace peerexit::bench
