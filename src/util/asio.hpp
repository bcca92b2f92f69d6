#pragma once
// The one way into Asio for the whole project. g++ 12 needs <utility>
// before the Asio headers, so nobody includes <boost/asio...> directly.
#include <utility>

#include <boost/asio.hpp>

namespace peerexit {
namespace asio = boost::asio;
using boost::system::error_code;
template <class T = void>
using awaitable = asio::awaitable<T>;
using asio::use_awaitable;
using SteadyClock = std::chrono::steady_clock;
}  // namespace peerexit
