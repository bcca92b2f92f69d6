#pragma once
// Base64 as the test network's command protocol carries stream bytes.
#include <string>
#include <string_view>

namespace peerexit::e2e {

std::string base64(std::string_view in);
// Skips anything that is not a base64 digit ("=" padding included).
std::string unbase64(std::string_view in);

}  // namespace peerexit::e2e
