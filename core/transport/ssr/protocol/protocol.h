// The protocol layer of ShadowsocksR: it sits above the stream cipher and
// frames the plaintext. The first write carries an authentication header
// with the client's identity and the start of the payload; later writes are
// cut into padded packets with integrity tags, and the server's packets are
// checked and unpacked the same way. Datagrams get their own, simpler form.
//
// One Protocol per proxy (PickProtocol) acts as a template; StreamConn and
// PacketConn make a fresh per-connection object from it. Encode, Decode,
// EncodePacket and DecodePacket are sans-I/O over byte spans; Conn and
// PacketConn only read, feed and write around them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/buffer.h"
#include "core/common/pool/byte_buffer.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/tools/tools.h"

namespace core::transport::ssr::protocol {

// What one proxy's protocol is built from. PickProtocol adds the protocol's
// own overhead to Overhead (which arrives holding the obfs overhead).
struct Base {
  std::vector<uint8_t> Key;  // the stream cipher's key (Kdf of the password for "none")
  int Overhead = 0;
  std::string Param;         // protocol-param, may be empty
};

// Randomness and time: the fast and the secure source and the clock, as the
// obfs layer takes them. Null members take the defaults.
using Sources = obfs::Sources;

// The client identity shared by the connections of one proxy. next() runs
// under the lock and hands each connection its own copy.
class authData {
 public:
  authData() = default;
  // A copy of the values; the copy has its own (unused) lock.
  authData(const authData& o) : clientID(o.clientID), connectionID(o.connectionID) {}
  authData& operator=(const authData& o) {
    clientID = o.clientID;
    connectionID = o.connectionID;
    return *this;
  }

  // Draws a new clientID and a 24-bit counter start when the counter is 0 or
  // past 0xff000000, then counts one up; returns a copy.
  authData next(tools::RandomSource& fast);

  std::array<uint8_t, 4> clientID{};
  uint32_t connectionID = 0;
  std::mutex mutex;
};

// Appends the Unix time (32-bit little-endian), clientID and connectionID.
void putAuthData(pool::ByteBuffer& out, const authData& a, uint32_t unix_time);

// Appends one 16-byte AES-128-CBC block (zero IV) of the Unix time,
// clientID, connectionID, total length and padding length (little-endian),
// under Kdf(Base64(userKey) + salt).
void putEncryptedData(pool::ByteBuffer& out, const authData& a, uint32_t unix_time, std::span<const uint8_t> userKey,
                      std::string_view salt, uint16_t total_len, uint16_t padding_len);

// The identity the auth_aes128 and auth_chain protocols send.
struct userData {
  std::vector<uint8_t> userKey;
  std::array<uint8_t, 4> userID{};
};

// userData from a "<uid>:<key text>" parameter; key_text maps the text to
// userKey (a digest, or the bytes as they are). A first part that is not a
// 32-bit decimal number logs "Wrong protocol-param for <salt>, only digits
// are expected before ':'". Without a usable parameter userKey is key and
// userID 4 bytes from id_source.
userData initUserData(std::string_view param, std::string_view salt, std::span<const uint8_t> key,
                      const std::function<std::vector<uint8_t>(std::string_view)>& key_text,
                      tools::RandomSource& id_source);

// How many bytes of a first write go into the authentication header: the
// SOCKS address the write starts with (by its type in the low 3 bits of the
// first byte) plus up to 31 more, never more than the write.
size_t getDataLength(std::span<const uint8_t> b, tools::RandomSource& fast);

// Appends a padding block of r bytes from secure: one byte r + 1 and the
// bytes when r < 128, else 0xff, r + 3 as 16 bits and the bytes.
void putPadding(pool::ByteBuffer& out, size_t r, bool big_endian, tools::RandomSource& secure);

class Protocol {
 public:
  virtual ~Protocol() = default;
  // Unpacks what it can of received into decoded; *consumed says how many
  // bytes of received it used (a partial packet stays for the next call).
  // On an error every held byte is to be dropped by the caller.
  virtual Error Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) = 0;
  // The payload of one datagram from the server, decoded in place.
  virtual Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) = 0;
  // Appends the packets for one write.
  virtual Error Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) = 0;
  // Appends one datagram carrying payload.
  virtual Error EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) = 0;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr pc) = 0;
  // iv: the cipher's write IV (empty without encryption).
  virtual net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) = 0;
};
using ProtocolPtr = std::shared_ptr<Protocol>;

using protocolCreator = std::function<ProtocolPtr(const Base&, const Sources&)>;

struct protocolEntry {
  int overhead = 0;
  protocolCreator New;
};

// Every protocol name and its entry; filled once, read only.
const std::vector<std::pair<std::string, protocolEntry>>& protocolRegistry();

// The protocol of that exact name with the registry's overhead added to
// base.Overhead, or "protocol <name> not supported".
Result<ProtocolPtr> PickProtocol(std::string_view name, Base base, const Sources& sources = {});

// Each read from the connection below uses a buffer of this size.
inline constexpr size_t kReadBufferSize = 20480;

// The stream wrapper: each write is encoded into one pooled buffer and
// leaves in one write; reads unpack the server's packets.
class Conn final : public net::WrapperConn {
 public:
  Conn(net::ConnPtr c, std::unique_ptr<Protocol> p);
  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;
  Protocol& protocol() { return *protocol_; }

 private:
  const std::unique_ptr<Protocol> protocol_;
  std::vector<uint8_t> decoded_;  // payload ready for the caller
  size_t decoded_off_ = 0;
  std::vector<uint8_t> underDecoded_;  // received, not unpacked yet
  Error readErr_;  // a decoding failure, reported once decoded_ is handed out
};

// The datagram wrapper. Encoding and decoding share no changing state, so
// one task may write while another reads.
class PacketConn final : public net::WrapperPacketConn {
 public:
  PacketConn(net::PacketConnPtr pc, std::unique_ptr<Protocol> p);
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<net::WaitReadResult> WaitReadFrom() override;

 private:
  const std::unique_ptr<Protocol> protocol_;
};

// --- the protocols ---

// Bytes unchanged both ways.
class origin final : public Protocol {
 public:
  Error Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }
  Error Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) override;
  Error EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t>) override { return c; }
};

// What the connections of one proxy share; read-only after construction
// except authData, which has its lock.
struct protocolShared {
  Base base;
  Sources sources;
  std::string salt;
  userData user;
  std::string userKeyBase64;  // auth_chain keys its RC4 streams from it
  std::shared_ptr<authData> auth = std::make_shared<authData>();
};
using protocolSharedPtr = std::shared_ptr<const protocolShared>;

uint32_t UnixTime(const TimeSource& clock);

// A MAC key: a followed by b, on the stack when short, else in a pooled
// buffer.
class JoinedKey {
 public:
  JoinedKey(std::span<const uint8_t> a, std::span<const uint8_t> b);
  JoinedKey(const JoinedKey&) = delete;
  JoinedKey& operator=(const JoinedKey&) = delete;
  std::span<const uint8_t> Bytes() const { return view_; }

 private:
  std::array<uint8_t, 96> small_;
  pool::Buffer big_;
  std::span<const uint8_t> view_;
};

// a followed by the 32-bit little-endian id.
class JoinedIDKey : public JoinedKey {
 public:
  JoinedIDKey(std::span<const uint8_t> a, uint32_t id) : JoinedKey(a, IDBytes(id)) {}

 private:
  static std::array<uint8_t, 4> IDBytes(uint32_t id) {
    return {static_cast<uint8_t>(id), static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id >> 16),
            static_cast<uint8_t>(id >> 24)};
  }
};

extern const Error ErrAuthSHA1v4CRC32;        // "auth_sha1_v4 decode data wrong crc32"
extern const Error ErrAuthSHA1v4Length;       // "auth_sha1_v4 decode data wrong length"
extern const Error ErrAuthSHA1v4Adler32;      // "auth_sha1_v4 decode data wrong adler32"
extern const Error ErrAuthAES128MAC;          // "auth_aes128 decode data wrong mac"
extern const Error ErrAuthAES128Length;       // "auth_aes128 decode data wrong length"
extern const Error ErrAuthAES128Checksum;     // "auth_aes128 decode data wrong checksum"
extern const Error ErrAuthChainLength;        // "auth_chain decode data wrong length"
extern const Error ErrAuthChainChecksum;      // "auth_chain decode data wrong checksum"

class authSHA1V4 final : public Protocol {
 public:
  explicit authSHA1V4(protocolSharedPtr shared);
  Error Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override { return datagram; }
  Error Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) override;
  Error EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override { return pc; }
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override;

  // 0 above 1200 bytes, else up to 511 (n <= 400) or 255, from fast.
  static size_t getRandDataLength(size_t n, tools::RandomSource& fast);
  void packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d);
  void packData(pool::ByteBuffer& out, std::span<const uint8_t> d);
  const authData& auth() const { return authData_; }

 private:
  const protocolSharedPtr shared_;
  authData authData_;
  std::vector<uint8_t> iv_;
  bool hasSentHeader_ = false;  // write side
  bool rawTrans_ = false;       // read side
};

// The keyed hash, digest and salt of one auth_aes128 variant.
struct authAES128Function {
  std::string salt;  // "auth_aes128_md5" or "auth_aes128_sha1"
  bool sha1 = false;
  // HMAC-MD5 (the first 16 bytes) or HMAC-SHA1; only leading bytes are used.
  std::array<uint8_t, 20> hmac(std::span<const uint8_t> key, std::span<const uint8_t> data) const;
  std::vector<uint8_t> hashDigest(std::span<const uint8_t> data) const;
};

class authAES128 final : public Protocol {
 public:
  authAES128(protocolSharedPtr shared, std::shared_ptr<const authAES128Function> fn);
  Error Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override;
  Error Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) override;
  Error EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override;
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override;

  // Padding of a chunk of n bytes of a write of w bytes.
  size_t getRandDataLengthForPackData(size_t n, size_t w);
  void packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d);
  void packData(pool::ByteBuffer& out, std::span<const uint8_t> d, size_t w);
  const authData& auth() const { return authData_; }
  const userData& user() const { return shared_->user; }

 private:
  const protocolSharedPtr shared_;
  const std::shared_ptr<const authAES128Function> fn_;
  authData authData_;
  std::vector<uint8_t> iv_;
  bool hasSentHeader_ = false;  // write side
  uint32_t packID_ = 1;         // write side
  bool rawTrans_ = false;       // read side
  uint32_t recvID_ = 1;         // read side
};

// auth_chain_a, and auth_chain_b when the size lists are set.
class authChainA : public Protocol {
 public:
  authChainA(protocolSharedPtr shared, bool chain_b);
  Error Decode(std::vector<uint8_t>& decoded, std::span<const uint8_t> received, size_t* consumed) override;
  Result<std::span<uint8_t>> DecodePacket(std::span<uint8_t> datagram) override;
  Error Encode(pool::ByteBuffer& out, std::span<const uint8_t> b) override;
  Error EncodePacket(pool::ByteBuffer& out, std::span<const uint8_t> payload) override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr pc) override;
  net::ConnPtr StreamConn(net::ConnPtr c, std::span<const uint8_t> iv) override;

  using Hash = std::array<uint8_t, 16>;
  // The padding length for n data bytes, seeding gen from hash.
  size_t randDataLength(size_t n, const Hash& hash, tools::XorShift128Plus& gen) const;
  static size_t getRandLengthA(size_t n, const Hash& hash, tools::XorShift128Plus& gen);
  size_t getRandLengthB(size_t n, const Hash& hash, tools::XorShift128Plus& gen) const;
  // Fills the two size lists of auth_chain_b from the key.
  void initDataSize();

  void packAuthData(pool::ByteBuffer& out, std::span<const uint8_t> d);
  void packData(pool::ByteBuffer& out, std::span<const uint8_t> d);

  const authData& auth() const { return authData_; }
  const std::vector<size_t>& dataSizeList() const { return dataSizeList_; }
  const std::vector<size_t>& dataSizeList2() const { return dataSizeList2_; }

 private:
  void initRC4Cipher();

  const protocolSharedPtr shared_;
  const bool chainB_;
  authData authData_;
  std::vector<uint8_t> iv_;
  std::vector<size_t> dataSizeList_, dataSizeList2_;
  // Write side.
  bool hasSentHeader_ = false;
  Hash lastClientHash_{};
  std::optional<shadowsocks::shadowstream::RC4> encrypter_;
  tools::XorShift128Plus randomClient_;
  uint32_t packID_ = 1;
  // Set by the header, before it is written; read by the read side once
  // headerDone_ says so.
  Hash lastServerHash_{};
  std::optional<shadowsocks::shadowstream::RC4> decrypter_;
  std::atomic<bool> headerDone_ = false;
  // Read side.
  bool rawTrans_ = false;
  tools::XorShift128Plus randomServer_;
  uint32_t recvID_ = 1;
};

}  // namespace core::transport::ssr::protocol
