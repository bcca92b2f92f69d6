#pragma once
// The plain path's connections to targets, metered like a tunnel's: every
// read from the target and every write to it goes through the household
// hook (rate limit, byte counters, data budget), heads and bodies alike.
// A dial that fails is counted by its reason.
#include <memory>

#include "dialer/dialer.hpp"
#include "limits/household.hpp"

namespace peerexit::client {

dialer::DialFunc metered_dial(dialer::DialFunc dial, std::shared_ptr<limits::Household> meter);

}  // namespace peerexit::client
