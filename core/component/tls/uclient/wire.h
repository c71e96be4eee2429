// Big-endian byte writer and bounds-checked reader for TLS wire structures.
// The reader never throws: every Read* returns false once the input is short,
// and stays failed, so parsers check once at the end of a structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace core::tls::uclient {

class ByteWriter {
 public:
  explicit ByteWriter(std::vector<uint8_t>& out) : out_(out) {}

  void U8(uint8_t v) { out_.push_back(v); }
  void U16(uint16_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 8));
    out_.push_back(static_cast<uint8_t>(v));
  }
  void U24(uint32_t v) {
    out_.push_back(static_cast<uint8_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void Bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }

  // Starts a length-prefixed block of width 1, 2 or 3 bytes; End() fills the
  // length in. Blocks nest.
  size_t Begin(int width) {
    size_t at = out_.size();
    for (int i = 0; i < width; i++) out_.push_back(0);
    return at | (static_cast<size_t>(width) << 56);
  }
  void End(size_t mark) {
    int width = static_cast<int>(mark >> 56);
    size_t at = mark & ((size_t{1} << 56) - 1);
    size_t len = out_.size() - at - width;
    for (int i = width - 1; i >= 0; i--) {
      out_[at + i] = static_cast<uint8_t>(len);
      len >>= 8;
    }
  }
  size_t Size() const { return out_.size(); }

 private:
  std::vector<uint8_t>& out_;
};

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(std::span<const uint8_t> in) : in_(in) {}

  bool ok() const { return ok_; }
  bool Empty() const { return in_.empty(); }
  size_t Remaining() const { return in_.size(); }
  std::span<const uint8_t> Rest() const { return in_; }

  bool U8(uint8_t& v) {
    if (!Need(1)) return false;
    v = in_[0];
    in_ = in_.subspan(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (!Need(2)) return false;
    v = static_cast<uint16_t>(in_[0] << 8 | in_[1]);
    in_ = in_.subspan(2);
    return true;
  }
  bool U24(uint32_t& v) {
    if (!Need(3)) return false;
    v = uint32_t{in_[0]} << 16 | uint32_t{in_[1]} << 8 | in_[2];
    in_ = in_.subspan(3);
    return true;
  }
  bool Bytes(size_t n, std::span<const uint8_t>& out) {
    if (!Need(n)) return false;
    out = in_.first(n);
    in_ = in_.subspan(n);
    return true;
  }
  // A block with a 1-, 2- or 3-byte length prefix, as a sub-reader.
  bool Prefixed(int width, ByteReader& sub) {
    uint32_t n = 0;
    bool got = width == 1 ? ([&] { uint8_t b; bool r = U8(b); n = b; return r; }())
               : width == 2 ? ([&] { uint16_t b; bool r = U16(b); n = b; return r; }())
                            : U24(n);
    std::span<const uint8_t> body;
    if (!got || !Bytes(n, body)) return false;
    sub = ByteReader(body);
    return true;
  }

 private:
  bool Need(size_t n) {
    if (!ok_ || in_.size() < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> in_;
  bool ok_ = true;
};

}  // namespace core::tls::uclient
