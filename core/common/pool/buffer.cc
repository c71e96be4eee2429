/*
 * Moves two indexes over one pooled slice, so bytes are appended, prepended, consumed or cut
 * without shifting the rest. New and Of take the storage; Release hands it back, and move
 * assignment goes through it. The order start_ <= end_ <= Cap() holds because a count is checked
 * before an index changes, while Write copies only what fits.
 */
#include "core/common/pool/buffer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace core::pool {

Buffer Buffer::New(size_t capacity, size_t headroom) {
  if (headroom > capacity) throw std::logic_error("pool::Buffer headroom beyond capacity");
  Buffer b;
  // Get(0) would give a slice without storage, which IsNull() takes for no buffer, so New(0) asks
  // for one byte.
  b.s_ = Get(static_cast<int64_t>(std::max<size_t>(capacity, 1)));
  // Use the whole class: a 17408-byte request still has 32768 bytes behind it.
  b.s_.resize(b.s_.capacity());
  b.start_ = b.end_ = headroom;
  return b;
}

Buffer Buffer::Of(std::span<const uint8_t> data, size_t headroom) {
  Buffer b = New(headroom + data.size(), headroom);
  b.Write(data);
  return b;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    start_ = o.start_;
    end_ = o.end_;
    o.start_ = o.end_ = 0;
  }
  return *this;
}

void Buffer::Release() {
  if (s_.capacity() != 0) (void)Put(std::move(s_));  // Put's error is of no use here
  s_ = Slice();
  start_ = end_ = 0;
}

void Buffer::Extend(size_t n) {
  if (n > FreeLen()) throw std::logic_error("pool::Buffer::Extend beyond capacity");
  end_ += n;
}

size_t Buffer::Write(std::span<const uint8_t> data) {
  const size_t n = std::min(data.size(), FreeLen());
  // A null buffer has FreeLen() 0, so n is 0 and memcpy never sees its null pointer.
  if (n != 0) std::memcpy(s_.data() + end_, data.data(), n);
  end_ += n;
  return n;
}

std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  if (n > start_) throw std::logic_error("pool::Buffer::ExtendHeader beyond headroom");
  start_ -= n;
  return {s_.data() + start_, n};
}

void Buffer::Advance(size_t n) {
  if (n > Len()) throw std::logic_error("pool::Buffer::Advance beyond data");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > Len()) throw std::logic_error("pool::Buffer::Truncate beyond data");
  end_ = start_ + n;
}

void Buffer::Reset(size_t headroom) {
  if (headroom > Cap()) throw std::logic_error("pool::Buffer headroom beyond capacity");
  start_ = end_ = headroom;
}

}  // namespace core::pool
