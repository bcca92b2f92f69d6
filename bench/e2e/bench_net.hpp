#pragma once
// Plain loopback sockets for the benchmarks: dialing, the in-process relay
// every tunnel is weighed against, and an echo exchange through a socket.
#include <optional>
#include <string>
#include <string_view>

namespace peerexit::e2e {

std::string base64(std::string_view in);
// A loopback address of its own, so a target on port 443 collides with
// nobody else's.
std::string random_loopback();
// Connected TCP socket to ip:port with both directions bounded by
// `limit_seconds` per call, or -1.
int dial(const std::string& ip, int port, int limit_seconds = 30);
bool write_all(int fd, const char* p, std::size_t n);

// The baseline: `count` connections side by side through a relay on
// 127.0.0.1 (a thread per direction) to ip:port, an echoing target, each
// carrying bytes / count each way. Seconds until the last is back, or
// nullopt when any failed.
std::optional<double> relay_tunnels(const std::string& ip, int port, long bytes, int count);

}  // namespace peerexit::e2e
