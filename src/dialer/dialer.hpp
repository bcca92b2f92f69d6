#pragma once
// How the proxy handlers reach target sites. Both operations take the
// request by reference and remove the two address-family fields from it, so
// those fields never travel on towards the target.
#include <functional>
#include <memory>
#include <string>

#include "dialer/request.hpp"
#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::dialer {

// Connects to `address` (host:port) over `network` ("tcp"). Any number of
// calls may run at once.
using DialFunc = std::function<awaitable<Result<std::unique_ptr<ByteStream>>>(
    const Context& ctx, std::string network, std::string address)>;

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected TCP connection to a CONNECT target, or an error; never neither.
  virtual awaitable<Result<std::unique_ptr<ByteStream>>> Dial(Request& req) = 0;
  // The dial function for the plain forwarding path's HTTP client.
  virtual Result<DialFunc> DialContext(Request& req) = 0;
};

// The text of the client's ErrFailedDial: nothing could be attempted.
inline constexpr const char* kFailedDial = "failed to dial";

}  // namespace peerexit::dialer
