// Growable byte buffers recycled through DefaultBufferPool: the stream
// transports assemble frames in one before writing it. GetBuffer hands out an
// empty buffer; PutBuffer empties it (keeping its storage) and gives it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace core::pool {

// A byte sequence that grows on append, with a read offset.
class ByteBuffer {
 public:
  void Write(std::span<const uint8_t> p) { data_.insert(data_.end(), p.begin(), p.end()); }
  void WriteByte(uint8_t b) { data_.push_back(b); }
  // Moves up to p.size() unread bytes into p; returns how many.
  size_t Read(std::span<uint8_t> p);
  // The unread bytes.
  std::span<const uint8_t> Bytes() const { return {data_.data() + off_, data_.size() - off_}; }
  size_t Len() const { return data_.size() - off_; }
  size_t Cap() const { return data_.capacity(); }
  void Grow(size_t n) { data_.reserve(data_.size() + n); }
  // Length 0, read offset 0; the storage stays.
  void Reset() {
    data_.clear();
    off_ = 0;
  }

 private:
  std::vector<uint8_t> data_;
  size_t off_ = 0;
};

using ByteBufferPtr = std::unique_ptr<ByteBuffer>;

// Takes an empty buffer from DefaultBufferPool (a new one when it is empty).
ByteBufferPtr GetBuffer();
// Empties b and gives it back to DefaultBufferPool.
void PutBuffer(ByteBufferPtr b);

}  // namespace core::pool
