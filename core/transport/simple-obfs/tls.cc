/*
 * Carries a byte stream inside what looks like a TLS session, adding framing but no encryption.
 * The first piece written travels in the session ticket extension of a ClientHello; each later
 * piece is an application data record behind a 5-byte head. Read strips the framing again: a
 * longer head is skipped once, before the first response, then one head per record, while remain_
 * carries the unread part of the current record from one Read to the next.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/common/utils/fastrand.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::transport::simple_obfs {

namespace {

// Cipher suites (28), then compression: one method, none.
constexpr uint8_t kHelloSuites[] = {
    0x00, 0x38, 0xc0, 0x2c, 0xc0, 0x30, 0x00, 0x9f, 0xcc, 0xa9, 0xcc, 0xa8, 0xcc, 0xaa, 0xc0, 0x2b, 0xc0, 0x2f,
    0x00, 0x9e, 0xc0, 0x24, 0xc0, 0x28, 0x00, 0x6b, 0xc0, 0x23, 0xc0, 0x27, 0x00, 0x67, 0xc0, 0x0a, 0xc0, 0x14,
    0x00, 0x39, 0xc0, 0x09, 0xc0, 0x13, 0x00, 0x33, 0x00, 0x9d, 0x00, 0x9c, 0x00, 0x3d, 0x00, 0x3c, 0x00, 0x35,
    0x00, 0x2f, 0x00, 0xff, 0x01, 0x00};
// The extensions behind the server name: point formats, supported groups,
// signature algorithms, encrypt-then-MAC, extended master secret.
constexpr uint8_t kHelloTail[] = {
    0x00, 0x0b, 0x00, 0x04, 0x03, 0x01, 0x00, 0x02,                                      //
    0x00, 0x0a, 0x00, 0x0a, 0x00, 0x08, 0x00, 0x1d, 0x00, 0x17, 0x00, 0x19, 0x00, 0x18,  //
    0x00, 0x0d, 0x00, 0x20, 0x00, 0x1e, 0x06, 0x01, 0x06, 0x02, 0x06, 0x03, 0x05, 0x01, 0x05, 0x02,
    0x05, 0x03, 0x04, 0x01, 0x04, 0x02, 0x04, 0x03, 0x03, 0x01, 0x03, 0x02, 0x03, 0x03, 0x02, 0x01,
    0x02, 0x02, 0x02, 0x03,  //
    0x00, 0x16, 0x00, 0x00,  //
    0x00, 0x17, 0x00, 0x00};
// The fixed lengths 212, 208 and 79 in PutTLSClientHello include these 60 and 66 bytes, so a
// changed table must change those sums too.
static_assert(sizeof(kHelloSuites) == 60 && sizeof(kHelloTail) == 66);

// A bare write cursor with no bounds check: the whole length must be checked before the first
// call, as PutTLSClientHello does.
class HelloWriter {
 public:
  explicit HelloWriter(std::span<uint8_t> out) : p_(out.data()) {}
  void U8(uint8_t v) { *p_++ = v; }
  void U16(size_t v) {
    U8(static_cast<uint8_t>(v >> 8));
    U8(static_cast<uint8_t>(v));
  }
  void Put(std::span<const uint8_t> b) {
    if (!b.empty()) std::memcpy(p_, b.data(), b.size());
    p_ += b.size();
  }

 private:
  uint8_t* p_;
};

}  // namespace

Error PutTLSClientHello(std::span<uint8_t> out, std::span<const uint8_t> ticket, std::string_view server,
                        uint32_t unix_time, std::span<const uint8_t, 28> random,
                        std::span<const uint8_t, 32> session_id) {
  const size_t d = ticket.size(), s = server.size();
  // The record length is a 16-bit field, so ticket and name may total at most 65323 bytes. The
  // handshake length, 4 less, then fits 16 bits too, which is why its top byte is written as a
  // plain 0.
  if (212 + d + s > 0xffff) return Error::New("obfs: ClientHello too long");
  if (out.size() < TLSClientHelloLen(d, s)) return Error::New("obfs: ClientHello buffer too short");
  HelloWriter w(out);
  w.U8(0x16);
  w.U16(0x0301);
  w.U16(212 + d + s);
  w.U8(0x01);
  w.U8(0);
  w.U16(208 + d + s);
  w.U16(0x0303);
  w.U16(unix_time >> 16);
  w.U16(unix_time & 0xffff);
  w.Put(random);
  w.U8(32);
  w.Put(session_id);
  w.Put(kHelloSuites);
  // Extension bytes: 4 + d for the ticket, 9 + s for the server name, 66 for the tail. With d =
  // 100 and s = 11 that is 190, with a handshake length of 319 and a record length of 323.
  w.U16(79 + d + s);
  w.U16(0x0023);
  w.U16(d);
  w.Put(ticket);
  w.U16(0x0000);
  w.U16(s + 5);
  w.U16(s + 3);
  w.U8(0);
  w.U16(s);
  w.Put({reinterpret_cast<const uint8_t*>(server.data()), s});
  w.Put(kHelloTail);
  return {};
}

TLSObfs::TLSObfs(net::ConnPtr conn, std::string server) : net::WrapperConn(std::move(conn)), server_(std::move(server)) {}

Task<Error> TLSObfs::WritePiece(std::span<const uint8_t> p) {
  if (first_request_) {
    uint8_t random[28], session_id[32];
    utils::FastRandRead(random);
    utils::FastRandRead(session_id);
    const auto now = static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    pool::Buffer hello = pool::Buffer::New(TLSClientHelloLen(p.size(), server_.size()));
    Error err = PutTLSClientHello(hello.FreeBytes(), p, server_, now, random, session_id);
    // first_request_ is still set here, so the next write tries a ClientHello again.
    if (err) co_return err;
    hello.Extend(TLSClientHelloLen(p.size(), server_.size()));
    // Cleared whatever the write's fate: the ClientHello is never sent twice.
    first_request_ = false;
    co_return co_await up_->WriteBuffer(std::move(hello));
  }
  const size_t room = up_->FrontHeadroom();
  pool::Buffer rec = pool::Buffer::New(room + 5 + p.size(), room);
  // The length goes big-endian into two bytes, which a piece must fit: 300 bytes give 0x01, 0x2c.
  const uint8_t head[5] = {0x17, 0x03, 0x03, static_cast<uint8_t>(p.size() >> 8), static_cast<uint8_t>(p.size())};
  (void)rec.Write(head);  // sized for it
  (void)rec.Write(p);
  co_return co_await up_->WriteBuffer(std::move(rec));
}

// An empty write sends nothing, not even the ClientHello. On failure the count covers only the
// pieces written before it.
Task<IoResult> TLSObfs::Write(std::span<const uint8_t> b) {
  size_t done = 0;
  while (done < b.size()) {
    const std::span<const uint8_t> piece = b.subspan(done, std::min(kTLSMaxPiece, b.size() - done));
    Error err = co_await WritePiece(piece);
    if (err) co_return IoResult{done, err};
    done += piece.size();
  }
  co_return IoResult{done, {}};
}

Task<IoResult> TLSObfs::Read(std::span<uint8_t> b) {
  if (b.empty()) co_return IoResult{};
  if (remain_ == 0) {
    // A head cut by a deadline stays in head_ and is completed next time.
    const size_t need = (first_response_ ? kTLSFirstSkip : kTLSRecordSkip) + 2;
    Error err = co_await head_.Fill(*up_, need);
    if (err) co_return IoResult{0, err};
    remain_ = size_t{head_buf_[need - 2]} << 8 | head_buf_[need - 1];
    head_.Clear();
    first_response_ = false;
    if (remain_ == 0) co_return IoResult{};  // an empty record
  }
  // Stopping at the record's end keeps the next head out of the caller's data.
  IoResult r = co_await up_->Read(b.first(std::min(b.size(), remain_)));
  remain_ -= r.n;
  if (r.err.Is(ErrEOF)) r.err = ErrUnexpectedEOF;  // inside a record
  co_return r;
}

}  // namespace core::transport::simple_obfs
