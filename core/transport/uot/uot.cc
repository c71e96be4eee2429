/*
 * Turns datagrams into frames on a byte stream and back. Outgoing data passes from Conn::WriteTo
 * through AppendPacket and AppendAddr into one buffer; incoming bytes land straight in the
 * Decoder's Space, and Commit moves its state machine on until a request or datagram is whole. The
 * Decoder asks for no more than the current piece needs, so half-read frames survive between calls
 * and nothing beyond a frame leaves the stream. Conn keeps the request and whether it is still
 * pending, which the read and write paths share.
 */
#include "core/transport/uot/uot.h"

#include <algorithm>
#include <cstring>

#include "core/common/net/full_reader.h"

namespace core::transport::uot {

const Error ErrBadFrame = Error::New("uot: bad frame");
const Error ErrNotEncodable = Error::New("uot: datagram not encodable");

namespace {

constexpr uint8_t kTypeIPv4 = 0x00;
constexpr uint8_t kTypeIPv6 = 0x01;
constexpr uint8_t kTypeName = 0x02;

// Big-endian, high byte first: 443 gives 0x01 0xbb. Bits above the low 16 are dropped, so
// AppendPacket checks the payload size before it comes here.
void PutU16(std::vector<uint8_t>& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

std::string_view MagicAddressFor(int version) { return version == LegacyVersion ? LegacyMagicAddress : MagicAddress; }

// The match is exact, including letter case. The 0 for other names means "not UoT" here, whereas
// MagicAddressFor treats a 0 as version 2.
int VersionOfMagicAddress(std::string_view host) {
  if (host == MagicAddress) return Version;
  if (host == LegacyMagicAddress) return LegacyVersion;
  return 0;
}

// Both validity checks run before the first push_back, so a failure leaves out as it was. Sizes
// written: 7 bytes for IPv4, 19 for IPv6, 4 plus the name's length for a name.
Error AppendAddr(std::vector<uint8_t>& out, const net::Addr& addr) {
  if (addr.IsDomain()) {
    const std::string& host = addr.Host();
    if (host.empty() || host.size() > 255) return ErrNotEncodable;
    out.push_back(kTypeName);
    out.push_back(static_cast<uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
    PutU16(out, addr.Port());
    return Error();
  }
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  if (!ap.IsValid()) return ErrNotEncodable;
  const IPAddr ip = ap.Addr().Unmap();
  if (ip.Is4()) {
    out.push_back(kTypeIPv4);
    const auto b = ip.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    out.push_back(kTypeIPv6);
    out.insert(out.end(), ip.Bytes().begin(), ip.Bytes().end());
  }
  PutU16(out, ap.Port());
  return Error();
}

Result<std::vector<uint8_t>> EncodeRequest(const Request& request) {
  std::vector<uint8_t> out;
  out.push_back(request.IsConnect ? 1 : 0);
  if (Error e = AppendAddr(out, request.Destination)) return e;
  return out;
}

Error AppendPacket(std::vector<uint8_t>& out, const net::Addr& addr, std::span<const uint8_t> payload,
                   bool with_addr) {
  // Checked ahead of the address so that a refused datagram adds nothing to out, which may already
  // hold the request.
  if (payload.size() > kMaxPayload) return ErrNotEncodable;
  if (with_addr) {
    if (Error e = AppendAddr(out, addr)) return e;
  }
  PutU16(out, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  return Error();
}

// Sets used just on success. For a name the total is 2 + n + 2: bytes 2, 4, "ab.c", 0, 80 have n =
// 4, the port at offset 6 and used = 8. An unknown type and a short input both give none; the
// Decoder avoids the short case by collecting the full length first.
std::optional<net::Addr> ParseAddr(std::span<const uint8_t> b, size_t* used) {
  if (b.empty()) return std::nullopt;
  switch (b[0]) {
    case kTypeIPv4:
      if (b.size() < 7) return std::nullopt;
      *used = 7;
      return net::Addr::Udp(AddrPort(IPAddr::FromBytes(b.data() + 1, 4), U16(b.data() + 5)));
    case kTypeIPv6:
      if (b.size() < 19) return std::nullopt;
      *used = 19;
      return net::Addr::Udp(AddrPort(IPAddr::FromBytes(b.data() + 1, 16), U16(b.data() + 17)));
    case kTypeName: {
      if (b.size() < 2) return std::nullopt;
      const size_t n = b[1];
      if (n == 0 || b.size() < 2 + n + 2) return std::nullopt;
      *used = 2 + n + 2;
      std::string host(reinterpret_cast<const char*>(b.data() + 2), n);
      return net::Addr::Domain("udp", std::move(host), U16(b.data() + 2 + n));
    }
    default:
      return std::nullopt;
  }
}

Decoder::Decoder(Framing framing) : connected_(framing == Framing::kConnected), request_(framing == Framing::kRequest) {
  StartFrame();
}

// Resets the positions and picks the first piece of the next frame. It reads request_ and
// connected_, so a change of mode must be stored before the call. data_ is left alone because the
// Packet being returned still points into it.
void Decoder::StartFrame() {
  held_ = 0;
  addr_at_ = 0;
  if (request_) {
    state_ = State::kConnect;
    head_need_ = 1;
  } else if (connected_) {
    state_ = State::kLength;
    head_need_ = 2;
  } else {
    state_ = State::kType;
    head_need_ = 1;
  }
}

size_t Decoder::Need() const {
  switch (state_) {
    case State::kFailed: return 0;
    case State::kData: return data_.size() - held_;
    default: return head_need_ - held_;
  }
}

std::span<uint8_t> Decoder::Space() {
  // Payload bytes go directly into data_, already sized to the announced length; the other states
  // collect their bytes in head_.
  if (state_ == State::kData) return std::span(data_).subspan(held_);
  return std::span(head_).subspan(held_, Need());
}

Error Decoder::EndOfStream() const {
  // In kData held_ restarts at 0 although the length was already read, so that state must be
  // excluded or a stream cut right before the payload would look like a clean end.
  return held_ == 0 && state_ != State::kData && state_ != State::kFailed ? ErrEOF : ErrUnexpectedEOF;
}

Decoder::Out Decoder::Fail() {
  state_ = State::kFailed;
  return Out{0, std::nullopt, std::nullopt, ErrBadFrame};
}

Decoder::Out Decoder::Commit(size_t n) {
  if (state_ == State::kFailed) return Out{0, std::nullopt, std::nullopt, ErrBadFrame};
  // A short read just adds to held_ and returns an empty Out; the state advances once its piece is
  // complete.
  held_ += std::min(n, Need());
  if (Need() > 0) return Out{};
  switch (state_) {
    case State::kConnect:
      if (head_[0] > 1) return Fail();
      // The address follows the connect flag, so it starts at offset 1 here and at 0 in ordinary
      // frames. The new need of 2 counts the flag already held plus the type byte.
      addr_at_ = 1;
      state_ = State::kType;
      head_need_ = 2;
      return Out{};
    case State::kType:
      switch (head_[addr_at_]) {
        // head_need_ is a total from the start of head_, not an increment: IPv4 completes at 7 in
        // a datagram frame and at 8 in a request.
        case kTypeIPv4: head_need_ = addr_at_ + 1 + 4 + 2; break;
        case kTypeIPv6: head_need_ = addr_at_ + 1 + 16 + 2; break;
        case kTypeName:
          state_ = State::kNameLen;
          head_need_ = addr_at_ + 2;
          return Out{};
        default: return Fail();
      }
      state_ = State::kAddr;
      return Out{};
    case State::kNameLen:
      if (head_[addr_at_ + 1] == 0) return Fail();
      // Address start, type and length bytes, the name, then the port: a 4-byte name at offset 0
      // completes at 8. The largest case, a 255-byte name plus the datagram length, takes 261
      // bytes and fits head_.
      head_need_ = addr_at_ + 2 + head_[addr_at_ + 1] + 2;
      state_ = State::kAddr;
      return Out{};
    case State::kAddr: {
      // A datagram frame keeps its address bytes in head_ and parses them once the payload is in.
      // A request has no length field and is finished here.
      if (!request_) {
        state_ = State::kLength;
        head_need_ += 2;
        return Out{};
      }
      size_t used = 0;
      std::optional<net::Addr> a = ParseAddr(std::span(head_).subspan(addr_at_, held_ - addr_at_), &used);
      if (!a) return Fail();
      Out out;
      out.request = Request{head_[0] == 1, *a};
      // From here on the stream carries datagrams, with or without addresses as the flag said.
      // StartFrame must follow both assignments.
      request_ = false;
      connected_ = out.request->IsConnect;
      StartFrame();
      return out;
    }
    case State::kLength:
      // The length is the last two bytes of the head: offset 0 in connect mode, offset 7 after an
      // IPv4 address. A zero length skips kData, since a state needing no bytes would look like a
      // failure to readers.
      data_.assign(U16(head_.data() + head_need_ - 2), 0);
      if (!data_.empty()) {
        state_ = State::kData;
        held_ = 0;
        return Out{};
      }
      held_ = head_need_;
      break;
    default:  // kData
      break;
  }
  // The datagram is whole; the next bytes start a new frame.
  Out out;
  Packet pkt;
  if (!connected_) {
    size_t used = 0;
    pkt.addr = ParseAddr(std::span(head_).first(head_need_ - 2), &used);
    if (!pkt.addr) return Fail();
  }
  pkt.payload = data_;
  out.packet = pkt;
  StartFrame();
  return out;
}

// Takes at most one piece per call, so a caller with more input must loop, advancing by used.
Decoder::Out Decoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  std::span<uint8_t> space = Space();
  std::copy_n(in.begin(), take, space.begin());
  Out out = Commit(take);
  out.used = take;
  return out;
}

std::shared_ptr<Conn> Conn::NewClient(net::ConnPtr stream, int version, Request request) {
  return std::make_shared<Conn>(std::move(stream), false, version, std::move(request));
}

std::shared_ptr<Conn> Conn::NewServer(net::ConnPtr stream, int version) {
  return std::make_shared<Conn>(std::move(stream), true, version, Request{});
}

namespace {

// The legacy version comes first because it has no request on either side. A version 2 server
// learns the mode from the stream; a client already knows it from its own request.
Decoder::Framing FramingFor(bool server, int version, const Request& request) {
  if (version == LegacyVersion) return Decoder::Framing::kAddressed;
  if (server) return Decoder::Framing::kRequest;
  return request.IsConnect ? Decoder::Framing::kConnected : Decoder::Framing::kAddressed;
}

}  // namespace

// Values other than the legacy version become version 2, so 0 works too. The later members are
// initialised from version_ and request_, so the declaration order in the class matters.
Conn::Conn(net::ConnPtr stream, bool server, int version, Request request)
    : StreamPacketConn(std::move(stream)),
      server_(server),
      version_(version == LegacyVersion ? LegacyVersion : Version),
      request_(std::move(request)),
      request_pending_(version_ == Version),
      dec_(FramingFor(server, version_, request_)) {}

Task<net::PacketResult> Conn::ReadFrom(std::span<uint8_t> p) {
  if (req_err_) co_return net::PacketResult{0, {}, req_err_};
  int empty = 0;  // stream reads in a row that brought nothing
  for (;;) {
    // Need is 0 just after a decoding failure; Commit(0) then repeats the error instead of reading
    // into an empty span.
    if (dec_.Need() == 0) co_return net::PacketResult{0, {}, dec_.Commit(0).err};
    IoResult r = co_await stream_->Read(dec_.Space());
    Decoder::Out out = dec_.Commit(r.n);
    // Taken before request_pending_ is cleared below, so it tells whether this read began inside
    // the request.
    const bool in_request = server_ && request_pending_;
    if (out.err) {
      if (in_request) req_err_ = Error::Wrap("read UoT request: %w", out.err);
      co_return net::PacketResult{0, {}, in_request ? req_err_ : out.err};
    }
    if (out.request) {
      request_ = *out.request;
      request_pending_ = false;
    }
    // Handled before r.err, so a datagram completed by a read that also reports an error is still
    // delivered.
    if (out.packet) {
      const Decoder::Packet& pkt = *out.packet;
      const size_t n = std::min(p.size(), pkt.payload.size());
      std::memcpy(p.data(), pkt.payload.data(), n);
      // Connect-mode frames carry no address, so the request's destination stands in as the
      // sender.
      co_return net::PacketResult{n, pkt.addr ? *pkt.addr : request_.Destination, {}};
    }
    if (r.err) {
      Error e = r.err.Is(ErrEOF) ? dec_.EndOfStream() : r.err;
      // A timeout or a close leaves the request half-read: the next read resumes it.
      if (in_request && !r.err.Timeout() && !r.err.Is(ErrClosed)) {
        req_err_ = Error::Wrap("read UoT request: %w", e);
        e = req_err_;
      }
      co_return net::PacketResult{0, {}, e};
    }
    // Any byte or a finished request restarts the count; 100 empty reads in a row end the call
    // rather than spin.
    empty = r.n == 0 && !out.request ? empty + 1 : 0;
    if (empty == 100) co_return net::PacketResult{0, {}, net::ErrNoProgress};
  }
}

Task<Result<Request>> Conn::ReadRequest() {
  // Clients, legacy servers and servers that have already read the request get the stored value
  // without touching the stream.
  if (!server_ || !request_pending_) co_return request_;
  Error e = co_await readRequest();
  if (e) co_return e;
  co_return request_;
}

// Shares dec_ and req_err_ with ReadFrom, so either may finish what the other began. The loop
// stops at the request and leaves the first datagram in the stream.
Task<Error> Conn::readRequest() {
  if (req_err_) co_return req_err_;
  while (request_pending_) {
    IoResult r = co_await stream_->Read(dec_.Space());
    Decoder::Out out = dec_.Commit(r.n);
    if (out.err) {
      req_err_ = Error::Wrap("read UoT request: %w", out.err);
      co_return req_err_;
    }
    if (out.request) {
      request_ = *out.request;
      request_pending_ = false;
      break;
    }
    if (r.err) {
      Error e = r.err.Is(ErrEOF) ? dec_.EndOfStream() : r.err;
      // Returned without being stored in req_err_: the bytes so far stay in dec_ and a later call
      // continues from them. Other failures are kept and repeated.
      if (r.err.Timeout() || r.err.Is(ErrClosed)) co_return e;
      req_err_ = Error::Wrap("read UoT request: %w", e);
      co_return req_err_;
    }
  }
  co_return Error();
}

Task<IoResult> Conn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  std::vector<uint8_t> frame;
  frame.reserve(1 + 2 * (1 + 1 + 255 + 2) + 2 + p.size());
  const bool send_request = !server_ && request_pending_;
  // The request is encoded into the same buffer that the datagram is appended to, so both leave in
  // one write.
  if (send_request) {
    Result<std::vector<uint8_t>> req = EncodeRequest(request_);
    if (!req.ok()) co_return IoResult{0, req.error()};
    frame = std::move(*req);
  }
  const bool connected = version_ == Version && request_.IsConnect && !(server_ && request_pending_);
  if (Error e = AppendPacket(frame, addr, p, !connected)) co_return IoResult{0, e};
  IoResult w = co_await stream_->Write(frame);
  if (w.err) co_return IoResult{0, w.err};
  // Cleared after a successful write, so an encoding or write failure leaves the request pending
  // for the next call.
  if (send_request) request_pending_ = false;
  // Reports the payload's size, not the longer frame's, as a packet writer's caller expects.
  co_return IoResult{p.size(), {}};
}

}  // namespace core::transport::uot
