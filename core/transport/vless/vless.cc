/*
 * Wraps an established stream so that the first write carries the request header and the first
 * read consumes the response header; afterwards both directions hand bytes straight to the stream
 * below. The first writer takes handshake_mu_, builds the header through EncodeRequestHeader and
 * sends it with its payload from SendRequest, while other early writers wait on the same lock.
 * Reads keep their own state in received_ and do not touch the lock. Client holds the user id and
 * addons and decides whether a Vision connection goes on top.
 */
#include "core/transport/vless/vless.h"

#include <algorithm>

#include "core/transport/vless/vision/vision.h"

namespace core::transport::vless {

const Error ErrUnexpectedResponseVersion = Error::New("unexpected response version");

namespace {

const Error ErrAddonsTooLong = Error::New("vless: addons longer than 255 bytes");

// Seven bits per byte, lowest first, with the top bit set on each byte but the last. A length of
// 300 gives 0xAC 0x02; anything below 128 takes one byte.
void AppendVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void AppendField(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> value) {
  if (value.empty()) return;  // proto3 leaves empty scalars out
  out.push_back(tag);
  AppendVarint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
}

// Must agree with what EncodeRequestHeader writes. The 19 is version (1), id (16), addons length
// (1) and command (1); port (2) and address type (1) make 22. For example.com with the Vision flow
// it is 22 + 18 + 12 = 52, the 12 including the name's length byte.
size_t HeaderLen(size_t addons_len, const DstAddr& dst) {
  return dst.Mux ? 19 + addons_len : 22 + addons_len + dst.Addr.size();
}

}  // namespace

std::vector<uint8_t> Addons::Marshal() const {
  std::vector<uint8_t> out;
  // A tag is the field number shifted left by three plus wire type 2, length-delimited: 0x0A for
  // field 1 and 0x12 for field 2.
  AppendField(out, 0x0A, {reinterpret_cast<const uint8_t*>(Flow.data()), Flow.size()});
  AppendField(out, 0x12, Seed);
  return out;
}

Result<std::vector<uint8_t>> EncodeRequestHeader(const std::array<uint8_t, 16>& id, const Addons* addons,
                                                 const DstAddr& dst) {
  std::vector<uint8_t> enc;
  if (addons) enc = addons->Marshal();
  // The length goes out as a single byte, so a longer message would be cut to its low eight bits
  // and the server would misread what follows.
  if (enc.size() > 255) return ErrAddonsTooLong;
  std::vector<uint8_t> h;
  h.reserve(HeaderLen(enc.size(), dst));
  h.push_back(Version);
  h.insert(h.end(), id.begin(), id.end());
  h.push_back(static_cast<uint8_t>(enc.size()));
  h.insert(h.end(), enc.begin(), enc.end());
  // Mux wins over the UDP flag, and the header ends with the command byte: port and address in dst
  // are ignored.
  if (dst.Mux) {
    h.push_back(CommandMux);
  } else {
    h.push_back(dst.UDP ? CommandUDP : CommandTCP);
    // High byte first: port 443 goes out as 0x01 0xBB.
    h.push_back(static_cast<uint8_t>(dst.Port >> 8));
    h.push_back(static_cast<uint8_t>(dst.Port));
    h.push_back(dst.AddrType);
    h.insert(h.end(), dst.Addr.begin(), dst.Addr.end());
  }
  return h;
}

Conn::Conn(net::ConnPtr stream, DstAddr dst, const std::array<uint8_t, 16>& id,
           std::shared_ptr<const Addons> addons)
    : net::WrapperConn(std::move(stream)), dst_(std::move(dst)), id_(id), addons_(std::move(addons)) {
  // Reads the members, since the parameters have been moved from by now.
  header_len_ = HeaderLen(addons_ ? addons_->Marshal().size() : 0, dst_);
}

size_t Conn::FrontHeadroom() const {
  return (header_done_ ? 0 : header_len_) + up_->FrontHeadroom();
}

Task<Error> Conn::SendRequest(pool::Buffer payload) {
  Result<std::vector<uint8_t>> header = EncodeRequestHeader(id_, addons_.get(), dst_);
  if (!header.ok()) co_return header.error();
  const size_t room = header->size() + up_->FrontHeadroom();
  // With too little room in front, the payload is copied once into a new buffer that still leaves
  // the headroom the stream below asks for. Otherwise the header is put in front without moving
  // the payload.
  if (payload.FrontHeadroom() < room) {
    // One pooled buffer for header and payload, so both leave in one write.
    pool::Buffer joined = pool::Buffer::New(room + payload.Len(), up_->FrontHeadroom());
    (void)joined.Write(*header);
    (void)joined.Write(payload.Bytes());
    payload = std::move(joined);
  } else {
    std::span<uint8_t> h = payload.ExtendHeader(header->size());
    std::copy(header->begin(), header->end(), h.begin());
  }
  Error err = co_await up_->WriteBuffer(std::move(payload));
  co_return err;
}

Task<Error> Conn::WriteBuffer(pool::Buffer b) {
  // The check without the lock is the fast path for later writes. A writer that had to wait finds
  // need_handshake_ false, leaves this block, which releases the lock, and sends its bytes as
  // ordinary data.
  if (!header_done_) {
    AsyncMutex::Guard lock = co_await handshake_mu_.ScopedLock();
    if (!lock.Owns()) co_return ErrClosed;  // cancelled while waiting
    if (need_handshake_) {
      // Cleared before the write suspends and not set again on failure, so the header is tried
      // once. header_done_ follows after the write, which keeps other writers queued until then.
      need_handshake_ = false;
      err_ = co_await SendRequest(std::move(b));
      header_done_ = true;
      co_return err_;
    }
  }
  Error err = co_await up_->WriteBuffer(std::move(b));
  co_return err;
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (!header_done_) {
    AsyncMutex::Guard lock = co_await handshake_mu_.ScopedLock();
    if (!lock.Owns()) co_return IoResult{0, ErrClosed};
    if (need_handshake_) {
      need_handshake_ = false;
      // The room in front is exactly what SendRequest needs, so the header goes in place and the
      // payload is copied just once.
      pool::Buffer b = pool::Buffer::New(header_len_ + up_->FrontHeadroom() + p.size(),
                                         header_len_ + up_->FrontHeadroom());
      (void)b.Write(p);
      err_ = co_await SendRequest(std::move(b));
      header_done_ = true;
      if (err_) co_return IoResult{0, err_};
      // The count covers the caller's bytes and leaves out the header.
      co_return IoResult{p.size(), {}};
    }
  }
  IoResult r = co_await up_->Write(p);
  co_return r;
}

Task<Error> Conn::RecvResponse() {
  // Version and addons length, then the addons, which are skipped unread.
  Error err = co_await resp_reader_.Fill(*up_, 2);
  if (err) co_return err;
  if (resp_[0] != Version) co_return ErrUnexpectedResponseVersion;
  // Fill takes the total to have in resp_, not the number of further bytes: an addons length of 3
  // asks for 5. The largest total, 257, is the size of resp_.
  err = co_await resp_reader_.Fill(*up_, 2 + size_t{resp_[1]});
  if (err) co_return err;
  // Set on success alone, so after an error the next read comes back here instead of passing
  // header bytes to the caller.
  received_ = true;
  co_return Error{};
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  if (!received_) {
    Error err = co_await RecvResponse();
    if (err) co_return IoResult{0, err};
  }
  IoResult r = co_await up_->Read(p);
  co_return r;
}

Task<Error> Conn::ReadBuffer(pool::Buffer& b) {
  if (!received_) {
    Error err = co_await RecvResponse();
    if (err) co_return err;
  }
  Error err = co_await up_->ReadBuffer(b);
  co_return err;
}

Result<std::shared_ptr<Client>> Client::NewClient(std::string_view uuid, std::shared_ptr<const vless::Addons> addons) {
  Result<utils::UUID> id = utils::UUIDMap(uuid);
  if (!id.ok()) return id.error();
  auto c = std::make_shared<Client>();
  c->uuid_ = id->Bytes();
  c->addons_ = std::move(addons);
  return c;
}

// Addons travel only with the Vision flow; for any other content the connection gets null and the
// header an addons length of zero. Vision may refuse the stream, and its error is passed on.
Result<net::ConnPtr> Client::StreamConn(net::ConnPtr stream, DstAddr dst) const {
  if (addons_ && addons_->Flow == XRV) {
    auto conn = std::make_shared<Conn>(std::move(stream), std::move(dst), uuid_, addons_);
    Result<net::ConnPtr> v = vision::NewConn(conn, uuid_);
    if (!v.ok()) return v.error();
    return *v;
  }
  net::ConnPtr conn = std::make_shared<Conn>(std::move(stream), std::move(dst), uuid_, nullptr);
  return conn;
}

}  // namespace core::transport::vless
