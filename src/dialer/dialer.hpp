#pragma once
// How the proxy handlers reach target sites. The dialer knows nothing of
// HTTP: it is told a host, a port and an address family, and the target
// policy decides what may be connected to.
#include <functional>
#include <memory>
#include <string>

#include "util/asio.hpp"
#include "util/byte_stream.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace peerexit::dialer {

// Connects to `address` (host:port) over `network` ("tcp"). Any number of
// calls may run at once.
using DialFunc = std::function<awaitable<Result<std::unique_ptr<ByteStream>>>(
    const Context& ctx, std::string network, std::string address)>;

// Which addresses of a target name a dial may use.
enum class Family {
  any,       // every address, in the order the lookup gave them
  ipv6_only,  // IPv6 addresses only
};

class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected TCP connection to a CONNECT target (`host` a name or an IP
  // literal without brackets, `port` as the request wrote it), or an
  // error; never neither. The end of `stop` ends the lookup or the
  // connect under way at once (errc::canceled): a shutdown does not wait
  // for a silent name server or target. (Overriders keep the default.)
  virtual awaitable<Result<std::unique_ptr<ByteStream>>> Dial(std::string host, std::string port, Family family,
                                                              Context stop = Context::background()) = 0;
  // The dial function for the plain forwarding path's HTTP client.
  virtual Result<DialFunc> DialContext() = 0;
};

// The text of the client's ErrFailedDial: nothing could be attempted.
inline constexpr const char* kFailedDial = "failed to dial";

}  // namespace peerexit::dialer
