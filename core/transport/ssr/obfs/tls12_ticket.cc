/*
 * Wraps a connection so that its bytes are laid out like a TLS 1.2 session resumed with a ticket.
 * The first write sends a ClientHello with a keyed tag, while payload queues in sendBuf_ as
 * records. The first read checks the server's reply and then calls Write with an empty span, which
 * sends the finish and the queue together. handshakeStatus_ goes from 0 to 1 to 8 along this path,
 * under the write lock. From then on writes are cut into records and reads pass through
 * TicketRecordDecoder.
 */
#include <algorithm>
#include <chrono>
#include <cstring>

#include <openssl/crypto.h>

#include "core/transport/ssr/obfs/obfs.h"

namespace core::transport::ssr::obfs {

const Error ErrTicketTooShort = Error::New("tls1.2_ticket_auth too short data");
const Error ErrTicketHmac = Error::New("tls1.2_ticket_auth hmac verifying failed");
const Error ErrTicketMagicNumber = Error::New("tls1.2_ticket_auth incorrect magic number");

namespace {

// The first two bytes are the list length: 0x001c = 28 bytes, or 14 suites. With the two
// compression bytes that makes 32.
constexpr uint8_t kTicketSuites[] = {0x00, 0x1c, 0xc0, 0x2b, 0xc0, 0x2f, 0xcc, 0xa9, 0xcc, 0xa8,
                                     0xcc, 0x14, 0xcc, 0x13, 0xc0, 0x0a, 0xc0, 0x14, 0xc0, 0x09,
                                     0xc0, 0x13, 0x00, 0x9c, 0x00, 0x35, 0x00, 0x2f, 0x00, 0x0a,
                                     // compression methods: one, null
                                     0x01, 0x00};
// renegotiation_info
constexpr uint8_t kTicketExtHead[] = {0xff, 0x01, 0x00, 0x01, 0x00};
// extended_master_secret
constexpr uint8_t kTicketExtEMS[] = {0x00, 0x17, 0x00, 0x00};
// signature_algorithms, status_request, signed_certificate_timestamp,
// 0x7550, ec_point_formats, supported_groups
constexpr uint8_t kTicketExtTail[] = {
    0x00, 0x0d, 0x00, 0x16, 0x00, 0x14, 0x06, 0x01, 0x06, 0x03, 0x05, 0x01, 0x05, 0x03, 0x04, 0x01,
    0x04, 0x03, 0x03, 0x01, 0x03, 0x03, 0x02, 0x01, 0x02, 0x03,  //
    0x00, 0x05, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00,        //
    0x00, 0x12, 0x00, 0x00,                                      //
    0x75, 0x50, 0x00, 0x00,                                      //
    0x00, 0x0b, 0x00, 0x02, 0x01, 0x00,                          //
    0x00, 0x0a, 0x00, 0x06, 0x00, 0x04, 0x00, 0x17, 0x00, 0x18};
// Both sizes are built into the constants 81 and 101 in PutTicketClientHello, so a change to
// either table must change those too.
static_assert(sizeof(kTicketSuites) == 32 && sizeof(kTicketExtTail) == 59);

// A record or handshake body may not grow past its 16-bit length field.
constexpr size_t kTicketMaxRecord = 0xffff;
// Up to this many remaining bytes go out as one record without a random draw.
constexpr size_t kTicketPostHandshakeLast = 2048;

// Keeps the low byte only, which TicketU16 relies on; callers have to keep values within the
// field's range.
void TicketU8(pool::ByteBuffer& out, size_t v) { out.WriteByte(static_cast<uint8_t>(v)); }
void TicketU16(pool::ByteBuffer& out, size_t v) {
  TicketU8(out, v >> 8);
  TicketU8(out, v);
}

const Error& TicketWriteCanceled() {
  static const Error e = Error::New("ssr obfs: write canceled");
  return e;
}

uint32_t TicketUnixTime(const TimeSource& clock) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch()).count());
}

}  // namespace

// The HMAC key is the shared key followed by the client id, so a tag fits one pair of them. The
// 20-byte SHA-1 result is cut to the tag's 10 bytes.
TicketTag TicketHmac(std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                     std::span<const uint8_t> data) {
  std::vector<uint8_t> k(key.begin(), key.end());
  k.insert(k.end(), client_id.begin(), client_id.end());
  const std::array<uint8_t, 20> full = tools::HmacSHA1(k, data);
  TicketTag tag;
  std::copy_n(full.begin(), tag.size(), tag.begin());
  return tag;
}

// Lays out 4 bytes of time, 18 random bytes and a 10-byte tag over those first 22.
std::array<uint8_t, 32> packAuthData(std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                                     uint32_t unix_time, std::span<const uint8_t, 18> random) {
  std::array<uint8_t, 32> out{};
  // Big-endian: 0x6553f100 becomes 65 53 f1 00.
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(unix_time >> (24 - 8 * i));
  std::copy(random.begin(), random.end(), out.begin() + 4);
  const TicketTag tag = TicketHmac(key, client_id, std::span(out).first(22));
  std::copy(tag.begin(), tag.end(), out.begin() + 22);
  return out;
}

// Three nested lengths, each counting what follows it: a 15-byte host gives 20, 18 and 15. The
// extension takes 9 bytes plus the host, and an empty host still gets all its fields.
void packSNIData(pool::ByteBuffer& out, std::string_view host) {
  const size_t n = host.size();
  TicketU16(out, 0x0000);
  TicketU16(out, n + 5);
  TicketU16(out, n + 3);
  TicketU8(out, 0x00);
  TicketU16(out, n);
  out.Write({reinterpret_cast<const uint8_t*>(host.data()), n});
}

void packTicketBuf(pool::ByteBuffer& out, std::span<const uint8_t> ticket) {
  TicketU16(out, 0x0023);
  TicketU16(out, ticket.size());
  out.Write(ticket);
}

// The payload may not exceed 0xffff bytes, because the length is cut to 16 bits; callers split
// before they get here.
void packData(pool::ByteBuffer& out, std::span<const uint8_t> payload) {
  TicketU8(out, 0x17);
  TicketU8(out, 0x03);
  TicketU8(out, 0x03);
  TicketU16(out, payload.size());
  out.Write(payload);
}

// Picks one name from a comma-separated list, with param taking precedence over host. A final
// digit, as in an IPv4 address, gives an empty name and uses no draw; it is tested on the whole
// text before splitting.
std::string getHost(std::string_view param, std::string_view host, tools::RandomSource& fast) {
  const std::string_view text = param.empty() ? host : param;
  if (!text.empty() && text.back() >= '0' && text.back() <= '9') return "";
  std::vector<std::string_view> parts;
  // Empty entries are kept and can be drawn: "a,,b" yields three parts.
  for (size_t start = 0;;) {
    const size_t comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::string(parts[fast.IntN(parts.size())]);
}

Error PutTicketClientHello(pool::ByteBuffer& out, std::span<const uint8_t, 32> auth,
                           std::span<const uint8_t, 32> client_id, std::string_view host,
                           std::span<const uint8_t> ticket) {
  // 81 = 5 (head) + 9 (fixed part of the server name) + 4 (EMS) + 4 (ticket header) + 59 (tail).
  const size_t ext_len = 81 + host.size() + ticket.size();
  // 101 = 2 (version) + 32 (auth) + 1 + 32 (client id) + 32 (suites) + 2 (extension length). An
  // empty host with a 128-byte ticket gives 209 and 310.
  const size_t body_len = 101 + ext_len;
  // The 4 added bytes are the handshake header. Checking before the first append leaves out
  // untouched on failure.
  if (body_len + 4 > kTicketMaxRecord) return Error::New("tls1.2_ticket_auth: server name too long");
  out.Grow(TicketClientHelloLen(host.size(), ticket.size()));
  TicketU8(out, 0x16);
  TicketU16(out, 0x0301);
  TicketU16(out, body_len + 4);
  TicketU8(out, 0x01);
  // Top byte of a 24-bit length, zero because the check above keeps the body within 16 bits.
  TicketU8(out, 0x00);
  TicketU16(out, body_len);
  TicketU16(out, 0x0303);
  out.Write(auth);
  TicketU8(out, 0x20);
  out.Write(client_id);
  out.Write(kTicketSuites);
  TicketU16(out, ext_len);
  out.Write(kTicketExtHead);
  packSNIData(out, host);
  out.Write(kTicketExtEMS);
  packTicketBuf(out, ticket);
  out.Write(kTicketExtTail);
  return {};
}

// Expects the span to end with the reply's own tag. One tag at offset 33 covers the 22 bytes from
// offset 11; the last 10 bytes cover everything before them.
Error CheckTicketServerReply(std::span<const uint8_t> reply, std::span<const uint8_t> key,
                             std::span<const uint8_t, 32> client_id) {
  // Also keeps the fixed offsets below inside the span.
  if (reply.size() < 76) return ErrTicketTooShort;
  const TicketTag random_tag = TicketHmac(key, client_id, reply.subspan(11, 22));
  const TicketTag whole_tag = TicketHmac(key, client_id, reply.first(reply.size() - 10));
  // Both comparisons run whatever the first one found.
  const int a = CRYPTO_memcmp(random_tag.data(), reply.data() + 33, random_tag.size());
  const int b = CRYPTO_memcmp(whole_tag.data(), reply.data() + reply.size() - 10, whole_tag.size());
  if ((a | b) != 0) return ErrTicketHmac;
  return {};
}

// Writes 43 bytes: an 11-byte head, 22 random bytes and a tag over both. The head's last length,
// 0x20 = 32, counts the random bytes and the tag.
void PutTicketFinish(pool::ByteBuffer& out, std::span<const uint8_t> key, std::span<const uint8_t, 32> client_id,
                     std::span<const uint8_t, 22> random) {
  static constexpr uint8_t kHead[] = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20};
  uint8_t signed_part[sizeof(kHead) + 22];
  std::memcpy(signed_part, kHead, sizeof(kHead));
  std::memcpy(signed_part + sizeof(kHead), random.data(), random.size());
  out.Write(signed_part);
  out.Write(TicketHmac(key, client_id, signed_part));
}

// The sizes add up to n, and zero gives an empty list. For 5000 bytes and a draw of 2900 the
// result is 3000, then 2000. A drawn size is at most 4195, so it fits the length field.
std::vector<size_t> TicketRecordSizes(size_t n, tools::RandomSource& fast) {
  std::vector<size_t> sizes;
  while (n > kTicketPostHandshakeLast) {
    const size_t take = std::min<size_t>(n, 100 + fast.IntN(4096));
    sizes.push_back(take);
    n -= take;
  }
  if (n > 0) sizes.push_back(n);
  return sizes;
}

// Moves whole records from under_ to decoded_ and keeps an incomplete tail for the next call.
Error TicketRecordDecoder::Feed(std::span<const uint8_t> in) {
  under_.insert(under_.end(), in.begin(), in.end());
  size_t off = 0;
  Error err;
  while (under_.size() - off >= 5) {
    const uint8_t* h = under_.data() + off;
    if (h[0] != 0x17 || h[1] != 0x03 || h[2] != 0x03) {
      err = ErrTicketMagicNumber;
      // Drops all input from the bad header on; records decoded before it stay available to Take.
      off = under_.size();
      break;
    }
    const size_t len = size_t{h[3]} << 8 | h[4];
    if (under_.size() - off < len + 5) break;
    // Space is reclaimed only once everything was taken, since decoded_off_ still points into
    // unread bytes otherwise.
    if (decoded_off_ == decoded_.size()) {
      decoded_.clear();
      decoded_off_ = 0;
    }
    decoded_.insert(decoded_.end(), h + 5, h + 5 + len);
    off += len + 5;
  }
  // One erase after the loop avoids shifting the remaining bytes for every record.
  under_.erase(under_.begin(), under_.begin() + static_cast<ptrdiff_t>(off));
  return err;
}

size_t TicketRecordDecoder::Take(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), Decoded());
  // The guard keeps memcpy away from the null pointers that empty spans and vectors may hold.
  if (n > 0) std::memcpy(out.data(), decoded_.data() + decoded_off_, n);
  decoded_off_ += n;
  if (decoded_off_ == decoded_.size()) {
    decoded_.clear();
    decoded_off_ = 0;
  }
  return n;
}

tls12Ticket::tls12Ticket(Base base, Sources sources)
    : base_(std::move(base)), sources_(WithDefaultSources(std::move(sources))) {
  // Drawn once per object, so its connections share one client id; it is also part of the key for
  // their tags.
  sources_.fast->Read(auth_.clientID);
}

TicketTag tls12Ticket::hmacSHA1(std::span<const uint8_t> data) const {
  return TicketHmac(base_.Key, auth_.clientID, data);
}

net::ConnPtr tls12Ticket::StreamConn(net::ConnPtr c) {
  // The connection keeps this object alive, which requires it to be owned by a shared_ptr already.
  return std::make_shared<tls12TicketConn>(std::move(c), shared_from_this());
}

tls12TicketConn::tls12TicketConn(net::ConnPtr c, std::shared_ptr<const tls12Ticket> obfs)
    : net::WrapperConn(std::move(c)), obfs_(std::move(obfs)) {}

Task<IoResult> tls12TicketConn::Write(std::span<const uint8_t> b) {
  // Once the handshake is over, the lock is taken at once when free, without
  // a round through the executor for every batch of records. Before that,
  // writes only queue up behind the handshake and return without waiting:
  // the round through the executor is what lets the read side take the
  // server's reply (and send the finish) in between.
  AsyncMutex::Guard guard;
  if (handshakeStatus_ == 8 && mu_.TryLock()) {
    guard = AsyncMutex::Guard(&mu_);
  } else {
    guard = co_await mu_.ScopedLock();
    if (!guard.Owns()) co_return IoResult{0, TicketWriteCanceled()};
  }
  const Base& base = obfs_->base();
  const Sources& src = obfs_->sources();
  const std::span<const uint8_t, 32> client_id(obfs_->auth().clientID);
  pool::ByteBufferPtr out = pool::GetBuffer();
  // Tested again under the lock, because the read side may have completed the handshake while this
  // call waited.
  if (handshakeStatus_ == 8) {
    if (b.empty()) co_return IoResult{};
    const std::vector<size_t> sizes = TicketRecordSizes(b.size(), *src.fast);
    out->Grow(b.size() + 5 * sizes.size());
    size_t at = 0;
    for (size_t n : sizes) {
      packData(*out, b.subspan(at, n));
      at += n;
    }
    // The records leave in one write; on an error the caller is told 0 bytes, even if some went
    // out.
    IoResult w = co_await up_->Write(out->Bytes());
    pool::PutBuffer(std::move(out));
    co_return w.err ? IoResult{0, w.err} : IoResult{b.size(), {}};
  }
  // Before the end of the handshake each write waits as one record (cut
  // only where the record length field would overflow).
  for (size_t at = 0; at < b.size(); at += kTicketMaxRecord) {
    // 100000 bytes become records of 65535 and 34465.
    const size_t n = std::min(b.size() - at, kTicketMaxRecord);
    packData(sendBuf_, b.subspan(at, n));
  }
  if (handshakeStatus_ == 0) {
    // Set before the send is awaited, so later writes only queue and a second ClientHello is not
    // sent.
    handshakeStatus_ = 1;
    std::array<uint8_t, 18> random;
    src.secure->Read(random);
    const std::array<uint8_t, 32> auth = packAuthData(base.Key, client_id, TicketUnixTime(*src.clock), random);
    // The host draw comes before the ticket draw; scripted random sources depend on that order.
    const std::string host = getHost(base.Param, base.Host, *src.fast);
    // Gives 128 to 384 bytes in steps of 16.
    std::vector<uint8_t> ticket(16 * (8 + src.fast->IntN(17)));
    src.secure->Read(ticket);
    Error err = PutTicketClientHello(*out, auth, client_id, host, ticket);
    if (err) co_return IoResult{0, err};
    IoResult w = co_await up_->Write(out->Bytes());
    pool::PutBuffer(std::move(out));
    // Success reports the full size although the payload is still queued in sendBuf_.
    co_return w.err ? IoResult{0, w.err} : IoResult{b.size(), {}};
  }
  // The empty span is how Read signals a verified reply; other writes stay queued.
  if (!b.empty()) co_return IoResult{b.size(), {}};
  // The server's reply is verified: the finish and everything written so
  // far leave together.
  handshakeStatus_ = 8;
  std::array<uint8_t, 22> random;
  src.secure->Read(random);
  PutTicketFinish(*out, base.Key, client_id, random);
  out->Write(sendBuf_.Bytes());
  sendBuf_.Reset();
  IoResult w = co_await up_->Write(out->Bytes());
  pool::PutBuffer(std::move(out));
  co_return IoResult{0, w.err};
}

Task<IoResult> tls12TicketConn::Read(std::span<uint8_t> b) {
  // Decoded bytes are served first, without touching the connection below.
  if (records_.Decoded() > 0) co_return IoResult{records_.Take(b), {}};
  pool::Buffer got = pool::Buffer::New(kReadBufferSize);
  IoResult r = co_await up_->Read(got.FreeBytes().first(kReadBufferSize));
  if (!recvHandshakeDone_) {
    // During the handshake an error discards any bytes that came with it; later on, the bytes are
    // decoded first.
    if (r.err) co_return IoResult{0, r.err};
    Error err = CheckTicketServerReply(got.FreeBytes().first(r.n), obfs_->base().Key, obfs_->auth().clientID);
    if (err) co_return IoResult{0, err};
    recvHandshakeDone_ = true;
    // Returns the pooled buffer before waiting on the write.
    got.Release();
    IoResult w = co_await Write({});
    (void)w;  // its error shows on the next write
    // Zero bytes without an error is a normal result here, and the caller has to read again.
    co_return IoResult{};
  }
  Error err = records_.Feed(got.FreeBytes().first(r.n));
  if (err) co_return IoResult{0, err};
  const size_t n = records_.Take(b);
  // An error that arrives with decoded data is not reported by this call. A still incomplete
  // record returns zero bytes and no error.
  if (n > 0 || !r.err) co_return IoResult{n, {}};
  // The stream ended inside a record: say so rather than end cleanly.
  if (r.err.Is(ErrEOF) && records_.Pending() > 0) co_return IoResult{0, ErrUnexpectedEOF};
  co_return IoResult{0, r.err};
}

}  // namespace core::transport::ssr::obfs
