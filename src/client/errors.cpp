/*
 * Gives the client's error codes their texts through one boost error category, so an Errc can
 * travel as an ordinary error_code.
 */
#include "client/errors.hpp"

namespace peerexit::client {
namespace {

class Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "client"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::already_connected: return "connection is already initialized";
      case Errc::servers_not_found: return "servers not found";
      case Errc::failed_connect: return "failed to connect to any server";
      case Errc::failed_dial: return "failed to dial";
      case Errc::no_interfaces: return "can't find any network interface suitable for data processing";
    }
    return "unknown client error";
  }
};

}  // namespace

const boost::system::error_category& category() {
  // Error codes compare categories by address, so there must be one instance; being
  // function-local, it exists whenever the header's constants first ask for it.
  static const Category c;
  return c;
}

}  // namespace peerexit::client
