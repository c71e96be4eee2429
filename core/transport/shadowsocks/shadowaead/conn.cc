/*
 * Turns a byte stream into sealed chunks and back, and seals or opens single datagrams. On the way
 * out, Conn::Write creates a Writer with a fresh salt on first use, and the Writer batches chunks
 * into a pooled buffer. On the way in, Conn::Read fills the ChunkDecoder, which moves from salt to
 * length to payload and back to length, and hands out the plaintext. Each direction keeps its own
 * nonce counter, which must advance in step with the peer's, so chunks have to be processed
 * strictly in order. Pack and Unpack keep no state between calls, since each datagram carries the
 * salt that keys it.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "core/transport/shadowsocks/shadowaead/shadowaead.h"

#include "core/common/net/full_reader.h"

namespace core::transport::shadowsocks::shadowaead {

namespace {

constexpr size_t kHeaderSize = 2 + kTagSize;
// Three whole chunks (3 x 16417 bytes) fit the 64 KiB pool class.
constexpr size_t kChunksPerWrite = 3;
constexpr size_t kWriteBufSize = 65536;
// The largest batch is 32 + 3 x (18 + 16383 + 16) = 49283 bytes. A fourth chunk would bring it to
// 65700, past the buffer.
static_assert(32 + kChunksPerWrite * (kHeaderSize + kPayloadSizeMask + kTagSize) <= kWriteBufSize);

Error RandomFill(std::span<uint8_t> out) {
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error::New("secure random source failed");
  return Error();
}

}  // namespace

// Writes the big-endian length, seals it in place, then seals the payload behind it. For 300 bytes
// the length is 01 2C, the sealed header takes out[0, 18), and the payload with its tag takes the
// next 316. The payload must be 1 to 16383 bytes, as the decoder masks the length to 14 bits and
// treats 0 as a zero chunk.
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
  // The salt, while not yet sent, leads the first write.
  size_t used = prefix_len_;
  if (used > 0) std::memcpy(buf.data(), prefix_.data(), used);
  // A zero chunk has no payload part, so it uses one nonce rather than two. The decoder likewise
  // advances once when it reads length 0, which keeps both ends in step.
  if (p.empty()) {
    uint8_t* out = buf.data() + used;
    out[0] = out[1] = 0;
    aead_->Seal(nonce_.data(), out, 2, out);
    Increment(std::span(nonce_).first(aead_->NonceSize()));
    IoResult r = co_await dst_.Write(std::span<const uint8_t>(buf.data(), used + kHeaderSize));
    prefix_len_ = 0;
    (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
    co_return IoResult{0, r.err};
  }
  // Up to kChunksPerWrite whole chunks leave in one write: on loopback and
  // fast links a relay's cost per GB is mostly its syscalls.
  size_t done = 0;
  Error err;
  while (done < p.size()) {
    size_t taken = 0;
    for (size_t i = 0; i < kChunksPerWrite && done + taken < p.size(); ++i) {
      // A 40000-byte p splits into 16383, 16383 and 7234 bytes, and all three leave in one write.
      const size_t n = std::min(p.size() - done - taken, kPayloadSizeMask);
      SealChunk(p.subspan(done + taken, n), buf.data() + used);
      used += kHeaderSize + n + kTagSize;
      taken += n;
    }
    IoResult r = co_await dst_.Write(std::span<const uint8_t>(buf.data(), used));
    // Cleared even when the write failed, so the salt is never put at the head of a second write.
    prefix_len_ = 0;
    used = 0;
    done += taken;
    if (r.err) {
      err = r.err;
      break;
    }
  }
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  co_return IoResult{done, err};
}

// Commit, Space and Feed all size their work by this, so no bytes beyond the current piece are
// consumed. It relies on held_ never exceeding the piece's size, which the clamp in Commit
// ensures.
size_t ChunkDecoder::Need() const {
  switch (state_) {
    case State::kSalt: return cipher_->SaltSize() - held_;
    case State::kLength: return kHeaderSize - held_;
    case State::kPayload: return chunk_len_ + kTagSize - held_;
    default: return 0;
  }
}

std::span<uint8_t> ChunkDecoder::Space() {
  // Salts (at most 32 bytes) and sealed lengths (18 bytes) share hdr_, as they are never needed at
  // the same time. Only a payload makes the decoder take a pooled buffer, so an idle connection
  // need not hold one.
  if (state_ != State::kPayload) return std::span(hdr_).subspan(held_, Need());
  if (buf_.capacity() == 0) buf_ = pool::Get(kBufSize);
  return std::span(buf_.data() + held_, Need());
}

Error ChunkDecoder::EndOfStream() const {
  if (state_ == State::kFailed) return err_;
  // An end before the first salt byte also counts as a clean end. Once a length has been opened
  // its payload is owed, so ending there is unexpected even with nothing held.
  return (state_ == State::kSalt || state_ == State::kLength) && held_ == 0 ? ErrEOF : ErrUnexpectedEOF;
}

void ChunkDecoder::Release() {
  // Once a chunk is opened the state is back at kLength, so this would also free plaintext still
  // in the buffer. The caller must have finished with that first, as Conn::Drain does.
  if (buf_.capacity() != 0 && !(state_ == State::kPayload && held_ > 0)) {
    (void)pool::Put(std::move(buf_));  // a pool class slice: never rejected
  }
}

ChunkDecoder::Out ChunkDecoder::Fail(Error err) {
  err_ = std::move(err);
  // The state changes before Release so that a half-gathered payload no longer holds on to the
  // buffer.
  state_ = State::kFailed;
  held_ = 0;
  Release();
  return Out{0, {}, err_};
}

// Does nothing visible until the piece is whole, then opens it and moves to the next state. An
// empty Out therefore means that more bytes are needed.
ChunkDecoder::Out ChunkDecoder::Commit(size_t n) {
  if (state_ == State::kFailed) return Out{0, {}, err_};
  held_ += std::min(n, Need());
  if (Need() > 0) return Out{};
  switch (state_) {
    case State::kSalt: {
      Result<AEADPtr> aead = cipher_->Decrypter(std::span(hdr_).first(held_));
      if (!aead.ok()) return Fail(aead.error());
      aead_ = std::move(*aead);
      held_ = 0;
      state_ = State::kLength;
      return Out{};
    }
    case State::kLength: {
      const bool ok = aead_->Open(nonce_.data(), hdr_.data(), kHeaderSize, hdr_.data());
      // Advances before the result is checked, because a failed open uses up a nonce as well.
      Increment(std::span(nonce_).first(aead_->NonceSize()));
      if (!ok) return Fail(ErrOpen);
      held_ = 0;
      // The top two bits are dropped: bytes 40 05 give 0x4005 & 0x3FFF = 5. The result cannot
      // exceed 16383, so a payload with its tag (at most 16399 bytes) fits the 17408-byte buffer.
      const size_t len = (size_t{hdr_[0]} << 8 | hdr_[1]) & kPayloadSizeMask;
      // The state stays at kLength with nothing held, so the next bytes are read as a new length.
      if (len == 0) return Out{0, {}, ErrZeroChunk};
      chunk_len_ = len;
      state_ = State::kPayload;
      return Out{};
    }
    default:
      return OpenPayload(std::span(buf_.data(), chunk_len_ + kTagSize));
  }
}

ChunkDecoder::Out ChunkDecoder::OpenInPlace(std::span<uint8_t> sealed) {
  // A call at the wrong moment or with the wrong size changes no state, so the decoder can still
  // go on.
  if (!AtPayloadStart() || sealed.size() != Need()) return Out{0, {}, ErrShortBuffer};
  return OpenPayload(sealed);
}

ChunkDecoder::Out ChunkDecoder::OpenPayload(std::span<uint8_t> sealed) {
  const bool ok = aead_->Open(nonce_.data(), sealed.data(), sealed.size(), sealed.data());
  Increment(std::span(nonce_).first(aead_->NonceSize()));
  if (!ok) return Fail(ErrOpen);
  const size_t n = chunk_len_;
  chunk_len_ = 0;
  held_ = 0;
  state_ = State::kLength;
  return Out{0, sealed.first(n), {}};
}

// Takes bytes for one piece at most, so the caller loops with the rest. Given 40 bytes at the
// start of a length, it uses 18 and leaves 22.
ChunkDecoder::Out ChunkDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  if (take > 0) std::memcpy(Space().data(), in.data(), take);
  Out out = Commit(take);
  out.used = take;
  return out;
}

size_t Conn::Drain(std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), pending_.size());
  std::memcpy(p.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  // pending_ points into the decoder's buffer, so the buffer goes back only after the last byte
  // has been copied out.
  if (pending_.empty()) in_.Release();
  return n;
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  // Must come before any use of the decoder, whose next Space or Commit could overwrite the bytes
  // pending_ refers to.
  if (!pending_.empty()) co_return IoResult{Drain(p), Error()};
  int empty = 0;  // upstream reads in a row that brought nothing
  for (;;) {
    const size_t need = in_.Need();
    if (need == 0) co_return IoResult{0, in_.EndOfStream()};  // failed for good
    // The room needed is for the largest sealed payload, 16383 + 16 = 16399 bytes, so
    // p.first(need) fits whatever the chunk's length.
    if (in_.AtPayloadStart() && p.size() >= kPayloadSizeMask + kTagSize) {
      // The whole sealed payload straight into the caller's slice, opened
      // there. Cut short, the part read moves into the decoder.
      const std::span<uint8_t> sealed = p.first(need);
      size_t got = 0;
      while (got < need) {
        IoResult r = co_await up_->Read(sealed.subspan(got));
        got += r.n;
        if (got == need) break;  // an error with the last bytes: the next read sees it
        empty = r.n == 0 ? empty + 1 : 0;
        if (r.err || empty == 100) {
          (void)in_.Feed(sealed.first(got));  // a part of the payload: never a result
          if (!r.err) co_return IoResult{0, net::ErrNoProgress};
          co_return IoResult{0, r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err};
        }
      }
      ChunkDecoder::Out out = in_.OpenInPlace(sealed);
      co_return IoResult{out.plain.size(), out.err};
    }
    IoResult r = co_await up_->Read(in_.Space());
    ChunkDecoder::Out out = in_.Commit(r.n);
    if (out.err) co_return IoResult{0, out.err};
    // Plaintext is delivered ahead of an error that arrived with the same bytes.
    if (!out.plain.empty()) {
      pending_ = out.plain;
      co_return IoResult{Drain(p), Error()};
    }
    // The bytes are committed first, so EndOfStream judges the end by the decoder's position after
    // them.
    if (r.err) co_return IoResult{0, r.err.Is(ErrEOF) ? in_.EndOfStream() : r.err};
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return IoResult{0, net::ErrNoProgress};
  }
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  // w_ is set only once the salt and AEAD are ready, so a failure here lets the next Write start
  // again with a new salt. The Writer copies the salt, so the local array may go out of scope.
  if (!w_) {
    std::array<uint8_t, 32> salt{};
    auto s = std::span(salt).first(cipher_->SaltSize());
    Error err = RandomFill(s);
    if (err) co_return IoResult{0, err};
    Result<AEADPtr> aead = cipher_->Encrypter(s);
    if (!aead.ok()) co_return IoResult{0, aead.error()};
    w_.emplace(*up_, std::move(*aead), s);
  }
  co_return co_await w_->Write(p);
}

// With a 16-byte salt, 100 bytes of payload give a packet of 16 + 100 + 16 = 132. The zero nonce
// can be used for every packet because a fresh random salt gives each its own subkey. An error may
// leave the salt already written in dst.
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
  // Written as a sum so that nothing is subtracted from an unsigned size. For a 132-byte packet
  // with a 16-byte salt, dst needs at least 100 bytes.
  if (ss + dst.size() + kTagSize < k.size()) return ErrShortBuffer;
  static constexpr std::array<uint8_t, 32> kZeroNonce{};
  const size_t n = k.size() - ss - kTagSize;
  if (!(*aead)->Open(kZeroNonce.data(), k.data() + ss, n + kTagSize, dst.data())) return ErrOpen;
  return dst.first(n);
}

}  // namespace core::transport::shadowsocks::shadowaead
