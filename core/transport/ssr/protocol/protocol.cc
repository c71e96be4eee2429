/*
 * Holds what the protocols share and the two wrappers that run them. PickProtocol finds a name in
 * the registry and builds a protocol with its keys and random sources; the protocol's own
 * connection methods then create an object for each connection. Conn passes writes through Encode
 * and collects incoming bytes until Decode can take whole packets from them, while PacketConn
 * handles one datagram at a time. The helpers in between write the header and padding fields,
 * whose layout has to match what the peer expects.
 */
#include "core/transport/ssr/protocol/protocol.h"

#include <openssl/evp.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/common/utils/base64.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/core/cipher.h"

namespace core::transport::ssr::protocol {

const Error ErrAuthSHA1v4CRC32 = Error::New("auth_sha1_v4 decode data wrong crc32");
const Error ErrAuthSHA1v4Length = Error::New("auth_sha1_v4 decode data wrong length");
const Error ErrAuthSHA1v4Adler32 = Error::New("auth_sha1_v4 decode data wrong adler32");
const Error ErrAuthAES128MAC = Error::New("auth_aes128 decode data wrong mac");
const Error ErrAuthAES128Length = Error::New("auth_aes128 decode data wrong length");
const Error ErrAuthAES128Checksum = Error::New("auth_aes128 decode data wrong checksum");
const Error ErrAuthChainLength = Error::New("auth_chain decode data wrong length");
const Error ErrAuthChainChecksum = Error::New("auth_chain decode data wrong checksum");

uint32_t UnixTime(const TimeSource& clock) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

// Joins both parts in the inline array when they fit and in a pooled buffer otherwise, which
// spares short keys an allocation. view_ points into this object or its buffer, so the bytes must
// not be used after the object is gone.
JoinedKey::JoinedKey(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint8_t* dst = small_.data();
  if (a.size() + b.size() > small_.size()) {
    big_ = pool::Buffer::New(a.size() + b.size());
    dst = big_.FreeBytes().data();
  }
  // The source pointer of an empty span may be null, which memcpy does not allow even for size 0.
  if (!a.empty()) std::memcpy(dst, a.data(), a.size());
  if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
  view_ = {dst, a.size() + b.size()};
}

// Connections made from one protocol object share a client id and get rising connection ids. An id
// of 0 means nothing has been drawn yet; above 0xff000000 both ids are drawn anew, long before the
// counter could wrap. The start is masked to 24 bits, so the first id handed out lies between 1
// and 0x1000000.
authData authData::next(tools::RandomSource& fast) {
  std::lock_guard lock(mutex);
  if (connectionID > 0xff000000u || connectionID == 0) {
    fast.Read(clientID);
    std::array<uint8_t, 4> r;
    fast.Read(r);
    connectionID = (uint32_t{r[0]} | uint32_t{r[1]} << 8 | uint32_t{r[2]} << 16 | uint32_t{r[3]} << 24) & 0xffffff;
  }
  ++connectionID;
  // The copy is made under the lock, so that its client id and connection id belong together.
  return authData(*this);
}

namespace {

void ProtocolPutLE32(pool::ByteBuffer& out, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  out.Write(b);
}

}  // namespace

// Writes 12 bytes, a number that authSHA1V4::packAuthData has built into its length of 29 or 31.
void putAuthData(pool::ByteBuffer& out, const authData& a, uint32_t unix_time) {
  ProtocolPutLE32(out, unix_time);
  out.Write(a.clientID);
  ProtocolPutLE32(out, a.connectionID);
}

// Packs time, client id, connection id and two 16-bit values, all little-endian, into one block
// and encrypts it with AES-128-CBC. The key comes from the Base64 of the user key followed by the
// salt, so the same user key gives different AES keys under different protocol names. auth_aes128
// passes the header's total and padding length, auth_chain its overhead and 0.
void putEncryptedData(pool::ByteBuffer& out, const authData& a, uint32_t unix_time, std::span<const uint8_t> userKey,
                      std::string_view salt, uint16_t total_len, uint16_t padding_len) {
  uint8_t block[16];
  const uint32_t words[3] = {unix_time, 0, a.connectionID};
  for (int i = 0; i < 4; ++i) block[i] = static_cast<uint8_t>(words[0] >> (8 * i));
  std::memcpy(block + 4, a.clientID.data(), 4);
  for (int i = 0; i < 4; ++i) block[8 + i] = static_cast<uint8_t>(words[2] >> (8 * i));
  block[12] = static_cast<uint8_t>(total_len);
  block[13] = static_cast<uint8_t>(total_len >> 8);
  block[14] = static_cast<uint8_t>(padding_len);
  block[15] = static_cast<uint8_t>(padding_len >> 8);

  const std::string password = utils::EncodeBase64(userKey) + std::string(salt);
  const std::vector<uint8_t> key = shadowsocks::Kdf(password, 16);
  static const uint8_t kZeroIV[16] = {};
  uint8_t enc[32];
  int len = 0, tail = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // OpenSSL's own padding has to be off: with it a full block would grow to 32 bytes, while
  // callers count on 16.
  const bool ok = ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), kZeroIV) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, enc, &len, block, 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx, enc + len, &tail) == 1 && len + tail == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) std::abort();  // a fixed standard cipher on one block cannot fail
  out.Write({enc, 16});
}

// Reads a param of the form id:text. "1234:abc:x" gives the user id 1234, stored as D2 04 00 00,
// and a user key made by key_text from "abc". Without a colon, with a bad id or when key_text
// returns nothing, the server key becomes the user key and the id is random.
userData initUserData(std::string_view param, std::string_view salt, std::span<const uint8_t> key,
                      const std::function<std::vector<uint8_t>(std::string_view)>& key_text,
                      tools::RandomSource& id_source) {
  userData u;
  const size_t colon = param.find(':');
  if (colon != std::string_view::npos) {
    const std::string_view uid = param.substr(0, colon);
    std::string_view text = param.substr(colon + 1);
    text = text.substr(0, text.find(':'));  // the second part only
    uint32_t id = 0;
    const auto [end, ec] = std::from_chars(uid.data(), uid.data() + uid.size(), id);
    const bool digits = !uid.empty() && std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; });
    // The number must also fit 32 bits: 4294967296 consists of digits but fails on ec.
    if (digits && ec == std::errc() && end == uid.data() + uid.size()) {
      for (int i = 0; i < 4; ++i) u.userID[i] = static_cast<uint8_t>(id >> (8 * i));
      u.userKey = key_text(text);
    } else {
      log::Warnln("Wrong protocol-param for {}, only digits are expected before ':'", salt);
    }
  }
  if (u.userKey.empty()) {
    u.userKey.assign(key.begin(), key.end());
    id_source.Read(u.userID);
  }
  return u;
}

// Decides how much of the first write travels with the header: the target address at its front
// plus a random extra, but no more than b holds, so an empty write gives 0. The low 3 bits of the
// first byte select the address type as in SOCKS5: IPv4 takes 1 + 4 + 2 = 7 bytes, IPv6 1 + 16 + 2
// = 19, and a name of 11 characters 11 + 4 = 15.
size_t getDataLength(std::span<const uint8_t> b, tools::RandomSource& fast) {
  size_t head = 30;
  if (b.size() >= 2) {
    switch (b[0] & 7) {
      case 1:
        head = 7;
        break;
      case 3:
        head = size_t{b[1]} + 4;
        break;
      case 4:
        head = 19;
        break;
      default:
        break;
    }
  }
  return std::min(b.size(), head + fast.IntN(32));
}

// The size written counts the size field itself. r = 10 is sent as the single byte 11; r = 200 as
// 0xff followed by 203 in two bytes. The short form ends at 128, so it cannot be mistaken for the
// 0xff marker. Callers add 1 or 3 bytes to their packet length by the same limit of 128, and the
// two must stay in step.
void putPadding(pool::ByteBuffer& out, size_t r, bool big_endian, tools::RandomSource& secure) {
  if (r < 128) {
    out.WriteByte(static_cast<uint8_t>(r + 1));
  } else {
    const uint16_t v = static_cast<uint16_t>(r + 3);
    out.WriteByte(0xff);
    out.WriteByte(static_cast<uint8_t>(big_endian ? v >> 8 : v));
    out.WriteByte(static_cast<uint8_t>(big_endian ? v : v >> 8));
  }
  uint8_t chunk[256];
  while (r > 0) {
    const size_t n = std::min(r, sizeof chunk);
    secure.Read({chunk, n});
    out.Write({chunk, n});
    r -= n;
  }
}

// --- origin ---

Error origin::Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) {
  decoded.insert(decoded.end(), received.begin(), received.end());
  *consumed = received.size();
  return {};
}

Error origin::Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) {
  out.Write(b);
  return {};
}

Error origin::EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) {
  out.Write(payload);
  return {};
}

// --- registry ---

namespace {

protocolSharedPtr ProtocolNewShared(const Base& b, const Sources& s, std::string salt) {
  auto shared = std::make_shared<protocolShared>();
  shared->base = b;
  shared->sources = obfs::WithDefaultSources(s);
  shared->salt = std::move(salt);
  return shared;
}

// The user's text is hashed with the protocol's own digest, which gives a user key of 16 bytes for
// MD5 and 20 for SHA1.
ProtocolPtr ProtocolNewAES128(const Base& b, const Sources& s, bool sha1) {
  auto fn = std::make_shared<authAES128Function>();
  fn->salt = sha1 ? "auth_aes128_sha1" : "auth_aes128_md5";
  fn->sha1 = sha1;
  // The cast is sound because the object was created non-const. The user data must be filled in
  // before the protocol gets the pointer, as connections read it later without a lock.
  auto shared = std::const_pointer_cast<protocolShared>(ProtocolNewShared(b, s, fn->salt));
  const auto digest = [fn](std::string_view text) {
    return fn->hashDigest({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  };
  shared->user = initUserData(b.Param, fn->salt, b.Key, digest, *shared->sources.fast);
  return std::make_shared<authAES128>(std::move(shared), std::move(fn));
}

// Unlike auth_aes128 it takes the user's text as the key byte for byte. The Base64 form is
// computed once here because ChainRC4 needs it for each datagram.
ProtocolPtr ProtocolNewChain(const Base& b, const Sources& s, bool chain_b) {
  auto shared = std::const_pointer_cast<protocolShared>(ProtocolNewShared(b, s, chain_b ? "auth_chain_b" : "auth_chain_a"));
  const auto bytes = [](std::string_view text) { return std::vector<uint8_t>(text.begin(), text.end()); };
  shared->user = initUserData(b.Param, shared->salt, b.Key, bytes, *shared->sources.secure);
  shared->userKeyBase64 = utils::EncodeBase64(shared->user.userKey);
  return std::make_shared<authChainA>(std::move(shared), chain_b);
}

}  // namespace

// Built on the first call and unchanged afterwards; C++ makes that first call thread-safe, so the
// reference can be shared freely. The number in each entry is the overhead PickProtocol adds.
const std::vector<std::pair<std::string, protocolEntry>>& protocolRegistry() {
  static const std::vector<std::pair<std::string, protocolEntry>> registry = [] {
    std::vector<std::pair<std::string, protocolEntry>> r;
    r.emplace_back("origin", protocolEntry{0, [](const Base&, const Sources&) -> ProtocolPtr {
                                             return std::make_shared<origin>();
                                           }});
    r.emplace_back("auth_sha1_v4", protocolEntry{7, [](const Base& b, const Sources& s) -> ProtocolPtr {
                                                   return std::make_shared<authSHA1V4>(ProtocolNewShared(b, s, "auth_sha1_v4"));
                                                 }});
    r.emplace_back("auth_aes128_md5", protocolEntry{9, [](const Base& b, const Sources& s) -> ProtocolPtr {
                                                      return ProtocolNewAES128(b, s, false);
                                                    }});
    r.emplace_back("auth_aes128_sha1", protocolEntry{9, [](const Base& b, const Sources& s) -> ProtocolPtr {
                                                       return ProtocolNewAES128(b, s, true);
                                                     }});
    r.emplace_back("auth_chain_a", protocolEntry{4, [](const Base& b, const Sources& s) -> ProtocolPtr {
                                                   return ProtocolNewChain(b, s, false);
                                                 }});
    r.emplace_back("auth_chain_b", protocolEntry{4, [](const Base& b, const Sources& s) -> ProtocolPtr {
                                                   return ProtocolNewChain(b, s, true);
                                                 }});
    return r;
  }();
  return registry;
}

Result<ProtocolPtr> PickProtocol(std::string_view name, Base base, const Sources& sources) {
  for (const auto& [n, entry] : protocolRegistry()) {
    if (n == name) {
      // base is a copy, so the caller's overhead stays as it was. The sum has to be ready before
      // New runs, because the protocol keeps its own copy of base and sizes padding from it.
      base.Overhead += entry.overhead;
      return entry.New(base, sources);
    }
  }
  return Error::New(fmt::format("protocol {} not supported", name));
}

// --- Conn ---

Conn::Conn(net::ConnPtr c, std::unique_ptr<Protocol> p) : net::WrapperConn(std::move(c)), protocol_(std::move(p)) {}

// Reports the size of the caller's data, not the larger framed size, and 0 on an error. The buffer
// goes back to the pool only after the write has finished, since up_ reads from it until then.
Task<IoResult> Conn::Write(std::span<const uint8_t> b) {
  pool::ByteBufferPtr out = pool::GetBuffer();
  if (Error err = protocol_->Encode(*out, b)) {
    pool::PutBuffer(std::move(out));
    co_return IoResult{0, err};
  }
  IoResult w;
  // Encode may produce nothing, as for an empty write after the header, and then up_ is not
  // called.
  if (out->Len() > 0) w = co_await up_->Write(out->Bytes());
  pool::PutBuffer(std::move(out));
  co_return w.err ? IoResult{0, w.err} : IoResult{b.size(), {}};
}

// Two stores are in play: underDecoded_ holds raw bytes not yet forming a packet, decoded_ the
// payload still to be handed out from decoded_off_ on. Each round first serves what is decoded and
// reads from up_ only when nothing is left, so a small b is filled over several calls.
Task<IoResult> Conn::Read(std::span<uint8_t> b) {
  // Reads until a packet is complete, so a read never reports 0 bytes
  // without an error.
  for (;;) {
    if (decoded_off_ == decoded_.size() && readErr_) {
      // A decoding failure shows after the payload unpacked before it.
      Error err = std::move(readErr_);
      readErr_ = Error();
      co_return IoResult{0, err};
    }
    if (decoded_off_ < decoded_.size()) {
      const size_t n = std::min(b.size(), decoded_.size() - decoded_off_);
      std::memcpy(b.data(), decoded_.data() + decoded_off_, n);
      decoded_off_ += n;
      // Offset and store are reset together; Decode appends to decoded_, which would otherwise
      // keep growing.
      if (decoded_off_ == decoded_.size()) {
        decoded_.clear();
        decoded_off_ = 0;
      }
      co_return IoResult{n, {}};
    }
    if (b.empty()) co_return IoResult{};
    pool::Buffer got = pool::Buffer::New(kReadBufferSize);
    IoResult r = co_await up_->Read(got.FreeBytes().first(kReadBufferSize));
    if (r.n > 0) {
      underDecoded_.insert(underDecoded_.end(), got.FreeBytes().begin(), got.FreeBytes().begin() + r.n);
      // The bytes are copied by now, so the buffer need not be held while decoding or waiting for
      // more.
      got.Release();
      size_t consumed = 0;
      Error err = protocol_->Decode(decoded_, underDecoded_, &consumed);
      if (err) {
        // What is left cannot be lined up with a packet again. Packets decoded before the failure
        // are still in decoded_, and the next round hands them out before readErr_.
        underDecoded_.clear();
        readErr_ = err;
        continue;
      }
      // Keeps the tail of an incomplete packet at the front, where the next Decode expects a
      // packet to start.
      underDecoded_.erase(underDecoded_.begin(), underDecoded_.begin() + static_cast<ptrdiff_t>(consumed));
    }
    if (r.err) {
      if (decoded_off_ < decoded_.size()) continue;  // hand out what came with the error first
      // The stream ended inside a packet: say so rather than end cleanly.
      if (r.err.Is(ErrEOF) && !underDecoded_.empty()) co_return IoResult{0, ErrUnexpectedEOF};
      co_return IoResult{0, r.err};
    }
  }
}

// --- PacketConn ---

PacketConn::PacketConn(net::PacketConnPtr pc, std::unique_ptr<Protocol> p)
    : net::WrapperPacketConn(std::move(pc)), protocol_(std::move(p)) {}

Task<IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  pool::ByteBufferPtr out = pool::GetBuffer();
  if (Error err = protocol_->EncodePacket(*out, p)) {
    pool::PutBuffer(std::move(out));
    co_return IoResult{0, err};
  }
  IoResult w = co_await up_->WriteTo(out->Bytes(), addr);
  pool::PutBuffer(std::move(out));
  co_return IoResult{p.size(), w.err};
}

// Decodes within the caller's buffer, so p needs room for the whole datagram with padding and
// tags, not just for the payload.
Task<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
  net::PacketResult r = co_await up_->ReadFrom(p);
  if (r.err) co_return r;
  Result<std::span<uint8_t>> payload = protocol_->DecodePacket(p.first(r.n));
  if (!payload.ok()) co_return net::PacketResult{r.n, r.addr, payload.error()};
  // The payload is a view into p itself, so the ranges may overlap and memcpy would not do.
  std::memmove(p.data(), payload->data(), payload->size());
  co_return net::PacketResult{payload->size(), r.addr, {}};
}

// Does the same without a copy: the buffer received is narrowed to the payload, which requires
// DecodePacket to return a view into it.
Task<net::WaitReadResult> PacketConn::WaitReadFrom() {
  net::WaitReadResult r = co_await up_->WaitReadFrom();
  if (r.err) co_return r;
  Result<std::span<uint8_t>> payload = protocol_->DecodePacket(r.buffer.Bytes());
  if (!payload.ok()) {
    // On failure the caller gets an empty buffer, so the received one is given back here.
    r.buffer.Release();
    co_return net::WaitReadResult{pool::Buffer(), r.addr, payload.error()};
  }
  // The offset is taken before the buffer moves; Advance cuts what precedes the payload, Truncate
  // what follows it.
  r.buffer.Advance(static_cast<size_t>(payload->data() - r.buffer.Bytes().data()));
  r.buffer.Truncate(payload->size());
  co_return r;
}

}  // namespace core::transport::ssr::protocol
