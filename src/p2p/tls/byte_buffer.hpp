#pragma once
// A growable byte buffer whose new bytes are left uninitialised: records
// are sealed straight into it, so zero-filling first would be a second
// pass over every byte sent.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

namespace peerexit::p2p::tls {

class ByteBuffer {
 public:
  unsigned char* data() { return buf_.get(); }
  const unsigned char* data() const { return buf_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }

  // n more bytes at the end, uninitialised; the pointer is valid until the
  // next grow.
  unsigned char* grow(std::size_t n) {
    if (cap_ - size_ < n) {
      const std::size_t cap = std::max(cap_ * 2, size_ + n);
      auto bigger = std::make_unique_for_overwrite<unsigned char[]>(cap);
      if (size_ > 0) std::memcpy(bigger.get(), buf_.get(), size_);
      buf_ = std::move(bigger);
      cap_ = cap;
    }
    unsigned char* p = buf_.get() + size_;
    size_ += n;
    return p;
  }
  void append(const void* p, std::size_t n) {
    if (n > 0) std::memcpy(grow(n), p, n);
  }
  // Gives back the last bytes of a grow that were not used.
  void shrink(std::size_t n) { size_ -= std::min(n, size_); }

  void swap(ByteBuffer& o) noexcept {
    buf_.swap(o.buf_);
    std::swap(size_, o.size_);
    std::swap(cap_, o.cap_);
  }

 private:
  std::unique_ptr<unsigned char[]> buf_;
  std::size_t size_ = 0;
  std::size_t cap_ = 0;
};

}  // namespace peerexit::p2p::tls
