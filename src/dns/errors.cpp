/*
 * Gives the dns::errc values their error category and texts. A code made from such a value carries
 * the number and a reference to the one category object, whose message() is asked for the text.
 */
#include "dns/errors.hpp"

#include <string>

namespace peerexit::dns {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "peerexit.dns"; }
  std::string message(int ev) const override {
    switch (static_cast<errc>(ev)) {
      case errc::no_such_host: return "no such host";
      case errc::server_misbehaving: return "server misbehaving";
      case errc::lame_referral: return "lame referral";
      case errc::cannot_unmarshal: return "cannot unmarshal DNS message";
      case errc::cannot_marshal: return "cannot marshal DNS message";
      case errc::invalid_response: return "invalid DNS response";
      case errc::no_answer: return "no answer from DNS server";
      case errc::not_found: return "ip addresses were not found";
    }
    // Reached by numbers outside the enum, such as 0.
    return "unknown DNS error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Category objects without an id compare by address, so every code must refer to this single
  // instance.
  static const Category c;
  return c;
}

}  // namespace peerexit::dns
