/*
 * Implements the 2022 Shadowsocks methods for streams in both roles and for UDP on the client
 * side. Cipher holds the key and a clock, and derives a fresh AEAD from each salt or session ID.
 * On a stream the first two sealed pieces are headers: SealRequestHeader and SealResponseHeader
 * write them, StreamDecoder checks them in order and then opens ordinary chunks, and the
 * connections pass later writes to a chunk writer. ServerConn needs a finished Handshake before
 * Read or Write. For UDP, PacketCodec seals and opens packets, while ServerSessions checks
 * freshness and refuses repeats.
 */
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/common/net/full_reader.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/blake3.h"
#include "core/ntp/service.h"

namespace core::transport::shadowsocks::shadowaead_2022 {

using shadowaead::ErrOpen;
using shadowaead::ErrShortBuffer;
using shadowaead::ErrShortPacket;
using shadowaead::Increment;

const Error ErrBadTimestamp = Error::New("bad timestamp");
const Error ErrBadHeaderType = Error::New("bad header type");
const Error ErrBadRequestSalt = Error::New("bad request salt");
const Error ErrBadClientSession = Error::New("bad client session id");
const Error ErrPacketReplayed = Error::New("replayed packet");

namespace {

// A sealed chunk length on the wire: two bytes and the tag.
constexpr size_t kLengthPiece = 2 + kTagSize;
// Bounds the first write, headers and initial payload together, and so keeps the 16-bit length
// fields in those headers from overflowing.
constexpr size_t kWriteBufSize = 65536;

// Big-endian like all integers in this format. Only the low 16 bits are kept, so callers must stay
// within 65535.
void Put16(uint8_t* p, uint64_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

// Reports failure as an Error, for callers that can pass it on. An empty span counts as filled.
Error RandomFill(std::span<uint8_t> out) {
  if (out.empty()) return Error();
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) return Error::New("secure random source failed");
  return Error();
}

// Throws where RandomFill returns an error, since its callers use the value in places with no
// error result, such as a constructor's initializer.
uint64_t RandomU64() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<uint8_t*>(&v), sizeof v) != 1) throw std::runtime_error("secure random source failed");
  return v;
}

// 1 .. MaxPaddingLength, for a header that carries no payload.
size_t RandomPadding() { return 1 + RandomU64() % MaxPaddingLength; }

struct Method {
  const char* name;
  size_t key_size;
  bool chacha;
};
constexpr Method kMethods[] = {
    {"2022-blake3-aes-128-gcm", 16, false},
    {"2022-blake3-aes-256-gcm", 32, false},
    {"2022-blake3-chacha20-poly1305", 32, true},
};

}  // namespace

// Built once on first use and kept for the life of the program, so the reference stays valid. The
// order is that of kMethods.
const std::vector<std::string>& MethodNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const Method& m : kMethods) v.emplace_back(m.name);
    return v;
  }();
  return names;
}

const TimeSourcePtr& NetworkTime() { return ntp::NetworkTime(); }

// Key and salt are hashed as one input, key first, and both peers must keep that order. BLAKE3
// gives as many bytes as out holds, so the caller picks the subkey size.
void SessionSubkey(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::span<uint8_t> out) {
  utils::Blake3 h = utils::Blake3::DeriveKey("shadowsocks 2022 session subkey");
  h.Update(key);
  h.Update(salt);
  h.Finalize(out);
}

// ---- Cipher ----

Result<CipherPtr> Cipher::New(std::string_view method, std::string_view password, TimeSourcePtr clock) {
  // The password is the key itself in base64, not a phrase to stretch, so a decoded key of the
  // wrong length is refused in NewWithKey.
  std::optional<std::vector<uint8_t>> key = utils::DecodeBase64(password);
  if (!key) return Error::New("decode key: illegal base64 data");
  Result<CipherPtr> c = NewWithKey(method, *key, std::move(clock));
  // The cipher holds its own copy by now, so the decoded bytes are wiped whether or not it could
  // be built.
  OPENSSL_cleanse(key->data(), key->size());
  return c;
}

Result<CipherPtr> Cipher::NewWithKey(std::string_view method, std::span<const uint8_t> key, TimeSourcePtr clock) {
  for (const Method& m : kMethods) {
    if (method != m.name) continue;
    if (key.size() != m.key_size) return shadowaead::KeySizeError(m.key_size);
    // A null clock is replaced by network time, so clock_ can be used without a check.
    return CipherPtr(std::make_shared<Cipher>(std::string(method), std::vector<uint8_t>(key.begin(), key.end()),
                                              m.chacha, clock ? std::move(clock) : NetworkTime()));
  }
  return Error::New("unknown method: " + std::string(method));
}

Cipher::~Cipher() { OPENSSL_cleanse(key_.data(), key_.size()); }

AEADPtr Cipher::SessionAEAD(std::span<const uint8_t> salt) const {
  // Sized for the longest key. With a 16-byte key only the first half is filled and used.
  std::array<uint8_t, 32> subkey{};
  auto k = std::span(subkey).first(key_.size());
  SessionSubkey(key_, salt, k);
  AEADPtr a = chacha_ ? shadowaead::NewChacha20Poly1305(k) : shadowaead::NewAESGCM(k);
  // The subkey is needed only to set up the AEAD and must not stay on the stack.
  OPENSSL_cleanse(subkey.data(), subkey.size());
  return a;
}

uint64_t Cipher::UnixNow() const {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
  // A clock set before 1970 counts as zero, since a negative value would turn into a huge unsigned
  // one.
  return s < 0 ? 0 : static_cast<uint64_t>(s);
}

bool Cipher::TimestampOK(uint64_t ts) const {
  const uint64_t now = UnixNow();
  // The smaller is taken from the larger because both are unsigned: for ts 100 and now 103 this
  // gives 3, where ts - now would wrap around. The window is the same in both directions, and its
  // edge is included.
  const uint64_t diff = ts > now ? ts - now : now - ts;
  return diff <= static_cast<uint64_t>(kTimestampWindow.count());
}

// ---- TCP headers ----

size_t RequestHeaderSize(size_t salt_size, const socks5::Addr& destination, size_t padding_len, size_t payload) {
  // With a 16-byte salt, an IPv4 destination (7 bytes), no padding and no payload this is 16 + 11
  // + 16 + 7 + 2 + 16 = 68 bytes.
  return salt_size + kRequestFixedSize + kTagSize + destination.Size() + 2 + padding_len + payload + kTagSize;
}

// Writes the salt and two sealed pieces into dst, which must have room for RequestHeaderSize. They
// use nonces 0 and 1, so whoever goes on with this AEAD has to start at 2.
size_t SealRequestHeader(AEAD& aead, std::span<const uint8_t> salt, uint64_t timestamp,
                         const socks5::Addr& destination, size_t padding_len, std::span<const uint8_t> payload,
                         uint8_t* dst) {
  std::array<uint8_t, 12> nonce{};
  const size_t var_len = destination.Size() + 2 + padding_len + payload.size();
  uint8_t* p = dst;
  std::memcpy(p, salt.data(), salt.size());
  p += salt.size();
  p[0] = HeaderTypeClient;
  Put64(p + 1, timestamp);
  // The length tells the receiver how much plaintext the second piece holds. The tag is not
  // counted.
  Put16(p + 9, var_len);
  aead.Seal(nonce.data(), p, kRequestFixedSize, p);
  Increment(nonce);
  p += kRequestFixedSize + kTagSize;
  // The plaintext is laid out exactly where its ciphertext goes, and the Seal call below then
  // encrypts it in place.
  uint8_t* v = p;
  std::memcpy(v, destination.Bytes().data(), destination.Size());
  v += destination.Size();
  Put16(v, padding_len);
  v += 2;
  std::memset(v, 0, padding_len);
  v += padding_len;
  if (!payload.empty()) std::memcpy(v, payload.data(), payload.size());
  aead.Seal(nonce.data(), p, var_len, p);
  return static_cast<size_t>(p + var_len + kTagSize - dst);
}

size_t ResponseHeaderSize(size_t salt_size, size_t payload) {
  // The fixed piece is longer than a request's, because it repeats the request salt between
  // timestamp and length.
  return salt_size + 1 + 8 + salt_size + 2 + kTagSize + payload + kTagSize;
}

size_t SealResponseHeader(AEAD& aead, std::span<const uint8_t> salt, uint64_t timestamp,
                          std::span<const uint8_t> request_salt, std::span<const uint8_t> payload, uint8_t* dst) {
  std::array<uint8_t, 12> nonce{};
  uint8_t* p = dst;
  std::memcpy(p, salt.data(), salt.size());
  p += salt.size();
  const size_t fixed = 1 + 8 + request_salt.size() + 2;
  p[0] = HeaderTypeServer;
  Put64(p + 1, timestamp);
  // Echoing the request salt ties the response to one request: the client refuses any other value.
  std::memcpy(p + 9, request_salt.data(), request_salt.size());
  Put16(p + 9 + request_salt.size(), payload.size());
  aead.Seal(nonce.data(), p, fixed, p);
  Increment(nonce);
  p += fixed + kTagSize;
  // An empty payload still yields a tag, and the decoder waits for it after the fixed header.
  aead.Seal(nonce.data(), payload.data(), payload.size(), p);
  return static_cast<size_t>(p + payload.size() + kTagSize - dst);
}

Result<RequestHead> ParseRequestHead(std::span<const uint8_t> plain) {
  const socks5::Addr dest = socks5::SplitAddr(plain);
  // The address has to be parsed first, because its size depends on its type and tells where the
  // padding length starts.
  if (dest.Empty()) return Error::New("invalid destination in request header");
  std::span<const uint8_t> rest = plain.subspan(dest.Size());
  if (rest.size() < 2) return Error::New("short request header");
  const size_t padding = Get16(rest.data());
  rest = rest.subspan(2);
  if (rest.size() < padding) return Error::New("short request header");
  rest = rest.subspan(padding);
  // A request has to carry one or the other. The clients in this code obey by padding whenever
  // there is no payload.
  if (padding == 0 && rest.empty()) return Error::New("request header without payload or padding");
  // The payload is a view into plain, so it lasts only as long as the caller's buffer.
  return RequestHead{dest, rest};
}

// ---- StreamDecoder ----

StreamDecoder::StreamDecoder(CipherPtr cipher, std::span<const uint8_t> request_salt)
    : cipher_(std::move(cipher)), response_(!request_salt.empty()) {
  // Copied, so the caller's span need not outlive the decoder. Whether it was empty has already
  // settled which kind of header is expected.
  std::memcpy(request_salt_.data(), request_salt.data(), std::min(request_salt.size(), request_salt_.size()));
}

StreamDecoder::~StreamDecoder() {
  if (buf_.capacity() != 0) (void)pool::Put(std::move(buf_));
}

// Bytes missing from the current piece. Finished pieces change the state at once, so zero is seen
// from outside only after a failure.
size_t StreamDecoder::Need() const {
  switch (state_) {
    case State::kSalt: return cipher_->SaltSize() - held_;
    case State::kFixed:
      // With a 16-byte salt the sealed fixed header is 11 + 16 = 27 bytes for a request and 27 +
      // 16 = 43 for a response.
      return (response_ ? 1 + 8 + cipher_->SaltSize() + 2 : kRequestFixedSize) + kTagSize - held_;
    case State::kLength: return kLengthPiece - held_;
    case State::kPayload: return chunk_len_ + kTagSize - held_;
    default: return 0;
  }
}

// Where the next bytes have to go. The caller writes here and then reports the count to Commit,
// and it can't read beyond the current piece.
std::span<uint8_t> StreamDecoder::Space() {
  switch (state_) {
    case State::kSalt: return std::span(salt_).subspan(held_, Need());
    case State::kFixed:
    case State::kLength: return std::span(hdr_).subspan(held_, Need());
    case State::kPayload:
      // Sized to the chunk: up to 64 KiB comes from the pool.
      if (buf_.capacity() < chunk_len_ + kTagSize) {
        // No partial payload is lost by the exchange: chunk_len_ is fixed while a payload is being
        // collected, so the buffer is already large enough once anything is held.
        if (buf_.capacity() != 0) (void)pool::Put(std::move(buf_));
        buf_ = pool::Get(static_cast<int64_t>(chunk_len_ + kTagSize));
      }
      return std::span(buf_.data() + held_, Need());
    default: return {};
  }
}

Error StreamDecoder::EndOfStream() const {
  if (state_ == State::kFailed) return err_;
  // The one clean end is between chunks, after both headers. A stream that ends before its
  // headers, even with no bytes at all, is cut short.
  return state_ == State::kLength && held_ == 0 ? ErrEOF : ErrUnexpectedEOF;
}

void StreamDecoder::Release() {
  // A partly received payload keeps its buffer. An opened one does not, so callers must be done
  // with the plaintext before they release.
  if (buf_.capacity() != 0 && !(state_ == State::kPayload && held_ > 0)) (void)pool::Put(std::move(buf_));
}

// Makes the failure final: Need turns to zero and each later Commit repeats err_. The state is
// changed before Release so that a partial payload doesn't hold the buffer back.
StreamDecoder::Out StreamDecoder::Fail(Error err) {
  err_ = std::move(err);
  state_ = State::kFailed;
  held_ = 0;
  Release();
  return Out{0, {}, false, err_};
}

StreamDecoder::Out StreamDecoder::OpenFixed() {
  const size_t n = Need() + held_;  // the whole sealed piece
  const bool ok = aead_->Open(nonce_.data(), hdr_.data(), n, hdr_.data());
  Increment(nonce_);
  if (!ok) return Fail(ErrOpen);
  const uint8_t* p = hdr_.data();
  // Fields are looked at only after the tag has been verified. The type check refuses a header
  // sealed for the opposite direction.
  if (p[0] != (response_ ? HeaderTypeServer : HeaderTypeClient)) return Fail(ErrBadHeaderType);
  if (!cipher_->TimestampOK(Get64(p + 1))) return Fail(ErrBadTimestamp);
  size_t len;
  if (response_) {
    const size_t ss = cipher_->SaltSize();
    // Compared in constant time against the salt this client sent, so a response to another
    // request is not accepted.
    if (CRYPTO_memcmp(p + 9, request_salt_.data(), ss) != 0) return Fail(ErrBadRequestSalt);
    len = Get16(p + 9 + ss);
  } else {
    len = Get16(p + 9);
    if (len == 0) return Fail(Error::New("request header without destination"));
  }
  // The first piece follows even when empty (a response's tag alone).
  held_ = 0;
  // The first payload takes its length from the fixed header, so no separate length piece comes
  // before it.
  chunk_len_ = len;
  state_ = State::kPayload;
  return Out{};
}

// Accounts for n bytes already placed in Space. Nothing happens until the piece is complete; then
// it is opened and the next state set. Zero bytes change nothing.
StreamDecoder::Out StreamDecoder::Commit(size_t n) {
  if (state_ == State::kFailed) return Out{0, {}, false, err_};
  held_ += std::min(n, Need());
  if (Need() > 0) return Out{};
  switch (state_) {
    case State::kSalt:
      salt_len_ = held_;
      // Nothing can be opened before the salt is whole, as the session key depends on all of it.
      aead_ = cipher_->SessionAEAD(PeerSalt());
      held_ = 0;
      state_ = State::kFixed;
      return Out{};
    case State::kFixed: return OpenFixed();
    case State::kLength: {
      const bool ok = aead_->Open(nonce_.data(), hdr_.data(), kLengthPiece, hdr_.data());
      Increment(nonce_);
      if (!ok) return Fail(ErrOpen);
      held_ = 0;
      // All 16 bits count here, so a chunk can hold up to 65535 bytes: 0xC0 0x05 means 49157.
      const size_t len = Get16(hdr_.data());
      // A zero length ends the stream for good, which is why the connections never send a chunk
      // for an empty write.
      if (len == 0) return Fail(shadowaead::ErrZeroChunk);
      chunk_len_ = len;
      state_ = State::kPayload;
      return Out{};
    }
    default: return OpenPayload(std::span(buf_.data(), chunk_len_ + kTagSize));
  }
}

// Spares the copy into buf_ when the caller already holds the whole sealed payload. The size must
// match exactly; otherwise the state stays as it was and the caller may try again.
StreamDecoder::Out StreamDecoder::OpenInPlace(std::span<uint8_t> sealed) {
  if (!AtPayloadStart() || sealed.size() != Need()) return Out{0, {}, false, ErrShortBuffer};
  return OpenPayload(sealed);
}

StreamDecoder::Out StreamDecoder::OpenPayload(std::span<uint8_t> sealed) {
  const bool ok = aead_->Open(nonce_.data(), sealed.data(), sealed.size(), sealed.data());
  Increment(nonce_);
  if (!ok) return Fail(ErrOpen);
  const size_t n = chunk_len_;
  // Marks only the first payload of a request, the piece that starts with the destination.
  const bool head = first_ && !response_;
  first_ = false;
  chunk_len_ = 0;
  held_ = 0;
  state_ = State::kLength;
  // The plaintext is a view into sealed, without the tag. It can be empty, as for a response
  // header sent without data.
  return Out{0, sealed.first(n), head, {}};
}

// Takes at most one piece per call, so a caller with more input has to loop and skip the used
// bytes. The count is set even when the piece fails.
StreamDecoder::Out StreamDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  if (take > 0) std::memcpy(Space().data(), in.data(), take);
  Out out = Commit(take);
  out.used = take;
  return out;
}

// ---- ClientConn ----

ClientConn::ClientConn(net::ConnPtr up, CipherPtr cipher, socks5::Addr destination, bool early)
    : WrapperConnOf(std::move(up)),
      cipher_(cipher),
      destination_(destination),
      early_(early),
      salt_err_(RandomFill(std::span(salt_).first(cipher->SaltSize()))),
      in_(cipher, std::span(salt_).first(cipher->SaltSize())) {}

ClientConn::~ClientConn() { OPENSSL_cleanse(salt_.data(), salt_.size()); }

namespace {

// Hands out opened plaintext that still lies in the decoder's buffer. With 100 bytes pending and
// room for 30, 70 stay and the buffer is kept; it goes back to the pool once nothing is pending.
size_t Drain(StreamDecoder& in, std::span<uint8_t>& pending, std::span<uint8_t> p) {
  const size_t n = std::min(p.size(), pending.size());
  std::memcpy(p.data(), pending.data(), n);
  pending = pending.subspan(n);
  if (pending.empty()) in.Release();
  return n;
}

// One Read of an opened stream (either side's): what is pending first, then
// the next chunk, a whole sealed payload opened in the caller's slice when
// it fits there.
Task<IoResult> ReadOpened(net::Conn& up, StreamDecoder& in, std::span<uint8_t>& pending, std::span<uint8_t> p) {
  if (!pending.empty()) co_return IoResult{Drain(in, pending, p), Error()};
  int empty = 0;  // upstream reads in a row that brought nothing
  for (;;) {
    const size_t need = in.Need();
    if (need == 0) co_return IoResult{0, in.EndOfStream()};
    // The slice needs room for the tag too: a 1000-byte chunk takes this path only with 1016 bytes
    // or more.
    if (in.AtPayloadStart() && p.size() >= need) {
      // The sealed payload straight into the caller's slice, opened there.
      const std::span<uint8_t> sealed = p.first(need);
      size_t got = 0;
      while (got < need) {
        IoResult r = co_await up.Read(sealed.subspan(got));
        got += r.n;
        // Tested before the error, so a payload whose last bytes came together with an end of
        // stream is still delivered.
        if (got == need) break;
        empty = r.n == 0 ? empty + 1 : 0;
        // What has arrived moves into the decoder before returning, because the caller's slice may
        // be gone at the next Read. After a timeout, reading then resumes in the middle of the
        // payload.
        if (r.err || empty == 100) {
          (void)in.Feed(sealed.first(got));  // a part of the payload: never a result
          if (!r.err) co_return IoResult{0, net::ErrNoProgress};
          co_return IoResult{0, r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err};
        }
      }
      StreamDecoder::Out out = in.OpenInPlace(sealed);
      // An empty result without an error would look like a read that made no progress, so the loop
      // goes on to the next chunk.
      if (out.err || !out.plain.empty()) co_return IoResult{out.plain.size(), out.err};
      continue;  // an empty first payload
    }
    // Space limits the read to the current piece, so no bytes of the next one have to be stored.
    IoResult r = co_await up.Read(in.Space());
    StreamDecoder::Out out = in.Commit(r.n);
    // A decoding failure outranks a read error from the same call, since it says more about the
    // stream.
    if (out.err) co_return IoResult{0, out.err};
    if (!out.plain.empty()) {
      pending = out.plain;
      co_return IoResult{Drain(in, pending, p), Error()};
    }
    // Only the decoder knows whether the stream stopped between chunks, so it decides if the end
    // is clean.
    if (r.err) co_return IoResult{0, r.err.Is(ErrEOF) ? in.EndOfStream() : r.err};
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return IoResult{0, net::ErrNoProgress};
  }
}

}  // namespace

Task<IoResult> ClientConn::Read(std::span<uint8_t> p) { return ReadOpened(*up_, in_, pending_, p); }

Task<IoResult> ClientConn::Write(std::span<const uint8_t> p) {
  if (w_) {
    // Dropped, because a zero chunk would make the peer's decoder fail.
    if (p.empty()) co_return IoResult{};
    co_return co_await w_->Write(p);
  }
  if (salt_err_) co_return IoResult{0, salt_err_};
  const std::span<const uint8_t> salt = Salt();
  // As much of p as fits one pooled buffer rides in the variable header; a
  // header without payload is padded instead.
  const size_t room = kWriteBufSize - RequestHeaderSize(salt.size(), destination_, 0, 0);
  // With a 16-byte salt and an IPv4 destination the room is 65536 - 68 = 65468. A write of 70000
  // bytes sends that much with the header and the other 4532 as chunks.
  const size_t first = std::min(p.size(), room);
  const size_t padding = first == 0 ? RandomPadding() : 0;
  AEADPtr aead = cipher_->SessionAEAD(salt);
  pool::Slice buf = pool::Get(kWriteBufSize);
  const size_t n =
      SealRequestHeader(*aead, salt, cipher_->UnixNow(), destination_, padding, p.first(first), buf.data());
  w_.emplace(*up_, std::move(aead));
  // The two header pieces used up nonces 0 and 1 with this key. Using them again would break the
  // AEAD and the peer would not be able to open the chunks.
  w_->SkipNonces(2);
  IoResult w = co_await up_->Write(std::span<const uint8_t>(buf.data(), n));
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  // The payload is sealed in the same write as the headers, so none of it is reported as sent when
  // that write fails.
  if (w.err) co_return IoResult{0, w.err};
  if (first == p.size()) co_return IoResult{p.size(), {}};
  IoResult rest = co_await w_->Write(p.subspan(first));
  co_return IoResult{first + rest.n, rest.err};
}

// ---- server stream ----

const Error ErrSaltReplayed = Error::New("salt not unique");

// Ages are measured on the monotonic clock, so a change of the wall clock can't drop salts early.
SaltFilter::SaltFilter(TimeSourcePtr clock) : clock_(std::move(clock)), started_(clock_->Monotonic()) {}

void SaltFilter::RotateLocked(TimeSource::MonoTime now) {
  // A request is accepted up to a window after its timestamp, and its
  // timestamp up to a window ahead of the clock: a salt must be kept for two
  // windows after it was first seen.
  const auto generation = 2 * kTimestampWindow;
  if (now - started_ < generation) return;
  // After two full generations without a rotation the current set is outdated as well, so both go.
  // Otherwise the current set lives on as the previous one for another generation.
  if (now - started_ >= 2 * generation) {
    previous_.clear();
  } else {
    previous_.swap(current_);
  }
  current_.clear();
  started_ = now;
}

// True for a salt not seen before, which is recorded in the same step. Lookup and insert share one
// lock, so of two connections with the same salt only one gets through.
bool SaltFilter::Check(std::span<const uint8_t> salt) {
  std::string key(salt.begin(), salt.end());
  std::lock_guard lk(mu_);
  RotateLocked(clock_->Monotonic());
  if (previous_.contains(key)) return false;
  return current_.insert(std::move(key)).second;
}

// The empty request salt makes the decoder expect a request header.
ServerConn::ServerConn(net::ConnPtr up, CipherPtr cipher)
    : WrapperConnOf(std::move(up)), cipher_(cipher), in_(std::move(cipher), {}) {}

ServerConn::~ServerConn() { OPENSSL_cleanse(request_salt_.data(), request_salt_.size()); }

// Reads until the variable header has been opened, then returns the destination. A null filter
// turns the check for repeated salts off.
Task<Result<socks5::Addr>> ServerConn::Handshake(SaltFilter* filter) {
  for (;;) {
    const size_t need = in_.Need();
    if (need == 0) co_return in_.EndOfStream();
    IoResult r = co_await up_->Read(in_.Space());
    StreamDecoder::Out out = in_.Commit(r.n);
    if (out.err) co_return out.err;
    if (out.head) {
      const std::span<const uint8_t> salt = in_.PeerSalt();
      // The filter is asked only after both header pieces have been authenticated, so bytes sent
      // without the key can't fill it.
      if (filter != nullptr && !filter->Check(salt)) co_return ErrSaltReplayed;
      Result<RequestHead> head = ParseRequestHead(out.plain);
      if (!head.ok()) co_return head.error();
      // Kept because the response header has to repeat it.
      std::memcpy(request_salt_.data(), salt.data(), salt.size());
      // The initial payload stays in the decoder's buffer until read.
      const size_t offset = static_cast<size_t>(head->payload.data() - out.plain.data());
      pending_ = out.plain.subspan(offset, head->payload.size());
      if (pending_.empty()) in_.Release();
      ready_ = true;
      co_return head->destination;
    }
    if (r.err) co_return r.err.Is(ErrEOF) ? ErrUnexpectedEOF : r.err;
    // A single empty read ends the handshake, where ReadOpened puts up with a row of them.
    if (r.n == 0) co_return net::ErrNoProgress;
  }
}

Task<IoResult> ServerConn::Read(std::span<uint8_t> p) {
  if (!ready_) co_return IoResult{0, Error::New("read before the request header")};
  co_return co_await ReadOpened(*up_, in_, pending_, p);
}

Task<IoResult> ServerConn::Write(std::span<const uint8_t> p) {
  if (w_) {
    if (p.empty()) co_return IoResult{};
    co_return co_await w_->Write(p);
  }
  if (!ready_) co_return IoResult{0, Error::New("write before the request header")};
  // The response has a salt, and so a key, of its own. Both directions count nonces from zero, so
  // they must not share one.
  std::array<uint8_t, 32> salt{};
  const auto s = std::span(salt).first(cipher_->SaltSize());
  if (Error err = RandomFill(s)) co_return IoResult{0, err};
  const size_t room = kWriteBufSize - ResponseHeaderSize(s.size(), 0);
  // With 16-byte salts the response header takes 75 bytes, which leaves 65461 for the first
  // payload. An empty first write still sends the header and needs no padding.
  const size_t first = std::min(p.size(), room);
  AEADPtr aead = cipher_->SessionAEAD(s);
  pool::Slice buf = pool::Get(kWriteBufSize);
  const size_t n = SealResponseHeader(*aead, s, cipher_->UnixNow(), std::span(request_salt_).first(s.size()),
                                      p.first(first), buf.data());
  w_.emplace(*up_, std::move(aead));
  // As on the client, the header pieces have used the first two nonces.
  w_->SkipNonces(2);
  IoResult w = co_await up_->Write(std::span<const uint8_t>(buf.data(), n));
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  if (w.err) co_return IoResult{0, w.err};
  if (first == p.size()) co_return IoResult{p.size(), {}};
  IoResult rest = co_await w_->Write(p.subspan(first));
  co_return IoResult{first + rest.n, rest.err};
}

// ---- UDP ----

PacketCodec::PacketCodec(CipherPtr cipher) : cipher_(std::move(cipher)) {
  // ChaCha20 packets are sealed under the main key with a random nonce in front. AES packets need
  // the block cipher for the IDs and a separate AEAD per session.
  if (cipher_->Chacha()) {
    xchacha_ = shadowaead::NewXChacha20Poly1305(cipher_->Key());
    return;
  }
  const EVP_CIPHER* ecb = cipher_->KeySize() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, ecb, nullptr, cipher_->Key().data(), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, ecb, nullptr, cipher_->Key().data(), nullptr) != 1) {
    throw std::runtime_error("AES key setup failed");
  }
  // The IDs fill exactly one block. With padding on, OpenSSL would hold back the last decrypted
  // block and Open would get no IDs.
  EVP_CIPHER_CTX_set_padding(enc_, 0);
  EVP_CIPHER_CTX_set_padding(dec_, 0);
}

PacketCodec::~PacketCodec() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

// Bytes a packet needs beyond its body. For AES without padding that is 16 + 11 + 16 = 43 from a
// client and 51 from a server; ChaCha20 adds its 24-byte nonce.
size_t PacketCodec::Overhead(uint8_t type, size_t padding) const {
  const size_t fields = 1 + 8 + (type == HeaderTypeServer ? 8 : 0) + 2 + padding;
  return (cipher_->Chacha() ? kXNonceSize : 0) + kPacketIDsSize + fields + kTagSize;
}

// Remembers the AEAD of the last session, so a run of packets with one ID derives its key once.
// Sealing and opening have separate slots because the two directions carry different IDs. The
// reference holds until the slot is replaced.
AEAD& PacketCodec::SessionAEAD(uint64_t id, std::optional<uint64_t>& cached_id, AEADPtr& cached) {
  if (!cached_id || *cached_id != id) {
    uint8_t sid[8];
    Put64(sid, id);
    cached = cipher_->SessionAEAD(sid);
    cached_id = id;
  }
  return *cached;
}

Result<std::span<uint8_t>> PacketCodec::Seal(const PacketHeader& h, std::span<const uint8_t> body,
                                             std::span<uint8_t> dst) {
  const size_t total = Overhead(h.type, h.padding) + body.size();
  // Checked before anything is written, so the steps below need no bounds checks.
  if (dst.size() < total) return ErrShortBuffer;
  uint8_t* p = dst.data();
  if (cipher_->Chacha()) {
    Error err = RandomFill(dst.first(kXNonceSize));
    if (err) return err;
    p += kXNonceSize;
  }
  uint8_t* ids = p;
  Put64(p, h.session_id);
  Put64(p + 8, h.packet_id);
  uint8_t* fields = p + kPacketIDsSize;
  uint8_t* f = fields;
  *f++ = h.type;
  Put64(f, h.timestamp);
  f += 8;
  if (h.type == HeaderTypeServer) {
    Put64(f, h.client_session_id);
    f += 8;
  }
  Put16(f, h.padding);
  f += 2;
  std::memset(f, 0, h.padding);
  f += h.padding;
  // Moved and not copied, as the body may overlap dst.
  if (!body.empty()) std::memmove(f, body.data(), body.size());
  f += body.size();
  if (cipher_->Chacha()) {
    // Here the IDs are sealed together with the fields, since the nonce travels openly in front of
    // them.
    xchacha_->Seal(dst.data(), ids, static_cast<size_t>(f - ids), ids);
  } else {
    // The nonce is the plaintext IDs' last 12 bytes, taken before the block
    // is encrypted.
    uint8_t nonce[12];
    // That is the low half of the session ID and the whole packet ID, so within a session the
    // nonce is new as long as no packet ID is used twice.
    std::memcpy(nonce, ids + 4, 12);
    SessionAEAD(h.session_id, seal_id_, seal_aead_).Seal(nonce, fields, static_cast<size_t>(f - fields), fields);
    int len = 0;
    if (EVP_EncryptUpdate(enc_, ids, &len, ids, kPacketIDsSize) != 1) throw std::runtime_error("AES failed");
  }
  return dst.first(total);
}

// Decrypts within packet and returns the parsed header with the body's position. Type, timestamp
// and packet ID are only reported here; judging them is the caller's task.
Result<PacketCodec::Opened> PacketCodec::Open(std::span<uint8_t> packet) {
  const size_t lead = cipher_->Chacha() ? kXNonceSize : 0;
  if (packet.size() < lead + kPacketIDsSize + 1 + 8 + 2 + kTagSize) return ErrShortPacket;
  uint8_t* ids = packet.data() + lead;
  // Tag included. A 60-byte AES packet has 44 sealed bytes after its ID block, and a 100-byte
  // ChaCha20 packet has 76 after its nonce.
  const size_t sealed = packet.size() - lead - (cipher_->Chacha() ? 0 : kPacketIDsSize);
  if (cipher_->Chacha()) {
    if (!xchacha_->Open(packet.data(), ids, sealed, ids)) return ErrOpen;
  } else {
    int len = 0;
    // The IDs have to be decrypted first: they select the session key and supply the nonce for the
    // rest.
    if (EVP_DecryptUpdate(dec_, ids, &len, ids, kPacketIDsSize) != 1) throw std::runtime_error("AES failed");
    uint8_t nonce[12];
    std::memcpy(nonce, ids + 4, 12);
    if (!SessionAEAD(Get64(ids), open_id_, open_aead_).Open(nonce, ids + kPacketIDsSize, sealed, ids + kPacketIDsSize)) {
      return ErrOpen;
    }
  }
  const uint8_t* end = packet.data() + packet.size() - kTagSize;
  Opened o;
  o.header.session_id = Get64(ids);
  o.header.packet_id = Get64(ids + 8);
  const uint8_t* f = ids + kPacketIDsSize;
  o.header.type = *f++;
  o.header.timestamp = Get64(f);
  f += 8;
  if (o.header.type == HeaderTypeServer) {
    // The size check at the top covers just the shorter client header, so the 8 extra bytes of a
    // server header are checked here.
    if (end - f < 8 + 2) return ErrShortPacket;
    o.header.client_session_id = Get64(f);
    f += 8;
  }
  o.header.padding = Get16(f);
  f += 2;
  // The padding length comes from the packet, so it is compared with what is left before skipping
  // it.
  if (static_cast<size_t>(end - f) < o.header.padding) return ErrShortPacket;
  f += o.header.padding;
  o.body_offset = static_cast<size_t>(f - packet.data());
  o.body_size = static_cast<size_t>(end - f);
  return o;
}

// Accepts each ID once. The bits form a ring indexed by ID modulo kSize and cover the newest kSize
// IDs up to last_. Call it only for authenticated packets, or a forged high ID would push out real
// ones.
bool ReplayWindow::Accept(uint64_t id) {
  if (!any_ || id > last_) {
    // Slide: clear the bits of the IDs skipped over.
    const uint64_t shift = any_ ? id - last_ : kSize;
    // A jump of a whole window or more leaves no old bit meaningful, so all are cleared at once.
    if (shift >= kSize) {
      bits_.fill(0);
    } else {
      // Going from 10 to 13 clears the slots of 11, 12 and 13, which may still hold marks of IDs
      // one window older. Without this, 11 and 12 arriving late would be refused as repeats.
      for (uint64_t i = 1; i <= shift; ++i) {
        const uint64_t k = (last_ + i) % kSize;
        bits_[k / 64] &= ~(uint64_t{1} << (k % 64));
      }
    }
    any_ = true;
    last_ = id;
  } else if (last_ - id >= kSize) {
    // An ID this old has given up its slot to a newer one, so it can't be told from a repeat and
    // is refused.
    return false;
  }
  const uint64_t k = id % kSize;
  uint64_t& word = bits_[k / 64];
  const uint64_t bit = uint64_t{1} << (k % 64);
  if (word & bit) return false;
  word |= bit;
  return true;
}

// The window comes last: a packet refused for its type, session or timestamp must not mark its ID
// as used.
Error ServerSessions::Check(const PacketHeader& h, uint64_t client_session_id, const Cipher& cipher) {
  if (h.type != HeaderTypeServer) return ErrBadHeaderType;
  if (h.client_session_id != client_session_id) return ErrBadClientSession;
  if (!cipher.TimestampOK(h.timestamp)) return ErrBadTimestamp;
  if (current_ && current_->id == h.session_id) {
    return current_->window.Accept(h.packet_id) ? Error() : ErrPacketReplayed;
  }
  // Packets of the former session can still arrive after the server has started a new one, and
  // each session keeps its own window.
  if (previous_ && previous_->id == h.session_id) {
    return previous_->window.Accept(h.packet_id) ? Error() : ErrPacketReplayed;
  }
  // An unknown session becomes the current one and the oldest is forgotten. Only a packet that
  // passed the checks above can cause this.
  previous_ = std::move(current_);
  current_.emplace(Session{h.session_id, {}});
  (void)current_->window.Accept(h.packet_id);  // a new window takes any ID
  return Error();
}

ClientPacketConn::ClientPacketConn(net::PacketConnPtr up, CipherPtr cipher)
    : WrapperPacketConnOf(std::move(up)), codec_(std::move(cipher)), session_id_(RandomU64()) {}

Task<IoResult> ClientPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  PacketHeader h;
  h.session_id = session_id_;
  // The number is used up even if sealing or sending fails. Taking it again would repeat a nonce
  // under the same session key.
  h.packet_id = packet_id_++;
  h.type = HeaderTypeClient;
  h.timestamp = codec_.GetCipher().UnixNow();
  // A DNS query's length says much about the name asked: pad it.
  const socks5::Addr dest = socks5::SplitAddr(p);
  // The body starts with the destination address, so the port is read from there. A body without a
  // valid address is sent without padding.
  if (!dest.Empty() && dest.Port() == 53) h.padding = static_cast<uint16_t>(RandomPadding());
  pool::Slice buf = pool::Get(codec_.Overhead(h.type, h.padding) + p.size());
  // The sealed packet is a view into buf, so the buffer may go back to the pool only after the
  // write has finished.
  Result<std::span<uint8_t>> sealed = codec_.Seal(h, p, buf.span());
  if (!sealed.ok()) {
    (void)pool::Put(std::move(buf));
    co_return IoResult{0, sealed.error()};
  }
  IoResult w = co_await up_->WriteTo(*sealed, addr);
  (void)pool::Put(std::move(buf));
  co_return IoResult{w.err ? 0 : p.size(), w.err};
}

// Opens first and checks second, since session and timestamp mean nothing before authentication.
// Offset and size are set only on success.
Error ClientPacketConn::OpenInPlace(std::span<uint8_t> packet, size_t& offset, size_t& size) {
  Result<PacketCodec::Opened> o = codec_.Open(packet);
  if (!o.ok()) return o.error();
  Error err = sessions_.Check(o->header, session_id_, codec_.GetCipher());
  if (err) return err;
  offset = o->body_offset;
  size = o->body_size;
  return Error();
}

Task<net::WaitReadResult> ClientPacketConn::WaitReadFrom() {
  net::WaitReadResult r = co_await up_->WaitReadFrom();
  if (r.err) co_return r;
  size_t offset = 0, size = 0;
  Error err = OpenInPlace(r.buffer.Bytes(), offset, size);
  if (err) {
    // The caller gets an empty buffer with the error, so the received one has to be released here.
    r.buffer.Release();
    co_return net::WaitReadResult{pool::Buffer(), std::move(r.addr), err};
  }
  // The front is cut off first, because size counts from the start of the body.
  r.buffer.Advance(offset);
  r.buffer.Truncate(size);
  co_return r;
}

Task<net::PacketResult> ClientPacketConn::ReadFrom(std::span<uint8_t> p) {
  // The sealed packet lands in the caller's slice, so p needs room for the headers and tag as well
  // as the body.
  net::PacketResult r = co_await up_->ReadFrom(p);
  if (r.err) co_return r;
  size_t offset = 0, size = 0;
  Error err = OpenInPlace(p.first(r.n), offset, size);
  if (err) co_return net::PacketResult{r.n, r.addr, err};
  // Source and target lie in the same slice and can overlap, which rules out a plain memcpy.
  std::memmove(p.data(), p.data() + offset, size);
  co_return net::PacketResult{size, r.addr, Error()};
}

}  // namespace core::transport::shadowsocks::shadowaead_2022
