/*
 * Turns the protocol's records into bytes and back, and cuts large UDP messages into fragments
 * that are joined again on the other side. Encoders check variable fields against the 16-bit
 * length, then fill a buffer of the exact size; parsers read all fields in the same order and
 * check once at the end for a short record. On a stream, the size functions tell RecordReader how
 * many bytes the record needs so far, and it reads until they are there. The defragmenter works on
 * one message at a time and keeps its state between calls.
 */
#include "core/transport/hysteria/core/protocol.h"

#include <cstring>

namespace core::transport::hysteria {

const Error ErrFieldTooLong = Error::New("hysteria: field too long");
const Error ErrShortRecord = Error::New("hysteria: record too short");

namespace {

// Appends big-endian fields to a buffer sized for the whole record.
class Writer {
 public:
  explicit Writer(size_t size) : b_(pool::Buffer::New(size)) {}
  void U8(uint8_t v) { Put(&v, 1); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U16(uint16_t v) {
    uint8_t x[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    Put(x, 2);
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v));
  }
  void U64(uint64_t v) {
    U32(static_cast<uint32_t>(v >> 32));
    U32(static_cast<uint32_t>(v));
  }
  // The length is cut to 16 bits, so 65,536 bytes would be announced as 0. That is why the
  // encoders compare with kMaxVar first.
  void Var(const void* p, size_t n) {  // n checked by the caller
    U16(static_cast<uint16_t>(n));
    Put(p, n);
  }
  pool::Buffer Take() { return std::move(b_); }

 private:
  void Put(const void* p, size_t n) {
    // An empty vector may hand over a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n == 0) return;
    std::memcpy(b_.FreeBytes().data(), p, n);
    b_.Extend(n);
  }
  pool::Buffer b_;
};

// Reads fields; any read past the end marks the record short.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  uint8_t U8() { return Has(1) ? b_[at_++] : 0; }
  bool Bool() { return U8() != 0; }
  uint16_t U16() {
    if (!Has(2)) return 0;
    uint16_t v = static_cast<uint16_t>(b_[at_] << 8 | b_[at_ + 1]);
    at_ += 2;
    return v;
  }
  uint32_t U32() {
    // The high half is read in a statement of its own, because C++ does not fix the order in which
    // the two sides of | are evaluated. U64 does the same.
    uint32_t hi = U16();
    return hi << 16 | U16();
  }
  uint64_t U64() {
    uint64_t hi = U32();
    return hi << 32 | U32();
  }
  std::span<const uint8_t> Var() {
    size_t n = U16();
    if (!Has(n)) return {};
    auto s = b_.subspan(at_, n);
    at_ += n;
    return s;
  }
  std::string Text() {
    auto s = Var();
    return std::string(s.begin(), s.end());
  }
  bool ok() const { return ok_; }

 private:
  // Once a read fails, ok_ stays false and later reads give zeros or empty spans, so a parser can
  // read straight through and test ok() once. The subtraction cannot wrap, as at_ moves only after
  // a successful check.
  bool Has(size_t n) {
    if (ok_ && b_.size() - at_ >= n) return true;
    ok_ = false;
    return false;
  }
  std::span<const uint8_t> b_;
  size_t at_ = 0;
  bool ok_ = true;
};

constexpr size_t kMaxVar = 65535;

uint16_t LenAt(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }

// A record of `fixed` bytes whose last two give the length of what follows.
size_t FixedThenVar(std::span<const uint8_t> have, size_t fixed) {
  // Until the length field is in, the answer is just the fixed part. The result can therefore grow
  // between calls: a server response asks for 7 bytes, then for 7 + 20 once a 20-byte message is
  // announced.
  if (have.size() < fixed) return fixed;
  return fixed + LenAt(have, fixed - 2);
}

}  // namespace

Result<pool::Buffer> EncodeClientHello(const clientHello& h) {
  if (h.Auth.size() > kMaxVar) return ErrFieldTooLong;
  // 19 bytes come before the secret: the version, two 8-byte rates and the 2-byte length.
  Writer w(1 + 18 + h.Auth.size());
  w.U8(kProtocolVersion);
  w.U64(h.Rate.SendBPS);
  w.U64(h.Rate.RecvBPS);
  w.Var(h.Auth.data(), h.Auth.size());
  return w.Take();
}

Result<pool::Buffer> EncodeServerHello(const serverHello& h) {
  if (h.Message.size() > kMaxVar) return ErrFieldTooLong;
  Writer w(19 + h.Message.size());
  w.Bool(h.OK);
  w.U64(h.Rate.SendBPS);
  w.U64(h.Rate.RecvBPS);
  w.Var(h.Message.data(), h.Message.size());
  return w.Take();
}

Result<pool::Buffer> EncodeClientRequest(const clientRequest& r) {
  if (r.Host.size() > kMaxVar) return ErrFieldTooLong;
  Writer w(5 + r.Host.size());
  w.Bool(r.UDP);
  w.Var(r.Host.data(), r.Host.size());
  w.U16(r.Port);
  return w.Take();
}

Result<pool::Buffer> EncodeServerResponse(const serverResponse& r) {
  if (r.Message.size() > kMaxVar) return ErrFieldTooLong;
  Writer w(7 + r.Message.size());
  w.Bool(r.OK);
  w.U32(r.UDPSessionID);
  w.Var(r.Message.data(), r.Message.size());
  return w.Take();
}

Result<pool::Buffer> EncodeUDPMessage(const udpMessage& m) {
  if (m.Host.size() > kMaxVar || m.Data.size() > kMaxVar) return ErrFieldTooLong;
  Writer w(m.Size());
  w.U32(m.SessionID);
  w.Var(m.Host.data(), m.Host.size());
  w.U16(m.Port);
  w.U16(m.MsgID);
  w.U8(m.FragID);
  w.U8(m.FragCount);
  w.Var(m.Data.data(), m.Data.size());
  return w.Take();
}

size_t ClientHelloSize(std::span<const uint8_t> have) { return FixedThenVar(have, 19); }
size_t ServerHelloSize(std::span<const uint8_t> have) { return FixedThenVar(have, 19); }
size_t ServerResponseSize(std::span<const uint8_t> have) { return FixedThenVar(have, 7); }
// The port follows the host, so its 2 bytes are added to both answers. A 9-byte host gives 3 + 9 +
// 2 = 14; with no bytes yet the answer is 5, the size of a request with an empty host.
size_t ClientRequestSize(std::span<const uint8_t> have) { return FixedThenVar(have, 3) + 2; }

Result<clientHello> ParseClientHello(std::span<const uint8_t> b) {
  Reader r(b);
  uint8_t version = r.U8();
  clientHello h;
  h.Rate.SendBPS = r.U64();
  h.Rate.RecvBPS = r.U64();
  auto auth = r.Var();
  // Shortness is tested before the version, so a truncated hello is reported as short whatever its
  // first byte says.
  if (!r.ok()) return ErrShortRecord;
  if (version != kProtocolVersion) {
    return Error::New("hysteria: unsupported protocol version " + std::to_string(version));
  }
  h.Auth.assign(auth.begin(), auth.end());
  return h;
}

Result<serverHello> ParseServerHello(std::span<const uint8_t> b) {
  Reader r(b);
  serverHello h;
  h.OK = r.Bool();
  h.Rate.SendBPS = r.U64();
  h.Rate.RecvBPS = r.U64();
  h.Message = r.Text();
  if (!r.ok()) return ErrShortRecord;
  return h;
}

Result<clientRequest> ParseClientRequest(std::span<const uint8_t> b) {
  Reader r(b);
  clientRequest q;
  q.UDP = r.Bool();
  q.Host = r.Text();
  q.Port = r.U16();
  if (!r.ok()) return ErrShortRecord;
  return q;
}

Result<serverResponse> ParseServerResponse(std::span<const uint8_t> b) {
  Reader r(b);
  serverResponse s;
  s.OK = r.Bool();
  s.UDPSessionID = r.U32();
  s.Message = r.Text();
  if (!r.ok()) return ErrShortRecord;
  return s;
}

Result<udpMessage> ParseUDPMessage(std::span<const uint8_t> b) {
  Reader r(b);
  udpMessage m;
  m.SessionID = r.U32();
  m.Host = r.Text();
  m.Port = r.U16();
  m.MsgID = r.U16();
  m.FragID = r.U8();
  m.FragCount = r.U8();
  auto data = r.Var();
  if (!r.ok()) return ErrShortRecord;
  m.Data.assign(data.begin(), data.end());
  return m;
}

Task<Error> RecordReader::Read(net::Conn& conn) {
  for (;;) {
    // Asked again after every fill, since the bytes just read may have revealed the length and
    // raised the need.
    size_t need = size_(reader_.Bytes());
    if (reader_.Len() >= need) co_return Error();
    if (storage_.size() < need) {
      std::vector<uint8_t> grown(need);
      // The reader moves to the new storage before the assignment below lets go of the old one.
      reader_.Move(grown);  // the vector's storage stays where it is when moved
      storage_ = std::move(grown);
    }
    Error err = co_await reader_.Fill(conn, need);
    if (err) co_return err;
  }
}

std::vector<udpMessage> fragUDPMessage(const udpMessage& m, size_t limit) {
  if (m.Size() <= limit) return {m};
  // Without this check the subtraction below would wrap, or leave no room and divide by zero. An
  // empty result means that the message cannot be cut to fit.
  if (limit <= m.HeaderSize()) return {};
  const size_t room = limit - m.HeaderSize();
  // Rounds up. With a 23-byte header and a limit of 1200, room is 1177, so 3000 bytes of data make
  // 3 fragments of 1177, 1177 and 646 bytes.
  const size_t count = (m.Data.size() + room - 1) / room;
  // FragCount is a single byte on the wire, so 255 is the most it can state.
  if (count > 255) return {};
  std::vector<udpMessage> frags;
  frags.reserve(count);
  for (size_t i = 0; i < count; i++) {
    udpMessage f;
    f.SessionID = m.SessionID;
    f.Host = m.Host;
    f.Port = m.Port;
    f.MsgID = m.MsgID;
    f.FragID = static_cast<uint8_t>(i);
    f.FragCount = static_cast<uint8_t>(count);
    size_t start = i * room, end = std::min(m.Data.size(), start + room);
    f.Data.assign(m.Data.begin() + static_cast<ptrdiff_t>(start), m.Data.begin() + static_cast<ptrdiff_t>(end));
    frags.push_back(std::move(f));
  }
  return frags;
}

// Returns a message once it is complete, and nothing while fragments are missing. Unfragmented
// messages pass straight through and leave a reassembly in progress untouched.
std::optional<udpMessage> defragger::Feed(udpMessage m) {
  if (m.FragCount <= 1) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_) {
    // A new message: whatever was in progress is abandoned.
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const size_t id = m.FragID;
    frags_[id] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // Drops duplicates and fragments whose index lies outside the count set by the message's first
  // arrival. The slots stay filled after completion, so a late repeat does not deliver the message
  // twice.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const size_t id = m.FragID;
  frags_[id] = std::move(m);
  count_++;
  if (count_ != frags_.size()) return std::nullopt;
  const udpMessage& last = *frags_[id];
  udpMessage whole;
  whole.SessionID = last.SessionID;
  whole.Host = last.Host;
  whole.Port = last.Port;
  whole.MsgID = last.MsgID;
  whole.FragID = 0;
  whole.FragCount = 1;
  size_t total = 0;
  for (const auto& f : frags_) total += f->Data.size();
  whole.Data.reserve(total);
  // Joins by slot, that is by FragID, so fragments may arrive in any order.
  for (const auto& f : frags_) whole.Data.insert(whole.Data.end(), f->Data.begin(), f->Data.end());
  return whole;
}

}  // namespace core::transport::hysteria
