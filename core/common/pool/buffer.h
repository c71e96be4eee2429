// The pooled byte buffer: storage from DefaultAllocator with the filled bytes
// between a start and an end index, free room in front (headroom, for headers
// that a protocol layer prepends in place) and behind (for more data).
//
//   [0 ........ start) [start ..... end) [end ........ capacity)
//     front headroom      Bytes()          FreeBytes()
//
// Move-only; the storage goes back to the pool when the buffer is destroyed,
// reset or Release()d, on every way out. A default-constructed Buffer is null
// (no storage): it stands for "no buffer" where one is optional.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "core/common/pool/pool.h"

namespace core::pool {

// Storage and headroom of a new packet buffer (one datagram).
inline constexpr size_t kPacketBufferSize = 16384;
inline constexpr size_t kPacketHeadroom = 1024;
// The size class that stream copies use.
inline constexpr size_t kRelayBufferSize = 65536;

class Buffer {
 public:
  Buffer() = default;
  // capacity bytes from the pool (at least 1), start = end = headroom.
  static Buffer New(size_t capacity, size_t headroom = 0);
  // 16384 bytes with 1024 bytes of headroom.
  static Buffer NewPacket() { return New(kPacketBufferSize, kPacketHeadroom); }
  // A buffer holding a copy of data, with `headroom` free bytes in front.
  static Buffer Of(std::span<const uint8_t> data, size_t headroom = 0);

  Buffer(Buffer&& o) noexcept : s_(std::move(o.s_)), start_(o.start_), end_(o.end_) { o.start_ = o.end_ = 0; }
  Buffer& operator=(Buffer&& o) noexcept;
  ~Buffer() { Release(); }

  bool IsNull() const { return s_.capacity() == 0; }
  explicit operator bool() const { return !IsNull(); }
  // Returns the storage to the pool; the buffer becomes null.
  void Release();

  size_t Cap() const { return s_.capacity(); }
  size_t Start() const { return start_; }
  size_t End() const { return end_; }
  size_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return end_ == start_; }
  size_t FrontHeadroom() const { return start_; }
  size_t FreeLen() const { return Cap() - end_; }

  std::span<uint8_t> Bytes() { return {s_.data() + start_, Len()}; }
  std::span<const uint8_t> Bytes() const { return {s_.data() + start_, Len()}; }
  // The room behind the data; fill a prefix of it, then Extend(n).
  std::span<uint8_t> FreeBytes() { return {s_.data() + end_, FreeLen()}; }

  // Marks n bytes of FreeBytes() as filled. n <= FreeLen().
  void Extend(size_t n);
  // Appends a copy of data; returns how many bytes fitted.
  size_t Write(std::span<const uint8_t> data);
  // Grows the data n bytes to the front and returns those n bytes for the
  // caller to fill (a header). n <= FrontHeadroom().
  std::span<uint8_t> ExtendHeader(size_t n);
  // Drops n bytes from the front of the data (consumed). n <= Len().
  void Advance(size_t n);
  // Keeps only the first n bytes of the data. n <= Len().
  void Truncate(size_t n);
  // Empties the buffer and puts start and end at headroom.
  void Reset(size_t headroom = 0);

 private:
  Slice s_;
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace core::pool
