// The TLS 1.3 record layer without I/O. Received bytes go into an input
// buffer; Next() takes one whole record off it and, once the read keys are
// set, decrypts it in place. Outgoing records are built (and encrypted in
// place) at the end of an output buffer that the caller drains. Both buffers
// keep their capacity, so steady traffic allocates nothing per record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/component/tls/uclient/crypto.h"
#include "core/component/tls/uclient/tls12.h"

namespace core::tls::uclient {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

constexpr size_t kMaxPlaintext = 16384;
constexpr size_t kMaxCiphertext = kMaxPlaintext + 256;
constexpr size_t kRecordHeader = 5;

class RecordLayer {
 public:
  RecordLayer();

  // Input. InputSpace returns at least min writable bytes at the end of the
  // input buffer; CommitInput makes n of them part of the input.
  std::span<uint8_t> InputSpace(size_t min);
  void CommitInput(size_t n);
  void Feed(std::span<const uint8_t> bytes);

  struct Record {
    uint8_t Type = 0;
    std::span<uint8_t> Payload;  // valid until the next InputSpace/Feed
  };
  // The next whole record, decrypted when the read cipher is active; nullopt
  // when more bytes are needed. On failure alert is the alert to send.
  Result<std::optional<Record>> Next(uint8_t& alert);

  // Decrypted application data not yet handed out. Kept across input
  // compaction.
  void HoldPlain(std::span<uint8_t> payload);
  std::span<const uint8_t> Plain() const;
  void ConsumePlain(size_t n);
  // Bytes received and not yet decrypted (whole or partial records).
  std::span<const uint8_t> RawPending() const;
  // Drops n raw bytes: for an owner that takes the stream over below TLS.
  void ConsumeRaw(size_t n) { in_start_ += std::min(n, in_end_ - in_start_); }

  // Output. Splits data into records of at most MaxFragment bytes,
  // encrypted when the write cipher is active.
  Error Write(uint8_t type, std::span<const uint8_t> data);
  std::span<const uint8_t> Output() const;
  void ConsumeOutput(size_t n);
  // Moves the pending output into `into` (its old contents are dropped). The
  // two vectors trade storage, so an owner that alternates between them can
  // write one batch while the next is being built, without allocating.
  void TakeOutput(std::vector<uint8_t>& into);

  RecordCipher& ReadCipher() { return read_; }
  RecordCipher& WriteCipher() { return write_; }
  void SetMaxFragment(size_t n) { max_fragment_ = n; }
  // The first ClientHello's record says TLS 1.0; a second one (after a
  // HelloRetryRequest) says TLS 1.2.
  void SetPlainHandshakeVersionTLS12() { plain_handshake_minor_ = 3; }
  // TLS 1.2: from now on records in that direction are protected this way
  // (set at the ChangeCipherSpec). Records keep their real content type.
  void SetRead12(std::unique_ptr<RecordCipher12> c) { read12_ = std::move(c); }
  void SetWrite12(std::unique_ptr<RecordCipher12> c) { write12_ = std::move(c); }
  bool Read12Active() const { return read12_ != nullptr; }
  bool Write12Active() const { return write12_ != nullptr; }

 private:
  void Compact();
  std::vector<uint8_t> in_;
  size_t in_start_ = 0;  // first raw byte not yet taken as a record
  size_t in_end_ = 0;
  size_t plain_begin_ = 0, plain_end_ = 0;
  std::vector<uint8_t> out_;
  size_t out_start_ = 0;
  RecordCipher read_, write_;
  size_t max_fragment_ = kMaxPlaintext;
  uint8_t plain_handshake_minor_ = 1;
  std::unique_ptr<RecordCipher12> read12_, write12_;
};

}  // namespace core::tls::uclient
