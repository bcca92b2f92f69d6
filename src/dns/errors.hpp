#pragma once
// The lookup's own failure reasons, with the texts callers see after
// "lookup <host> on <server>: ".
#include <boost/system/error_code.hpp>

#include "util/result.hpp"

namespace peerexit::dns {

enum class errc {
  no_such_host = 1,   // "no such host"
  server_misbehaving,  // "server misbehaving"
  lame_referral,       // "lame referral"
  cannot_unmarshal,    // "cannot unmarshal DNS message"
  cannot_marshal,      // "cannot marshal DNS message"
  invalid_response,    // "invalid DNS response"
  no_answer,           // "no answer from DNS server"
  not_found,           // "ip addresses were not found": resolution gave no address
};

const boost::system::error_category& category();

inline boost::system::error_code make_error_code(errc e) {
  return {static_cast<int>(e), category()};
}

}  // namespace peerexit::dns

namespace boost::system {
template <>
struct is_error_code_enum<peerexit::dns::errc> : std::true_type {};
}  // namespace boost::system
