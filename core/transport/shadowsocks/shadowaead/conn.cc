#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

namespace core::transport::shadowsocks::shadowaead {

namespace {

constexpr size_t kHeaderSize = 2 + kTagSize;
// Three whole chunks (3 x 16417 bytes) fit the 64 KiB pool class.
constexpr size_t kChunksPerWrite = 3;
constexpr size_t kWriteBufSize = 65536;
static_assert(kChunksPerWrite * (kHeaderSize + kPayloadSizeMask + kTagSize) <= kWriteBufSize);

Error RandomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error::New("secure random source failed");
  return Error();
}

}  // namespace

void Writer::SealChunk(std::span<const uint8_t> p, uint8_t* out) {
  const size_t ns = aead_->NonceSize();
  out[0] = static_cast<uint8_t>(p.size() >> 8);
  out[1] = static_cast<uint8_t>(p.size());
  aead_->Seal(nonce_.data(), out, 2, out);
  Increment(std::span(nonce_).first(ns));
  aead_->Seal(nonce_.data(), p.data(), p.size(), out + kHeaderSize);
  Increment(std::span(nonce_).first(ns));
}

Task<IoResult> Writer::Write(std::span<const uint8_t> p) {
  pool::Slice buf = pool::Get(kWriteBufSize);
  if (p.empty()) {
    uint8_t* out = buf.data();
    out[0] = out[1] = 0;
    aead_->Seal(nonce_.data(), out, 2, out);
    Increment(std::span(nonce_).first(aead_->NonceSize()));
    IoResult r = co_await dst_.Write(std::span<const uint8_t>(buf.data(), kHeaderSize));
    (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
    co_return IoResult{0, r.err};
  }
  // Up to kChunksPerWrite whole chunks leave in one write: on loopback and
  // fast links a relay's cost per GB is mostly its syscalls.
  size_t done = 0;
  Error err;
  while (done < p.size()) {
    size_t used = 0, taken = 0;
    for (size_t i = 0; i < kChunksPerWrite && done + taken < p.size(); ++i) {
      const size_t n = std::min(p.size() - done - taken, kPayloadSizeMask);
      SealChunk(p.subspan(done + taken, n), buf.data() + used);
      used += kHeaderSize + n + kTagSize;
      taken += n;
    }
    IoResult r = co_await dst_.Write(std::span<const uint8_t>(buf.data(), used));
    done += taken;
    if (r.err) {
      err = r.err;
      break;
    }
  }
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  co_return IoResult{done, err};
}

size_t Reader::Drain(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), end_ - off_);
  std::memcpy(p.data(), buf_.data() + off_, n);
  off_ += n;
  if (off_ == end_) {
    off_ = end_ = 0;
    (void)pool::Put(std::move(buf_));  // a pool class slice: never rejected
  }
  return n;
}

Task<IoResult> Reader::Read(std::span<uint8_t> p) {
  if (off_ < end_) co_return IoResult{Drain(p), Error()};
  if (broken_) co_return IoResult{0, ErrOpen};
  const size_t ns = aead_->NonceSize();
  if (chunk_len_ == 0) {
    Error err = co_await hdr_.Fill(src_, kHeaderSize);
    if (err) co_return IoResult{0, err};
    hdr_.Clear();
    const bool ok = aead_->Open(nonce_.data(), hdr_buf_.data(), kHeaderSize, hdr_buf_.data());
    Increment(std::span(nonce_).first(ns));
    if (!ok) {
      broken_ = true;
      co_return IoResult{0, ErrOpen};
    }
    const size_t len = (size_t{hdr_buf_[0]} << 8 | hdr_buf_[1]) & kPayloadSizeMask;
    if (len == 0) co_return IoResult{0, ErrZeroChunk};
    chunk_len_ = len;
    direct_ = p.size() >= kPayloadSizeMask + kTagSize;
    if (direct_) {
      payload_.Reset(p.first(len + kTagSize));
    } else {
      if (buf_.capacity() == 0) buf_ = pool::Get(kBufSize);
      payload_.Reset(std::span(buf_.data(), len + kTagSize));
    }
  }
  // A chunk resumed after an interrupted Read continues in buf_ (below).
  const size_t sealed = chunk_len_ + kTagSize;
  Error err = co_await payload_.Fill(src_, sealed);
  if (err) {
    if (direct_) {
      // Keep the partial chunk out of the caller's slice for the next Read.
      if (buf_.capacity() == 0) buf_ = pool::Get(kBufSize);
      payload_.Move(std::span(buf_.data(), sealed));
      direct_ = false;
    }
    co_return IoResult{0, err.Is(ErrEOF) ? ErrUnexpectedEOF : err};
  }
  uint8_t* data = payload_.Bytes().data();
  const bool ok = aead_->Open(nonce_.data(), data, sealed, data);
  Increment(std::span(nonce_).first(ns));
  const size_t n = chunk_len_;
  chunk_len_ = 0;
  payload_.Clear();
  if (!ok) {
    broken_ = true;
    if (buf_.capacity() != 0) (void)pool::Put(std::move(buf_));  // a pool class slice: never rejected
    co_return IoResult{0, ErrOpen};
  }
  if (direct_) co_return IoResult{n, Error()};
  off_ = 0;
  end_ = n;
  co_return IoResult{Drain(p), Error()};
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  if (!r_) {
    const size_t ss = cipher_->SaltSize();
    Error err = co_await salt_.Fill(*up_, ss);
    if (err) co_return IoResult{0, err};
    Result<AEADPtr> aead = cipher_->Decrypter(salt_.Bytes());
    if (!aead.ok()) co_return IoResult{0, aead.error()};
    r_.emplace(*up_, std::move(*aead));
  }
  co_return co_await r_->Read(p);
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (!w_) {
    std::array<uint8_t, 32> salt{};
    auto s = std::span(salt).first(cipher_->SaltSize());
    Error err = RandomFill(s);
    if (err) co_return IoResult{0, err};
    Result<AEADPtr> aead = cipher_->Encrypter(s);
    if (!aead.ok()) co_return IoResult{0, aead.error()};
    IoResult r = co_await up_->Write(s);
    if (r.err) co_return IoResult{0, r.err};
    w_.emplace(*up_, std::move(*aead));
  }
  co_return co_await w_->Write(p);
}

Result<std::span<uint8_t>> Pack(std::span<uint8_t> dst, std::span<const uint8_t> p, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (dst.size() < ss) return ErrShortBuffer;
  Error err = RandomFill(dst.first(ss));
  if (err) return err;
  Result<AEADPtr> aead = c.Encrypter(dst.first(ss));
  if (!aead.ok()) return aead.error();
  if (dst.size() < ss + p.size() + kTagSize) return ErrShortBuffer;
  static constexpr std::array<uint8_t, 32> kZeroNonce{};
  (*aead)->Seal(kZeroNonce.data(), p.data(), p.size(), dst.data() + ss);
  return dst.first(ss + p.size() + kTagSize);
}

Result<std::span<uint8_t>> Unpack(std::span<uint8_t> dst, std::span<const uint8_t> k, const Cipher& c) {
  const size_t ss = c.SaltSize();
  if (k.size() < ss) return ErrShortPacket;
  Result<AEADPtr> aead = c.Decrypter(k.first(ss));
  if (!aead.ok()) return aead.error();
  if (k.size() < ss + kTagSize) return ErrShortPacket;
  if (ss + dst.size() + kTagSize < k.size()) return ErrShortBuffer;
  static constexpr std::array<uint8_t, 32> kZeroNonce{};
  const size_t n = k.size() - ss - kTagSize;
  if (!(*aead)->Open(kZeroNonce.data(), k.data() + ss, n + kTagSize, dst.data())) return ErrOpen;
  return dst.first(n);
}

}  // namespace core::transport::shadowsocks::shadowaead
