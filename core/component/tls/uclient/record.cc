/*
 * Cuts received bytes into records and opens them in place, and builds outgoing records at the end
 * of a second buffer. Input goes through InputSpace and CommitInput, or Feed, to Next, whose
 * payload points into the input buffer; HoldPlain marks a payload to be read later through Plain
 * and ConsumePlain. Raw bytes and held plaintext share that buffer, so Compact moves both ranges
 * together. Write appends records, which ConsumeOutput or TakeOutput removes. In either direction
 * a TLS 1.2 cipher, once set, is used ahead of the TLS 1.3 one.
 */
#include "core/component/tls/uclient/record.h"

#include <cstring>

#include "core/component/tls/uclient/engine_internal.h"

namespace core::tls::uclient {

RecordLayer::RecordLayer() {
  // Input is sized because callers write into it through spans; output only reserves, as Write
  // extends it record by record.
  in_.resize(2 * (kRecordHeader + kMaxCiphertext));
  out_.reserve(4 * (kRecordHeader + kMaxCiphertext));
}

void RecordLayer::Compact() {
  // Held plaintext lies before the raw bytes, so it sets how much can be dropped. With plaintext
  // at 5..105 and raw bytes at 122..200, everything moves down by 5, to 0..100 and 117..195.
  size_t from = plain_begin_ < plain_end_ ? std::min(plain_begin_, in_start_) : in_start_;
  if (from == 0) return;
  std::memmove(in_.data(), in_.data() + from, in_end_ - from);
  in_end_ -= from;
  in_start_ -= from;
  if (plain_begin_ < plain_end_) {
    plain_begin_ -= from;
    plain_end_ -= from;
  } else {
    plain_begin_ = plain_end_ = 0;
  }
}

std::span<uint8_t> RecordLayer::InputSpace(size_t min) {
  // Moving and growing both invalidate spans handed out earlier, so growth comes only if
  // compaction freed too little.
  if (in_.size() - in_end_ < min) Compact();
  if (in_.size() - in_end_ < min) in_.resize(in_end_ + min);
  return std::span(in_).subspan(in_end_);
}

void RecordLayer::CommitInput(size_t n) { in_end_ += n; }

void RecordLayer::Feed(std::span<const uint8_t> bytes) {
  auto space = InputSpace(bytes.size());
  std::memcpy(space.data(), bytes.data(), bytes.size());
  CommitInput(bytes.size());
}

Result<std::optional<RecordLayer::Record>> RecordLayer::Next(uint8_t& alert) {
  size_t avail = in_end_ - in_start_;
  if (avail < kRecordHeader) return std::optional<Record>();
  uint8_t* h = in_.data() + in_start_;
  uint8_t type = h[0];
  size_t len = size_t{h[3]} << 8 | h[4];
  if (type < kChangeCipherSpec || type > kApplicationData) {
    alert = kAlertUnexpectedMessage;
    return Error::New("tls: unknown record type");
  }
  // Type and length are checked on the header alone, so a bad record fails before its body has
  // arrived.
  size_t max_len = read12_ ? kMaxCiphertext12 : read_.Active() ? kMaxCiphertext : kMaxPlaintext;
  if (len > max_len) {
    alert = kAlertRecordOverflow;
    return Error::New("tls: oversized record received");
  }
  if (avail < kRecordHeader + len) return std::optional<Record>();
  // The record counts as taken before it is opened, so a failure below does not leave it to be
  // read again.
  in_start_ += kRecordHeader + len;
  std::span<uint8_t> payload(h + kRecordHeader, len);

  if (read12_) {
    // TLS 1.2 protects every record type; the engine refuses a second
    // ChangeCipherSpec itself.
    auto plain = read12_->Open(std::span<const uint8_t>(h, kRecordHeader), payload);
    if (!plain) {
      alert = kAlertBadRecordMac;
      return Error::New("tls: invalid record (bad MAC)");
    }
    if (plain->size() > kMaxPlaintext) {
      alert = kAlertRecordOverflow;
      return Error::New("tls: oversized record received");
    }
    return std::optional<Record>(Record{type, *plain});
  }
  // The middlebox-compatibility ChangeCipherSpec is never encrypted.
  if (!read_.Active() || type == kChangeCipherSpec) return std::optional<Record>(Record{type, payload});
  if (type != kApplicationData) {
    alert = kAlertUnexpectedMessage;
    return Error::New("tls: unencrypted record after keys changed");
  }
  // The smallest valid record is 17 bytes: the tag and the inner type byte.
  if (len < RecordCipher::kTagLen + 1) {
    alert = kAlertBadRecordMac;
    return Error::New("tls: record too short to decrypt");
  }
  std::span<uint8_t> body = payload.first(len - RecordCipher::kTagLen);
  if (!read_.Open(std::span<const uint8_t>(h, kRecordHeader), body, payload.data() + body.size())) {
    alert = kAlertBadRecordMac;
    return Error::New("tls: invalid record (bad MAC)");
  }
  // Inner plaintext: content, the real type, then zero padding.
  size_t n = body.size();
  while (n > 0 && body[n - 1] == 0) n--;
  if (n == 0) {
    alert = kAlertUnexpectedMessage;
    return Error::New("tls: record without content type");
  }
  uint8_t inner = body[n - 1];
  if (n - 1 > kMaxPlaintext) {
    alert = kAlertRecordOverflow;
    return Error::New("tls: oversized record received");
  }
  // A ChangeCipherSpec (20) is refused inside encryption; only types 21 to 23 pass.
  if (inner < kAlert || inner > kApplicationData) {
    alert = kAlertUnexpectedMessage;
    return Error::New("tls: unexpected inner content type");
  }
  return std::optional<Record>(Record{inner, body.first(n - 1)});
}

void RecordLayer::HoldPlain(std::span<uint8_t> payload) {
  // The payload must point into in_. Offsets are stored rather than pointers so that they survive
  // a resize, and a new range replaces the old one.
  plain_begin_ = static_cast<size_t>(payload.data() - in_.data());
  plain_end_ = plain_begin_ + payload.size();
}

std::span<const uint8_t> RecordLayer::Plain() const {
  return std::span<const uint8_t>(in_).subspan(plain_begin_, plain_end_ - plain_begin_);
}

void RecordLayer::ConsumePlain(size_t n) {
  plain_begin_ += std::min(n, plain_end_ - plain_begin_);
  if (plain_begin_ == plain_end_) plain_begin_ = plain_end_ = 0;
}

std::span<const uint8_t> RecordLayer::RawPending() const {
  return std::span<const uint8_t>(in_).subspan(in_start_, in_end_ - in_start_);
}

Error RecordLayer::Write(uint8_t type, std::span<const uint8_t> data) {
  if (write12_ && type != kChangeCipherSpec) {
    do {
      size_t n = std::min(data.size(), max_fragment_);
      if (!write12_->Seal(type, data.first(n), out_)) return Error::New("tls: record encryption failed");
      data = data.subspan(n);
    } while (!data.empty());
    return {};
  }
  bool protect = write_.Active() && type != kChangeCipherSpec;
  // The loop runs at least once, so empty data still yields one record. With the default limit,
  // 20000 bytes become records of 16384 and 3616. max_fragment_ must not be zero, or the loop
  // would make no progress.
  do {
    size_t n = std::min(data.size(), max_fragment_);
    size_t at = out_.size();
    // Five protected bytes take 22 on the wire: the content, the type byte and the 16-byte tag.
    size_t wire_len = protect ? n + 1 + RecordCipher::kTagLen : n;
    out_.resize(at + kRecordHeader + wire_len);
    uint8_t* h = out_.data() + at;
    h[0] = protect ? uint8_t{kApplicationData} : type;
    h[1] = 3;
    h[2] = type == kHandshake && !protect ? plain_handshake_minor_ : 3;
    h[3] = static_cast<uint8_t>(wire_len >> 8);
    h[4] = static_cast<uint8_t>(wire_len);
    if (n) std::memcpy(h + kRecordHeader, data.data(), n);
    if (protect) {
      // The real type travels encrypted behind the content, while the header says application
      // data.
      h[kRecordHeader + n] = type;
      std::span<uint8_t> body(h + kRecordHeader, n + 1);
      if (!write_.Seal(std::span<const uint8_t>(h, kRecordHeader), body, body.data() + body.size())) {
        // Removes the unfinished record so that its plaintext is never sent; records completed
        // earlier in this call stay queued.
        out_.resize(at);
        return Error::New("tls: record encryption failed");
      }
    }
    data = data.subspan(n);
  } while (!data.empty());
  return {};
}

std::span<const uint8_t> RecordLayer::Output() const {
  return std::span<const uint8_t>(out_).subspan(out_start_);
}

void RecordLayer::ConsumeOutput(size_t n) {
  out_start_ += std::min(n, out_.size() - out_start_);
  if (out_start_ == out_.size()) {
    out_.clear();
    out_start_ = 0;
  }
}

void RecordLayer::TakeOutput(std::vector<uint8_t>& into) {
  into.clear();
  // Swapping works only when nothing at the front was consumed; otherwise just the unsent tail is
  // copied.
  if (out_start_ == 0) {
    std::swap(out_, into);
  } else {
    into.assign(out_.begin() + static_cast<ptrdiff_t>(out_start_), out_.end());
    out_.clear();
    out_start_ = 0;
  }
}

}  // namespace core::tls::uclient
