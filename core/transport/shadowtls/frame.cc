/*
 * Cuts a byte stream into TLS records and makes or checks the short tags inside them. Input enters
 * through Space and Commit and leaves through Next, whose frames are views into the buffer, not
 * copies. The tag checks work on a copy of the caller's HMAC state and store it back only on a
 * match, which lets ClassifyV3 try two states on one record.
 */
#include "core/transport/shadowtls/frame.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>

#include <fmt/format.h>

namespace core::transport::shadowtls {

std::span<uint8_t> FrameReader::Space(size_t min) {
  if (buf_.size() - end_ < min) {
    // Sliding unread bytes to the front comes before growing, so consumed space is reused. Either
    // step invalidates frames handed out earlier.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (buf_.size() - end_ < min) buf_.resize(end_ + min);
  }
  return {buf_.data() + end_, buf_.size() - end_};
}

void FrameReader::Append(std::span<const uint8_t> bytes) {
  std::span<uint8_t> room = Space(bytes.size());
  std::copy(bytes.begin(), bytes.end(), room.begin());
  Commit(bytes.size());
}

Result<std::optional<Frame>> FrameReader::Next() {
  const size_t have = end_ - start_;
  if (have < kHeaderSize) {
    // Rewinding an empty buffer costs nothing and spares Space a later move.
    if (have == 0) start_ = end_ = 0;
    return std::optional<Frame>();
  }
  uint8_t* h = buf_.data() + start_;
  // The error paths leave start_ where it is, so calling Next again meets the same bytes and fails
  // again.
  if (h[0] < kChangeCipherSpec || h[0] > kApplicationData) {
    return Error::New(fmt::format("shadowtls: unexpected record type {}", h[0]));
  }
  if (h[1] != 3) return Error::New("shadowtls: not a TLS record");
  const size_t n = (size_t{h[3]} << 8) | h[4];
  // Checked before waiting for the body, so an oversized length fails at once instead of filling
  // the buffer.
  if (n > kMaxPayload) return Error::New(fmt::format("shadowtls: record of {} bytes is too long", n));
  if (have < kHeaderSize + n) return std::optional<Frame>();
  Frame f;
  f.Type = h[0];
  f.Bytes = {h, kHeaderSize + n};
  f.Payload = {h + kHeaderSize, n};
  start_ += kHeaderSize + n;
  return std::optional<Frame>(f);
}

void PutHeader(std::vector<uint8_t>& out, uint8_t type, size_t n) {
  // n must fit in 16 bits, high byte first: 16388 is stored as 0x40 0x04.
  out.insert(out.end(), {type, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
}

void PutHeader(std::span<uint8_t, kHeaderSize> out, uint8_t type, size_t n) {
  out[0] = type;
  out[1] = 3;
  out[2] = 3;
  out[3] = static_cast<uint8_t>(n >> 8);
  out[4] = static_cast<uint8_t>(n);
}

std::array<uint8_t, kTagSize> NextTag(HmacSha1& h, std::span<const uint8_t> data) {
  h.Write(data);
  std::array<uint8_t, 20> sum = h.Sum();
  std::array<uint8_t, kTagSize> tag;
  std::copy_n(sum.begin(), kTagSize, tag.begin());
  // Feeding the tag back chains the records: a lost or reordered one makes the following tags
  // fail.
  h.Write(tag);
  return tag;
}

bool CheckTag(HmacSha1& h, std::span<const uint8_t> payload) {
  if (payload.size() < kTagSize) return false;
  HmacSha1 next = h;
  std::array<uint8_t, kTagSize> tag = NextTag(next, payload.subspan(kTagSize));
  if (CRYPTO_memcmp(tag.data(), payload.data(), kTagSize) != 0) return false;
  h = next;
  return true;
}

bool CheckHandshakeTag(HmacSha1& h, std::span<const uint8_t> payload) {
  // A tag with no data behind it is refused here, while CheckTag accepts one.
  if (payload.size() <= kTagSize) return false;
  HmacSha1 next = h;
  next.Write(payload.subspan(kTagSize));
  std::array<uint8_t, 20> sum = next.Sum();
  if (CRYPTO_memcmp(sum.data(), payload.data(), kTagSize) != 0) return false;
  h = next;
  return true;
}

Result<V3Kind> ClassifyV3(const Frame& f, HmacSha1& verify, HmacSha1& ignore) {
  if (f.Type != kApplicationData) {
    return Error::New(fmt::format("shadowtls: unexpected record type {} after the handshake", f.Type));
  }
  // A failed check leaves verify untouched, so a late handshake record does not disturb the data
  // chain.
  if (CheckTag(verify, f.Payload)) return V3Kind::kData;
  if (CheckHandshakeTag(ignore, f.Payload)) return V3Kind::kIgnored;
  return Error::New("shadowtls: record authentication failed");
}

Error CheckV2(const Frame& f) {
  if (f.Type == kApplicationData) return {};
  return Error::New(fmt::format("shadowtls: unexpected record type {} after the handshake", f.Type));
}

}  // namespace core::transport::shadowtls
