// TLS record framing as the ShadowTLS layers see it, without I/O: a buffer
// the owner reads the network into, taken off one whole record at a time.
// The buffer keeps its storage, so steady traffic allocates nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/transport/shadowtls/hmac.h"

namespace core::transport::shadowtls {

inline constexpr size_t kHeaderSize = 5;
// The longest record payload accepted: a TLS 1.2 ciphertext bound.
inline constexpr size_t kMaxPayload = 16384 + 2048;
// Data bytes per record this side writes.
inline constexpr size_t kMaxWritePayload = 16384;
inline constexpr size_t kTagSize = 4;    // version 3 record tag
inline constexpr size_t kV2TagSize = 8;  // version 2 first-record tag

enum RecordType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

struct Frame {
  uint8_t Type = 0;
  std::span<uint8_t> Bytes;    // header and payload
  std::span<uint8_t> Payload;  // behind the header
};

class FrameReader {
 public:
  // At least min writable bytes at the end of the buffer; Commit makes n of
  // them input.
  std::span<uint8_t> Space(size_t min);
  void Commit(size_t n) { end_ += n; }
  // The next whole record (valid until the next Space), nullopt when more
  // bytes are needed, or an error for bytes that are no TLS record.
  Result<std::optional<Frame>> Next();
  // Input not yet taken as a record.
  std::span<const uint8_t> Pending() const { return {buf_.data() + start_, end_ - start_}; }
  void Append(std::span<const uint8_t> bytes);

 private:
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
};

// Appends a record header for a payload of n bytes.
void PutHeader(std::vector<uint8_t>& out, uint8_t type, size_t n);
void PutHeader(std::span<uint8_t, kHeaderSize> out, uint8_t type, size_t n);

// Tags data with the running state: the data goes in, the first four bytes
// of the sum are the tag, and the tag goes in as well.
std::array<uint8_t, kTagSize> NextTag(HmacSha1& h, std::span<const uint8_t> data);
// Checks a version 3 record payload (tag, then data) against a running
// state; on a match the state moves on as NextTag moves it.
bool CheckTag(HmacSha1& h, std::span<const uint8_t> payload);
// The handshake-phase form: the tag covers the data only, the state takes
// the data alone.
bool CheckHandshakeTag(HmacSha1& h, std::span<const uint8_t> payload);

// What a version 3 client makes of a record from the server after the
// handshake: data (tag checked with the "S" state), a record the handshake
// server sent late (tagged with the handshake state: dropped), or an error.
enum class V3Kind { kData, kIgnored };
Result<V3Kind> ClassifyV3(const Frame& f, HmacSha1& verify, HmacSha1& ignore);

// A version 2 record from the server after the handshake: its payload is
// data; any other record type is an error.
Error CheckV2(const Frame& f);

}  // namespace core::transport::shadowtls
