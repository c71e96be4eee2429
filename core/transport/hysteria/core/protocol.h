// The Hysteria (version 1, protocol byte 3) wire records. Integers are
// big-endian; a boolean is one byte (written 0 or 1, any nonzero byte reads
// true); every variable-length field follows its own 16-bit length.
// Decoders are sans-I/O: a record's size function says how many bytes the
// record spans once enough of it is known, and the parse function takes the
// whole record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/net/full_reader.h"
#include "core/common/pool/buffer.h"

namespace core::transport::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;

// Application codes of the QUIC connection.
inline constexpr uint64_t kCloseErrorCodeGeneric = 0;
inline constexpr uint64_t kCloseErrorCodeProtocol = 1;
inline constexpr uint64_t kCloseErrorCodeAuth = 2;

// Bytes per second.
struct transmissionRate {
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
};

struct clientHello {
  transmissionRate Rate;
  std::vector<uint8_t> Auth;
};

struct serverHello {
  bool OK = false;
  transmissionRate Rate;
  std::string Message;
};

struct clientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

struct serverResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

struct udpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;     // 0: a whole message
  uint8_t FragID = 0;
  uint8_t FragCount = 1;  // 1: a whole message
  std::vector<uint8_t> Data;

  size_t HeaderSize() const { return 14 + Host.size(); }
  size_t Size() const { return HeaderSize() + Data.size(); }
};

// A text or bytes field longer than 65535 bytes.
extern const Error ErrFieldTooLong;  // "hysteria: field too long"
// A record shorter than its declared lengths.
extern const Error ErrShortRecord;  // "hysteria: record too short"

// Encoders. The client hello starts with the version byte.
Result<pool::Buffer> EncodeClientHello(const clientHello& h);
Result<pool::Buffer> EncodeServerHello(const serverHello& h);
Result<pool::Buffer> EncodeClientRequest(const clientRequest& r);
Result<pool::Buffer> EncodeServerResponse(const serverResponse& r);
Result<pool::Buffer> EncodeUDPMessage(const udpMessage& m);

// Sizes: the whole record's length as far as `have` tells (at least the
// fixed part); the record is complete once have.size() reaches it.
size_t ClientHelloSize(std::span<const uint8_t> have);  // the version byte included
size_t ServerHelloSize(std::span<const uint8_t> have);
size_t ClientRequestSize(std::span<const uint8_t> have);
size_t ServerResponseSize(std::span<const uint8_t> have);

// Parsers of a whole record (bytes after it are ignored). ClientHello
// checks the version byte ("hysteria: unsupported protocol version %d").
Result<clientHello> ParseClientHello(std::span<const uint8_t> b);
Result<serverHello> ParseServerHello(std::span<const uint8_t> b);
Result<clientRequest> ParseClientRequest(std::span<const uint8_t> b);
Result<serverResponse> ParseServerResponse(std::span<const uint8_t> b);
// One datagram; bytes after Data are ignored.
Result<udpMessage> ParseUDPMessage(std::span<const uint8_t> b);

// Reads one record from a stream, resumably: a read cut short (deadline,
// cancellation) keeps what it took, and the next Read goes on.
class RecordReader {
 public:
  using SizeFn = size_t (*)(std::span<const uint8_t>);
  explicit RecordReader(SizeFn size) : size_(size) {}
  Task<Error> Read(net::Conn& conn);
  std::span<const uint8_t> Bytes() const { return reader_.Bytes(); }

 private:
  SizeFn size_;
  std::vector<uint8_t> storage_;
  net::FullReader reader_;
};

// Splits m into fragments that fit `limit` bytes each: m alone when it
// fits; otherwise fragments with FragID 0.., FragCount and the same
// SessionID, Host, Port and MsgID. Empty when it cannot be done: a limit not
// above HeaderSize, or more than 255 fragments.
std::vector<udpMessage> fragUDPMessage(const udpMessage& m, size_t limit);

// Reassembles fragments: one message at a time (a fragment of another
// message abandons the one in progress).
class defragger {
 public:
  // The whole message once its last fragment came in, a whole message at
  // once, or nothing.
  std::optional<udpMessage> Feed(udpMessage m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<udpMessage>> frags_;
  uint8_t count_ = 0;
};

}  // namespace core::transport::hysteria
