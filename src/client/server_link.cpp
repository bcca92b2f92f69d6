/*
 * Picks a randomly spread wait around a given period, drawing from the caller's generator.
 */
#include "client/server_link.hpp"

#include <algorithm>

namespace peerexit::client {

std::chrono::nanoseconds jittered(std::chrono::nanoseconds period, std::mt19937_64& rng) {
  using std::chrono::milliseconds;
  const auto ms = std::chrono::duration_cast<milliseconds>(period).count();
  // 1000 ms gives a spread of 200, so 800 to 1200; under 5 ms it is 0.
  const auto spread = ms / 5;
  std::uniform_int_distribution<std::int64_t> pick(ms - spread, ms + spread);
  // The floor keeps a zero period from giving no wait.
  return milliseconds(std::max<std::int64_t>(pick(rng), 1));
}

}  // namespace peerexit::client
