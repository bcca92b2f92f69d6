/*
 * Turns a proxied request into a dial: the family fields are taken out of its header, its
 * authority is split, and both results go to the dialer.
 */
#include "client/family.hpp"

namespace peerexit::client {

dialer::Family take_family(Header& header, const FamilyFields& names) {
  const bool wants_v6 = !header.get(names.ipv6).empty();
  if (wants_v6) header.del(names.ipv6);
  // Looked up even when IPv6 was not asked for, so the field is removed either way. With both
  // fields set the answer is Family::any.
  const bool cancelled = !header.get(names.ipv4).empty();
  if (cancelled) header.del(names.ipv4);
  return wants_v6 && !cancelled ? dialer::Family::ipv6_only : dialer::Family::any;
}

Authority split_authority(std::string_view authority) {
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) return {std::string(authority), {}};
  auto host = authority.substr(0, colon);
  // The size check comes first because ":443" gives an empty host, on which front() and back() are
  // undefined.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return {std::string(host), std::string(authority.substr(colon + 1))};
}

awaitable<Result<std::unique_ptr<ByteStream>>> dial_tunnel_target(dialer::Dialer& dialer, Request& req,
                                                                const FamilyFields& names, Context stop) {
  const auto family = take_family(req.header, names);
  Authority authority = split_authority(req.host);
  co_return co_await dialer.Dial(std::move(authority.host), std::move(authority.port), family, std::move(stop));
}

}  // namespace peerexit::client
