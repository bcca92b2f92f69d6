/*
 * Gives the errc values a Boost error category, so they travel as ordinary error_codes next to the
 * platform's own. The code holds just the number, and message() looks up the text when asked.
 */
#include "util/errors.hpp"

namespace peerexit {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "peerexit"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::ok: return "ok";
      case errc::eof: return "EOF";
      case errc::unexpected_eof: return "unexpected EOF";
      case errc::short_buffer: return "short buffer";
      case errc::timeout: return "i/o timeout";
      case errc::closed: return "use of closed network connection";
      case errc::reset: return "stream reset";
      case errc::canceled: return "context canceled";
      case errc::deadline_exceeded: return "context deadline exceeded";
      case errc::protocol_error: return "protocol error";
      case errc::limit_exceeded: return "resource limit exceeded";
    }
    // Reached by an integer that is no errc value, which an error_code can still carry.
    return "unknown error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // One shared object: Boost compares categories like this one, built without an id, by address,
  // so a second instance would make equal codes differ.
  static const Category c;
  return c;
}

}  // namespace peerexit
