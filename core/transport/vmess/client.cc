/*
 * Carries one VMess request over an established upstream connection, sealing and opening its
 * header and body. The client's dial methods build a Conn, which draws fresh keys when
 * constructed, and wrap it where datagrams or XUDP are wanted. Writes pass through send, which
 * puts a due header in front of the body; reads pass through readBody, which has readResponse
 * consume the response header before it takes chunks out of in_. No lock guards these buffers, so
 * a Conn takes one reader and one writer at a time.
 */
#include "core/transport/vmess/client.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "core/common/utils/uuid.h"
#include "core/transport/vmess/xudp.h"

namespace core::transport::vmess {

namespace {

const Error ErrDatagramTooLarge = Error::New("vmess: datagram too large");

// Header plus eight full chunks per upstream write.
constexpr size_t kWriteBuf = 1024 + 8 * ChunkSealer::MaxSealed(kMaxChunkPayload);
// Room for the largest chunk a peer may send, and some read-ahead.
constexpr size_t kReadBuf = 2 * 65536 + 64;

void Random(void* p, size_t n) {
  if (n > 0 && RAND_bytes(static_cast<uint8_t*>(p), static_cast<int>(n)) != 1) {
    throw std::runtime_error("random source failed");
  }
}

// Draws the secrets of one request: the body key and IV, from which the response pair is derived
// too, and one byte that the peer must echo, checked in readResponse.
RequestHeader NewRequest(const Client& c, uint8_t command, Destination dst, bool packet) {
  RequestHeader h;
  Random(h.BodyIV.data(), 16);
  Random(h.BodyKey.data(), 16);
  Random(&h.ResponseHeader, 1);
  h.Option = c.RequestOption(packet);
  h.Sec = c.WireSecurity(packet);
  h.Command = command;
  h.Dst = std::move(dst);
  return h;
}

BodyParams Params(const RequestHeader& h, const Key16& key, const Key16& iv, bool packet) {
  BodyParams p;
  p.Sec = h.Sec;
  p.Option = h.Option;
  p.Key = key;
  p.IV = iv;
  p.Packet = packet;
  return p;
}

}  // namespace

// Members are initialised in the order the class declares them: client_ before req_, which reads
// it, and req_ before raw_ and sealer_, which use its options and keys. Reordering the
// declarations would break this.
Conn::Conn(net::ConnPtr up, std::shared_ptr<const Client> client, uint8_t command, Destination dst, bool packet)
    : net::WrapperConn(std::move(up)),
      client_(std::move(client)),
      req_(NewRequest(*client_, command, std::move(dst), packet)),
      aead_(client_->AEAD()),
      packet_(packet),
      raw_(!(req_.Option & kOptionChunkStream)),
      sealer_(Params(req_, req_.BodyKey, req_.BodyIV, packet)) {
  resp_key_ = ResponseBodyKey(req_.BodyKey, aead_);
  resp_iv_ = ResponseBodyKey(req_.BodyIV, aead_);
  if (!aead_) resp_cfb_ = std::make_unique<CFBStream>(resp_key_, resp_iv_, false);
}

// The mirror of the client side: it seals with the derived response keys and opens with the
// request's own. There is no response header to wait for, so resp_done_ starts true and opener_
// exists at once.
Conn::Conn(net::ConnPtr up, ServerSide side)
    : net::WrapperConn(std::move(up)),
      server_head_(std::move(side.response)),
      req_(std::move(side.request)),
      aead_(side.aead),
      packet_(req_.Command == kCommandUDP),
      raw_(!(req_.Option & kOptionChunkStream)),
      sealer_(Params(req_, ResponseBodyKey(req_.BodyKey, aead_), ResponseBodyKey(req_.BodyIV, aead_), packet_),
              req_.Sec == Security::kAES128CFB ? std::move(side.respStream) : nullptr) {
  resp_done_ = true;
  opener_.emplace(Params(req_, req_.BodyKey, req_.BodyIV, packet_), nullptr);
  // The span is only borrowed, so its bytes are copied. The opener has not seen them yet: 300
  // leftover bytes give w_ = 300 and fresh_ = 300.
  if (!side.leftover.empty()) {
    in_.resize(std::max(kReadBuf, side.leftover.size()));
    std::memcpy(in_.data(), side.leftover.data(), side.leftover.size());
    w_ = fresh_ = side.leftover.size();
  }
}

Task<IoResult> Conn::send(std::span<const uint8_t> p, bool one_chunk) {
  size_t used = 0;
  if (!header_sent_) {
    header_sent_ = true;
    // A client's header is sealed at the moment it is sent, so its timestamp is that of the first
    // write and not of the dial. A server's is ready-made and moved out.
    const std::vector<uint8_t> h = client_ ? client_->SealHeader(req_) : std::move(server_head_);
    if (raw_) {
      // No chunks: the header and the first bytes in one write.
      std::vector<uint8_t> joined(h);
      joined.insert(joined.end(), p.begin(), p.end());
      IoResult w = co_await up_->Write(joined);
      co_return IoResult{w.err ? 0 : p.size(), w.err};
    }
    if (wbuf_.empty()) wbuf_.resize(kWriteBuf);
    std::memcpy(wbuf_.data(), h.data(), h.size());
    used = h.size();
  } else if (raw_) {
    IoResult w = co_await up_->Write(p);
    co_return w;
  }
  if (wbuf_.empty()) wbuf_.resize(kWriteBuf);
  if (one_chunk) {
    // Splitting a datagram would lose its boundary, so one that is too long for a single chunk is
    // refused, not cut.
    if (p.size() > kMaxChunkSize - 128) co_return IoResult{0, ErrDatagramTooLarge};
    if (!p.empty()) used += sealer_.Seal(p, wbuf_.data() + used);
    IoResult w = co_await up_->Write(std::span<const uint8_t>(wbuf_.data(), used));
    co_return IoResult{w.err ? 0 : p.size(), w.err};
  }
  size_t done = 0;
  // Runs once even for an empty p, which is how WriteHeader gets the header out alone.
  do {
    size_t batch = 0;
    // Seal writes straight into wbuf_, so the worst-case size is checked before each chunk. Behind
    // a 300-byte header eight full chunks still fit, as 300 + 8 * MaxSealed is below kWriteBuf.
    while (done + batch < p.size() && used + ChunkSealer::MaxSealed(kMaxChunkPayload) <= wbuf_.size()) {
      const size_t n = std::min(kMaxChunkPayload, p.size() - done - batch);
      used += sealer_.Seal(p.subspan(done + batch, n), wbuf_.data() + used);
      batch += n;
    }
    if (used > 0) {
      IoResult w = co_await up_->Write(std::span<const uint8_t>(wbuf_.data(), used));
      if (w.err) co_return IoResult{done, w.err};
    }
    done += batch;
    used = 0;
  } while (done < p.size());
  co_return IoResult{done, {}};
}

Task<Error> Conn::WriteHeader() {
  IoResult w = co_await send({}, false);
  co_return w.err;
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (p.empty() && header_sent_) co_return IoResult{0, {}};
  IoResult w = co_await send(p, false);
  co_return w;
}

Task<IoResult> Conn::WriteChunk(std::span<const uint8_t> p) {
  // An empty chunk would end the stream: an empty datagram is not sent.
  if (p.empty() && header_sent_) co_return IoResult{0, {}};
  IoResult w = co_await send(p, true);
  co_return w;
}

// Unread bytes lie in in_ from r_ to w_ and move to the front only when the space after r_ cannot
// hold n. With a 131136-byte buffer, r_ = 131000 and w_ = 131100, fill(200) has 136 bytes of room,
// so it ends up with r_ = 0 and w_ = 100 before reading. Call it only with pending_ drained, as
// readBody does, since the move may shift bytes pending_ points at.
Task<Error> Conn::fill(size_t n) {
  if (in_.empty()) in_.resize(kReadBuf);
  if (w_ - r_ >= n) co_return Error();
  if (in_.size() - r_ < n) {
    std::memmove(in_.data(), in_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  while (w_ - r_ < n) {
    IoResult rr = co_await up_->Read(std::span<uint8_t>(in_.data() + w_, in_.size() - w_));
    // Bytes that come with an error are counted first. They decide how an end is reported: plain
    // EOF needs an empty buffer, while anything held means the peer stopped midway.
    w_ += rr.n;
    fresh_ += rr.n;
    if (rr.err) {
      if (rr.err.Is(ErrEOF) && w_ > r_) co_return ErrUnexpectedEOF;
      co_return rr.err;
    }
  }
  co_return Error();
}

Task<Error> Conn::readResponse() {
  if (aead_) {
    Error e = co_await fill(18);
    if (e) co_return e;
    Result<uint16_t> len = OpenAEADResponseLength(resp_key_, resp_iv_, {in_.data() + r_, 18});
    if (!len.ok()) co_return len.error();
    const size_t total = 18 + size_t{*len} + 16;
    e = co_await fill(total);
    if (e) co_return e;
    Result<std::vector<uint8_t>> h = OpenAEADResponseHeader(resp_key_, resp_iv_, {in_.data() + r_ + 18, total - 18});
    if (!h.ok()) co_return h.error();
    if (h->size() < 4 || (*h)[0] != req_.ResponseHeader) co_return ErrBadResponseHeader;
    r_ += total;
    opener_.emplace(Params(req_, resp_key_, resp_iv_, packet_), nullptr);
  } else {
    // V, option, command, command length, command: under the response
    // stream, which the body goes on with for security aes-128-cfb.
    Error e = co_await fill(4);
    if (e) co_return e;
    // Apply works in place and advances the stream, so no byte may pass through it twice. If the
    // next fill fails, a later read enters here again, and hdr_plain_ makes it skip these four
    // bytes.
    if (hdr_plain_ < 4) {
      resp_cfb_->Apply(in_.data() + r_ + hdr_plain_, 4 - hdr_plain_);
      hdr_plain_ = 4;
    }
    if (in_[r_] != req_.ResponseHeader) co_return ErrBadResponseHeader;
    const size_t total = 4 + size_t{in_[r_ + 3]};
    e = co_await fill(total);
    if (e) co_return e;
    // A command length of 6 makes total 10, so bytes 4 to 9 are decrypted now. The command itself
    // is stepped over, not acted on.
    resp_cfb_->Apply(in_.data() + r_ + hdr_plain_, total - hdr_plain_);
    hdr_plain_ = total;
    r_ += total;
    opener_.emplace(Params(req_, resp_key_, resp_iv_, packet_),
                    req_.Sec == Security::kAES128CFB ? std::move(resp_cfb_) : nullptr);
  }
  // fill counted the header bytes too, but the opener must hear of body bytes alone: with 500
  // bytes read and a 38-byte header, fresh_ becomes 462.
  fresh_ = w_ - r_;
  resp_done_ = true;
  co_return Error();
}

// Hands out kept payload first, then opens chunks. With a 1000-byte p and chunks of 600 and 700
// bytes buffered, a stream read returns 600 + 400 and keeps 300 in pending_, while a datagram read
// returns the 600 alone.
Task<IoResult> Conn::readBody(std::span<uint8_t> p, bool one_chunk) {
  // A stream read takes every whole chunk already buffered that fits, so
  // that the reader moves large pieces; it waits for more bytes only while
  // it has nothing.
  size_t got = 0;
  if (!pending_.empty()) {
    got = std::min(p.size(), pending_.size());
    std::memcpy(p.data(), pending_.data(), got);
    pending_ = pending_.subspan(got);
    if (!pending_.empty() || got == p.size() || eof_) co_return IoResult{got, {}};
  }
  if (!resp_done_) {
    Error e = co_await readResponse();
    if (e) co_return IoResult{0, e};
  }
  if (eof_) co_return IoResult{0, ErrEOF};
  if (raw_) {
    // Body bytes that arrived together with the header must go out before the connection is read
    // directly, or the stream would be out of order.
    if (r_ < w_) {
      const size_t n = std::min(p.size(), w_ - r_);
      std::memcpy(p.data(), in_.data() + r_, n);
      r_ += n;
      if (r_ == w_) r_ = w_ = 0;
      co_return IoResult{n, {}};
    }
    IoResult rr = co_await up_->Read(p);
    co_return rr;
  }
  for (;;) {
    ChunkOpener::Out out = opener_->Next(std::span<uint8_t>(in_.data() + r_, w_ - r_), fresh_);
    // Cleared at once, so that another pass over the same buffer does not present old bytes as
    // new.
    fresh_ = 0;
    r_ += out.used;
    if (out.err) {
      if (got > 0) break;  // the opener keeps the error: the next read reports it
      co_return IoResult{0, out.err};
    }
    if (out.eof) {
      eof_ = true;
      if (got > 0) break;
      co_return IoResult{0, ErrEOF};
    }
    if (out.chunk && !out.payload.empty()) {
      const size_t n = std::min(p.size() - got, out.payload.size());
      std::memcpy(p.data() + got, out.payload.data(), n);
      got += n;
      if (one_chunk) break;  // a datagram: what did not fit is dropped
      pending_ = out.payload.subspan(n);
      if (!pending_.empty() || got == p.size()) break;
      continue;
    }
    if (out.chunk) continue;
    if (got > 0) break;
    Error e = co_await fill(opener_->NeedHint());
    if (e) co_return IoResult{0, e};
  }
  if (pending_.empty() && r_ == w_) r_ = w_ = 0;
  co_return IoResult{got, {}};
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  IoResult r = co_await readBody(p, false);
  co_return r;
}

Task<IoResult> Conn::ReadChunk(std::span<uint8_t> p) {
  IoResult r = co_await readBody(p, true);
  co_return r;
}

Task<net::PacketResult> PacketConn::ReadFrom(std::span<uint8_t> p) {
  IoResult r = co_await conn_->ReadChunk(p);
  co_return net::PacketResult{r.n, dst_, r.err};
}

Task<IoResult> PacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr&) {
  IoResult w = co_await conn_->WriteChunk(p);
  co_return w;
}

// Both texts are parsed before anything is built, so a bad one yields an error and no client. The
// client must have a shared owner, because DialRequest calls shared_from_this.
Result<std::shared_ptr<Client>> Client::NewClient(std::string_view uuid, std::string_view security, int alterId,
                                                  ClientOptions options) {
  Result<Security> sec = ParseSecurity(security);
  if (!sec.ok()) return sec.error();
  Result<utils::UUID> id = utils::UUIDMap(uuid);
  if (!id.ok()) return id.error();
  auto c = std::make_shared<Client>();
  c->id_ = id->Bytes();
  c->cmdKey_ = CmdKey(c->id_);
  // A negative count is taken as 0. Whether alter_ is empty then decides the header form, through
  // AEAD().
  c->alter_ = AlterIDs(c->id_, std::max(alterId, 0));
  c->sec_ = *sec;
  c->opts_ = std::move(options);
  return c;
}

// Zero is a local notion: on the wire it reads as none, and the absent chunk option is what marks
// a zero stream.
Security Client::WireSecurity(bool) const { return sec_ == Security::kZero ? Security::kNone : sec_; }

// For zero, a stream gets 0, which makes raw_ true in Conn, while a packet gets chunks with
// masking. Padding and authenticated length take effect only with the two AEAD ciphers, whatever
// the options ask for.
uint8_t Client::RequestOption(bool packet) const {
  // "zero" sends a stream as it is; datagrams keep their chunks, or their
  // boundaries would be lost.
  if (sec_ == Security::kZero && !packet) return 0;
  uint8_t opt = kOptionChunkStream;
  const Security s = WireSecurity(packet);
  const bool aead = s == Security::kAES128GCM || s == Security::kChacha20Poly1305;
  if (aead || s == Security::kNone) opt |= kOptionChunkMasking;
  if (aead && opts_.GlobalPadding) opt |= kOptionGlobalPadding;
  if (aead && opts_.AuthenticatedLength) opt |= kOptionAuthenticatedLength;
  return opt;
}

std::vector<uint8_t> Client::SealHeader(const RequestHeader& h) const {
  uint8_t pad_len = 0;
  Random(&pad_len, 1);
  std::vector<uint8_t> padding(pad_len % 16);
  Random(padding.data(), padding.size());
  const std::vector<uint8_t> plain = EncodeRequestHeader(h, padding);
  const auto now = opts_.Now ? opts_.Now() : std::chrono::system_clock::now();
  const int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (AEAD()) {
    std::array<uint8_t, 4> r{};
    std::array<uint8_t, 8> nonce{};
    Random(r.data(), r.size());
    Random(nonce.data(), nonce.size());
    return SealAEADHeader(cmdKey_, plain, secs, r, nonce);
  }
  // The legacy form: any of the alternate ids, the time within 30 s.
  uint32_t pick = 0;
  Random(&pick, sizeof(pick));
  // alter_ is not empty here, since AEAD() was false. One draw serves both choices: pick = 25605
  // with 4 ids takes index 1, and 25605 >> 8 = 100 gives a skew of 100 % 61 - 30 = 9 seconds.
  const Key16& id = alter_[pick % alter_.size()];
  const int64_t skew = static_cast<int64_t>((pick >> 8) % 61) - 30;
  return SealLegacyHeader(id, cmdKey_, plain, secs + skew);
}

// The Conn shares ownership of this client, because with early set the header is sealed only at
// the first write, after the dial has returned. Only the UDP command makes it a packet connection;
// Mux counts as a stream.
Task<Result<std::shared_ptr<Conn>>> Client::DialRequest(net::ConnPtr stream, uint8_t command, Destination dst,
                                                        bool early) const {
  auto c = std::make_shared<Conn>(std::move(stream), shared_from_this(), command, std::move(dst),
                                  command == kCommandUDP);
  if (!early) {
    Error e = co_await c->WriteHeader();
    if (e) co_return e;
  }
  co_return c;
}

Task<Result<std::shared_ptr<Conn>>> Client::DialConn(net::ConnPtr stream, Destination dst, bool early) const {
  Task<Result<std::shared_ptr<Conn>>> dial = DialRequest(std::move(stream), kCommandTCP, std::move(dst), early);
  co_return co_await std::move(dial);
}

Task<Result<net::PacketConnPtr>> Client::DialPacketConn(net::ConnPtr stream, const net::Addr& dst, bool early) const {
  Task<Result<std::shared_ptr<Conn>>> dial = DialRequest(std::move(stream), kCommandUDP, Destination::FromAddr(dst), early);
  Result<std::shared_ptr<Conn>> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  co_return net::PacketConnPtr(std::make_shared<PacketConn>(*c, dst));
}

Task<Result<net::PacketConnPtr>> Client::DialXUDPPacketConn(net::ConnPtr stream, const net::Addr& dst,
                                                            std::array<uint8_t, 8> globalID, bool early) const {
  // The request itself names no destination; dst and globalID go to the XUDP layer instead.
  Task<Result<std::shared_ptr<Conn>>> dial = DialRequest(std::move(stream), kCommandMux, Destination{}, early);
  Result<std::shared_ptr<Conn>> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  co_return net::PacketConnPtr(std::make_shared<XUDPConn>(*c, dst, globalID));
}

}  // namespace core::transport::vmess
