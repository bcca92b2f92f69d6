#pragma once
// Errors as values across module boundaries. An Error is a text, optionally
// tied to an error_code so callers can test for well-known outcomes, and
// optionally a list of causes (the logger writes them as "<key>Causes").
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>
#include <tl/expected.hpp>

namespace peerexit {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(boost::system::error_code code)  // NOLINT: implicit by design
      : code_(code), text_(code.message()) {}
  Error(boost::system::error_code code, std::string text)
      : code_(code), text_(std::move(text)) {}

  const std::string& text() const { return text_; }
  boost::system::error_code code() const { return code_; }
  const std::vector<Error>& causes() const { return causes_; }
  Error& with_causes(std::vector<Error> c) {
    causes_ = std::move(c);
    return *this;
  }

  // Sentinel errors (made once, compared by identity) carry a code of their
  // own category; comparing codes is how identity is checked.
  bool is(boost::system::error_code c) const { return code_ && code_ == c; }

 private:
  boost::system::error_code code_;
  std::string text_;
  std::vector<Error> causes_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }
inline tl::unexpected<Error> fail(std::string text) { return tl::unexpected<Error>(Error(std::move(text))); }
inline tl::unexpected<Error> fail(boost::system::error_code c) { return tl::unexpected<Error>(Error(c)); }

}  // namespace peerexit
