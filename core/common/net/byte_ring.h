// Received bytes waiting for their reader: a ring that grows to the most it
// held (no allocation while it holds no more than that). Once a ring past
// kKeep bytes is drained its memory goes back, so a stream that once
// buffered a burst does not hold it for the rest of its life. Not
// thread-safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace core::net {

class ByteRing {
 public:
  static constexpr size_t kKeep = 256 * 1024;
  size_t Size() const { return size_; }
  size_t Capacity() const { return buf_.size(); }
  void Append(std::span<const uint8_t> p) {
    if (p.empty()) return;
    if (size_ + p.size() > buf_.size()) Grow(size_ + p.size());
    size_t tail = (head_ + size_) % buf_.size();
    const size_t first = std::min(p.size(), buf_.size() - tail);
    std::memcpy(buf_.data() + tail, p.data(), first);
    std::memcpy(buf_.data(), p.data() + first, p.size() - first);
    size_ += p.size();
  }
  size_t Take(std::span<uint8_t> out) {
    const size_t n = std::min(out.size(), size_);
    if (n == 0) return 0;
    const size_t first = std::min(n, buf_.size() - head_);
    std::memcpy(out.data(), buf_.data() + head_, first);
    std::memcpy(out.data() + first, buf_.data(), n - first);
    head_ = (head_ + n) % buf_.size();
    size_ -= n;
    if (size_ == 0) {
      head_ = 0;
      if (buf_.size() > kKeep) std::vector<uint8_t>().swap(buf_);
    }
    return n;
  }
  void Clear() {
    head_ = size_ = 0;
    std::vector<uint8_t>().swap(buf_);
  }

 private:
  void Grow(size_t need) {
    size_t cap = std::max<size_t>(buf_.size() * 2, 16 * 1024);
    while (cap < need) cap *= 2;
    std::vector<uint8_t> next(cap);
    const size_t n = size_;
    Take(std::span(next).first(n));
    buf_ = std::move(next);
    head_ = 0;
    size_ = n;
  }
  std::vector<uint8_t> buf_;
  size_t head_ = 0, size_ = 0;
};

}  // namespace core::net
