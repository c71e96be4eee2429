/*
 * Sends the first packets of a stream in padded frames over an outer TLS connection and, when the
 * stream itself turns out to be TLS 1.3, lets later data skip that outer layer. TrafficState
 * watches the payload of both directions and decides; FrameDecoder takes incoming frames apart
 * without I/O; Conn ties both to the connections. Each direction leaves framing on its own, by an
 * end command that stays on the outer TLS or a direct command that moves to the raw connection
 * below. That move must come right after the last frame, or bytes would reach the wrong layer.
 */
#include "core/transport/vless/vision/vision.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/common/net/full_reader.h"
#include "core/common/utils/fastrand.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/uclient/uconn.h"
#include "core/log/log.h"

namespace core::transport::vless::vision {

// Returned by NewConn for a layer that is neither known TLS type, and for one with no connection
// below it.
const Error ErrNotTLS = Error::New(
    "failed to use vision, maybe the security layer of the connection is neither standard TLS nor the "
    "fingerprinted TLS client");
// Comes from the first write, after its frame has gone out.
const Error ErrOuterNotTLS13 = Error::New("XTLS Vision based on TLS 1.3 outer connection");

namespace {

// The client pattern is the beginning of the server one, so FilterTLS searches for the longer one
// first.
constexpr uint8_t kServerHandshakeStart[] = {0x16, 0x03, 0x03};
constexpr uint8_t kClientHandshakeStart[] = {0x16, 0x03};
constexpr uint8_t kApplicationDataStart[] = {0x17, 0x03, 0x03};
constexpr uint8_t kTLS13SupportedVersions[] = {0x00, 0x2B, 0x00, 0x02, 0x03, 0x04};

ptrdiff_t Index(std::span<const uint8_t> p, std::span<const uint8_t> pat) {
  auto it = std::search(p.begin(), p.end(), pat.begin(), pat.end());
  return it == p.end() ? -1 : it - p.begin();
}

bool StartsWith(std::span<const uint8_t> p, std::span<const uint8_t> pat) {
  return p.size() >= pat.size() && std::equal(pat.begin(), pat.end(), p.begin());
}

}  // namespace

// The empty result also covers 0; FilterTLS takes it as an unknown suite.
std::string_view CipherSuiteName(uint16_t cipher) {
  switch (cipher) {
    case 0x1301: return "TLS_AES_128_GCM_SHA256";
    case 0x1302: return "TLS_AES_256_GCM_SHA384";
    case 0x1303: return "TLS_CHACHA20_POLY1305_SHA256";
    case 0x1304: return "TLS_AES_128_CCM_SHA256";
    case 0x1305: return "TLS_AES_128_CCM_8_SHA256";
    default: return "";
  }
}

// Looks at one packet of either direction. Each call uses up one of packetsToFilter, and a
// finished ServerHello sets it to 0, after which calls return at once.
void TrafficState::FilterTLS(std::span<const uint8_t> p) {
  if (packetsToFilter <= 0) return;
  packetsToFilter--;
  const ptrdiff_t n = static_cast<ptrdiff_t>(p.size());
  ptrdiff_t i = Index(p, kServerHandshakeStart);
  if (i >= 0) {
    // StartsWith means the match is at offset 0, so i is 0 inside and p[5] is the handshake type.
    if (i + 5 < n && StartsWith(p, kServerHandshakeStart)) {
      isTLS = true;
      if (p[5] == 2) {  // ServerHello
        // The record length leaves out the 5-byte record header: length bytes 00 7a give 122 + 5 =
        // 127 bytes to look through.
        remainingServerHello = (int32_t{p[i + 3]} << 8 | p[i + 4]) + 5;
        isTLS12orAbove = true;
        if (n - i >= 79 && remainingServerHello >= 79) {
          // Offset 43 is 5 bytes of record header, 4 of handshake header, 2 of version and 32 of
          // random. The suite follows the session id: with k = 32 it is at 76 and 77.
          const ptrdiff_t k = p[i + 43];  // session id length
          // A session id that runs past the packet leaves the suite unknown.
          if (i + 45 + k < n) cipher = static_cast<uint16_t>(p[i + 44 + k] << 8 | p[i + 45 + k]);
        }
      }
    }
  } else {
    i = Index(p, kClientHandshakeStart);
    if (i >= 0 && i + 5 < n && p[i + 5] == 1) isTLS = true;  // ClientHello
  }
  if (remainingServerHello > 0) {
    // A ServerHello may be spread over packets. If 127 bytes are due and this packet holds 100,
    // those are searched and 27 are carried over. A following packet without a handshake start has
    // i = -1 and is searched from its beginning.
    const ptrdiff_t s = std::max<ptrdiff_t>(i, 0);
    ptrdiff_t end;
    if (s + remainingServerHello > n) {
      end = n;
      remainingServerHello -= static_cast<int32_t>(n - s);
    } else {
      end = s + remainingServerHello;
      remainingServerHello = 0;
    }
    if (Index(p.subspan(s, end - s), kTLS13SupportedVersions) >= 0) {
      // TLS 1.3 with an unknown suite or 0x1305 ends the filtering too, but without enableXTLS the
      // stream stays in the outer TLS.
      if (!CipherSuiteName(cipher).empty() && cipher != 0x1305) enableXTLS = true;
      log::Debugln("XTLS Vision found TLS 1.3, packetLength={}， CipherSuite={}", n, CipherSuiteName(cipher));
      packetsToFilter = 0;
      return;
    }
    // The whole ServerHello has gone by without the TLS 1.3 extension, so there is nothing left to
    // wait for.
    if (remainingServerHello == 0) {
      log::Debugln("XTLS Vision found TLS 1.2, packetLength={}", n);
      packetsToFilter = 0;
      return;
    }
    log::Debugln("XTLS Vision found inconclusive server hello, packetLength={}, remainingServerHelloBytes={}", n,
                 remainingServerHello);
  }
  if (packetsToFilter <= 0) log::Debugln("XTLS Vision stop filtering");
}

// Long padding brings content and padding together to at least 900 bytes: for len 100 and a draw
// of 50 it is 850. From 900 bytes of content on there is none.
size_t PaddingLen(size_t len, bool long_padding) {
  if (len >= 900) return 0;
  if (long_padding) return utils::FastRandN(500) + 900 - len;
  return utils::FastRandN(256);
}

void ApplyPadding(pool::Buffer& b, uint8_t command, const std::array<uint8_t, 16>* uuid, bool long_padding) {
  const size_t len = b.Len();
  const size_t pad = PaddingLen(len, long_padding);
  const size_t hdr = uuid ? kHeaderWithUUID : kHeader;
  // The header needs room in front and the padding room behind; if either is short, the content
  // moves to a buffer that has both.
  if (b.FrontHeadroom() < hdr || b.FreeLen() < pad) {
    pool::Buffer c = pool::Buffer::New(kWriteHeadroom + len + pad, kWriteHeadroom);
    (void)c.Write(b.Bytes());
    b = std::move(c);
  }
  // Zeros: pooled memory may still hold another connection's bytes.
  std::memset(b.FreeBytes().data(), 0, pad);
  b.Extend(pad);
  std::span<uint8_t> h = b.ExtendHeader(hdr);
  size_t o = 0;
  if (uuid) {
    std::copy(uuid->begin(), uuid->end(), h.begin());
    o = 16;
  }
  // Command, content length and padding length, the lengths big-endian: 300 is 01 2c. They have 16
  // bits each, so len must not exceed 65535.
  h[o] = command;
  h[o + 1] = static_cast<uint8_t>(len >> 8);
  h[o + 2] = static_cast<uint8_t>(len);
  h[o + 3] = static_cast<uint8_t>(pad >> 8);
  h[o + 4] = static_cast<uint8_t>(pad);
  log::Debugln("XTLS Vision write padding2: command={}, payloadLen={}, paddingLen={}", command, len, pad);
}

// Cuts an oversized b in two and returns the tail, or an empty buffer when b is small enough. The
// cut falls at the last application data start, so that the second part begins with it and
// WriteFramed can recognize it.
pool::Buffer ReshapeBuffer(pool::Buffer& b) {
  if (b.Len() <= kBufferSize - kHeaderWithUUID) return {};
  const std::span<const uint8_t> data = b.Bytes();
  auto it = std::find_end(data.begin(), data.end(), std::begin(kApplicationDataStart), std::end(kApplicationDataStart));
  size_t at = it == data.end() ? 0 : static_cast<size_t>(it - data.begin());
  if (at == 0) at = kBufferSize / 2;  // both parts must hold bytes
  const size_t tail = data.size() - at;
  // The 1400 spare bytes leave room for the tail's padding, so ApplyPadding need not copy it
  // again.
  pool::Buffer second = pool::Buffer::New(kWriteHeadroom + tail + 1400, kWriteHeadroom);
  (void)second.Write(data.subspan(at));
  b.Truncate(at);
  return second;
}

// Conn::Read asks for no more than this, so bytes behind the last frame are left in the layer
// below for the reader that takes over. 0 means done or failed.
size_t FrameDecoder::Need() const {
  switch (state_) {
    case State::kHeader: return (first_ ? kHeaderWithUUID : kHeader) - held_;
    case State::kContent: return content_;
    case State::kPadding: return padding_;
    default: return 0;
  }
}

Error FrameDecoder::EndOfStream() const {
  return state_ == State::kHeader && held_ > 0 ? ErrUnexpectedEOF : ErrEOF;
}

// Picks the next state when a part is used up, and right after the header, so empty parts are
// skipped. The command counts last: content 5, padding 0 and an end command give kContent, then
// kDone.
void FrameDecoder::EndFrame() {
  if (content_ > 0) {
    state_ = State::kContent;
  } else if (padding_ > 0) {
    state_ = State::kPadding;
  } else if (command_ == CommandPaddingContinue) {
    state_ = State::kHeader;
  } else if (command_ == CommandPaddingEnd || command_ == CommandPaddingDirect) {
    state_ = State::kDone;
  } else {
    // The frame's content has been delivered; an unknown command ends here.
    log::Debugln("XTLS Vision read unknown command: {}", command_);
    err_ = Error::New(fmt::format("XTLS Vision read unknown command: {}", command_));
    state_ = State::kFailed;
  }
}

FrameDecoder::Out FrameDecoder::ParseHeader(size_t used) {
  const uint8_t* h = hdr_.data();
  held_ = 0;
  if (first_) {
    first_ = false;
    std::array<uint8_t, 16> got;
    std::copy(h, h + 16, got.begin());
    // Only the first header carries the id, and it must be the one this side uses.
    if (got != uuid_) {
      const std::string text = utils::UUID(got).String();
      log::Errorln("XTLS Vision server responded unknown UUID: {}", text);
      err_ = Error::New(fmt::format("XTLS Vision server responded unknown UUID: {}", text));
      state_ = State::kFailed;
      return Out{used, {}, err_};
    }
    h += 16;
  }
  command_ = h[0];
  content_ = size_t{h[1]} << 8 | h[2];
  padding_ = size_t{h[3]} << 8 | h[4];
  log::Debugln("XTLS Vision read padding: command={}, payloadLen={}, paddingLen={}", command_, content_, padding_);
  EndFrame();
  return Out{used, {}, err_};
}

// Takes at most Need() bytes, so one call does not cross from one part into the next. The content
// returned is a view of in and lasts no longer than it.
FrameDecoder::Out FrameDecoder::Feed(std::span<const uint8_t> in) {
  const size_t take = std::min(in.size(), Need());
  switch (state_) {
    case State::kHeader:
      std::copy_n(in.begin(), take, hdr_.begin() + static_cast<ptrdiff_t>(held_));
      held_ += take;
      if (Need() > 0) return Out{take, {}, {}};
      return ParseHeader(take);
    case State::kContent:
      content_ -= take;
      if (content_ == 0) EndFrame();
      // err_ can come with the last content bytes, when no padding follows and the command is
      // unknown.
      return Out{take, in.first(take), err_};
    case State::kPadding:
      padding_ -= take;
      if (padding_ == 0) EndFrame();
      return Out{take, {}, err_};
    default:
      return Out{0, {}, err_};
  }
}

// reader_ and writer_ are bare pointers to what up_ and later raw_ hold, so those two must be kept
// for as long as the pointers are used.
Conn::Conn(net::ConnPtr conn, TLSLayer tls, const std::array<uint8_t, 16>& uuid)
    : net::WrapperConn(std::move(conn)),
      raw_(std::move(tls.raw)),
      tls_(std::move(tls.conn)),
      tls_version_(std::move(tls.version)),
      user_uuid_(uuid),
      reader_(up_.get()),
      writer_(up_.get()),
      frames_(uuid) {}

net::ConnPtr Conn::Upstream() const {
  return write_direct_ || frames_.LastCommand() == CommandPaddingDirect ? raw_ : up_;
}

Error Conn::CloseWrite() {
  if (write_direct_) return raw_->CloseWrite();
  return up_->CloseWrite();
}

Task<Error> Conn::WaitReadable() {
  if (!read_process_) {
    Error e = co_await reader_->WaitReadable();
    co_return e;
  }
  // After command 2 the TLS layer's buffers are handed out without waiting.
  if (frames_.LastCommand() == CommandPaddingDirect) co_return Error{};
  Error e = co_await up_->WaitReadable();
  co_return e;
}

Task<IoResult> Conn::Read(std::span<uint8_t> p) {
  int empty = 0;  // upstream reads in a row that brought nothing
  for (;;) {
    if (!read_process_) {
      IoResult r = co_await reader_->Read(p);
      co_return r;
    }
    if (p.empty()) co_return IoResult{};
    if (frames_.Done()) {
      // An end command stops just the framing; reader_ stays on up_.
      if (frames_.LastCommand() == CommandPaddingEnd) {
        read_process_ = false;
        continue;
      }
      // The TLS layer may already have pulled bytes from raw_ that belong after the last frame.
      // They are taken over once, and must be delivered before raw_ is read.
      if (!leftover_taken_) {
        net::Leftover l = tls_->TakeLeftover();
        input_ = std::move(l.input);
        raw_input_ = std::move(l.raw);
        leftover_taken_ = true;
      }
      const bool held = input_ || raw_input_;
      size_t n = 0;
      // Decrypted bytes first, then the received but undecrypted ones.
      for (pool::Buffer* src : {&input_, &raw_input_}) {
        if (!*src) continue;
        const size_t take = std::min(src->Len(), p.size() - n);
        std::copy_n(src->Bytes().begin(), take, p.begin() + static_cast<ptrdiff_t>(n));
        src->Advance(take);
        n += take;
        // The rest waits for the next call, with read_process_ still set. With 10 decrypted and 20
        // raw bytes and a 16-byte p, this call returns 10 + 6; the next returns 14 and moves
        // reading to raw_.
        if (!src->IsEmpty()) co_return IoResult{n, {}};
        src->Release();
      }
      read_process_ = false;
      reader_ = raw_.get();
      log::Debugln("XTLS Vision direct read start");
      if (held) co_return IoResult{n, {}};
      continue;
    }
    const size_t need = frames_.Need();
    if (need == 0) {  // a failed frame: Feed repeats its error
      co_return IoResult{0, frames_.Feed({}).err};
    }
    if (frames_.InContent()) {
      const std::span<uint8_t> into = p.first(std::min(p.size(), need));
      IoResult r = co_await up_->Read(into);
      // Fed even when the read failed, to keep the decoder's count in step with up_. A decoder
      // error set here comes out on the next call, where need is 0.
      const FrameDecoder::Out out = frames_.Feed(into.first(r.n));
      state_.FilterTLS(out.content);
      co_return r;
    }
    // A header or padding: bytes the caller never sees.
    const std::span<uint8_t> into = std::span(skip_buf_).first(std::min(skip_buf_.size(), need));
    IoResult r = co_await up_->Read(into);
    const Error end = frames_.EndOfStream();
    // Bytes that arrive with an error such as a timeout are fed first, so a later Read can go on
    // in the middle of a header.
    const FrameDecoder::Out out = frames_.Feed(into.first(r.n));
    if (out.err) co_return IoResult{0, out.err};
    if (r.err) co_return IoResult{0, r.err.Is(ErrEOF) ? end : r.err};
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return IoResult{0, net::ErrNoProgress};
  }
}

Task<Error> Conn::ReadBuffer(pool::Buffer& b) {
  if (!read_process_) {
    Error e = co_await reader_->ReadBuffer(b);
    co_return e;
  }
  IoResult r = co_await Read(b.FreeBytes());
  // Done before the error is passed on, so bytes that came with it stay in b.
  b.Extend(r.n);
  co_return r.err;
}

Task<IoResult> Conn::Write(std::span<const uint8_t> p) {
  if (!write_filter_application_data_) {
    IoResult r = co_await writer_->Write(p);
    co_return r;
  }
  // Only the first write sends a frame for no bytes: a later empty frame
  // would use up a packet of the filter for nothing.
  if (p.empty() && !need_handshake_) co_return IoResult{};
  constexpr size_t kChunk = kBufferSize - kWriteHeadroom;
  size_t done = 0;
  do {  // an empty first write still sends its frame
    const size_t n = std::min(p.size() - done, kChunk);
    pool::Buffer b = pool::Buffer::New(kBufferSize, kWriteHeadroom);
    (void)b.Write(p.subspan(done, n));
    Error err = co_await WriteBuffer(std::move(b));
    // done counts the chunks written before the failing one.
    if (err) co_return IoResult{done, err};
    done += n;
  } while (done < p.size());
  co_return IoResult{p.size(), {}};
}

Task<Error> Conn::WriteBuffer(pool::Buffer b) {
  if (need_handshake_) {
    // Cleared before anything can fail or recurse, so the header with the id is built once.
    need_handshake_ = false;
    // A frame holds at most 65535 content bytes: a longer first buffer
    // sends its tail through the later-write path.
    pool::Buffer rest = b.Len() > 65535 ? ReshapeBuffer(b) : pool::Buffer{};
    bool long_padding = false;
    // An empty first frame tells nothing about the stream: it skips the filter and gets short
    // padding.
    if (!b.IsEmpty()) {
      state_.FilterTLS(b.Bytes());
      long_padding = state_.isTLS;
    }
    ApplyPadding(b, CommandPaddingContinue, &user_uuid_, long_padding);
    Error err = co_await writer_->WriteBuffer(std::move(b));
    if (err) co_return err;
    // Asked once, after the first frame has gone through the TLS layer; then the callback is
    // dropped.
    if (tls_version_) {
      const uint16_t version = tls_version_();
      tls_version_ = nullptr;
      if (version != tls::VersionTLS13) co_return ErrOuterNotTLS13;
    }
    if (rest) {
      err = co_await WriteBuffer(std::move(rest));
      co_return err;
    }
    co_return Error{};
  }
  if (!write_filter_application_data_) {
    Error err = co_await writer_->WriteBuffer(std::move(b));
    co_return err;
  }
  pool::Buffer second = ReshapeBuffer(b);
  Error err = co_await WriteFramed(std::move(b));
  if (err || !second) co_return err;
  // Once framing has ended (direct, or a plain stream) the rest goes as it is.
  if (!write_filter_application_data_) {
    err = co_await writer_->WriteBuffer(std::move(second));
  } else {
    err = co_await WriteFramed(std::move(second));
  }
  co_return err;
}

// Chooses the command after the filter has seen the bytes. A stream that is not TLS ends framing
// at once. A TLS stream ends it at an application data record or when the packet budget is used
// up, going direct if enableXTLS is set; until then it continues.
Task<Error> Conn::WriteFramed(pool::Buffer b) {
  state_.FilterTLS(b.Bytes());
  uint8_t command = CommandPaddingContinue;
  if (!state_.isTLS) {
    command = CommandPaddingEnd;
    write_filter_application_data_ = false;
    // state_ is shared by both directions, so this stops the filter for reads as well.
    state_.packetsToFilter = 0;
  } else if ((b.Len() > 6 && StartsWith(b.Bytes(), kApplicationDataStart)) || state_.packetsToFilter <= 0) {
    command = CommandPaddingEnd;
    if (state_.enableXTLS) {
      command = CommandPaddingDirect;
      write_direct_ = true;
    }
    write_filter_application_data_ = false;
  }
  ApplyPadding(b, command, nullptr, state_.isTLS);
  // The last frame still goes through the outer TLS, since its command is what tells the peer to
  // switch; writer_ moves to raw_ only once it is out.
  Error err = co_await writer_->WriteBuffer(std::move(b));
  if (err) co_return err;
  if (write_direct_ && writer_ != raw_.get()) {
    writer_ = raw_.get();
    log::Debugln("XTLS Vision direct write start");
  }
  co_return Error{};
}

Result<net::ConnPtr> NewConn(net::ConnPtr conn, const std::array<uint8_t, 16>& userUUID) {
  net::ConnPtr below = conn->Upstream();
  TLSLayer layer;
  if (auto t = std::dynamic_pointer_cast<tls::Conn>(below)) {
    // The callback holds a bare pointer; the shared pointer stored beside it in the layer keeps
    // the object alive.
    layer = {t, t->Upstream(), [c = t.get()] { return c->State().Version; }};
  } else if (auto u = std::dynamic_pointer_cast<tls::uclient::UConn>(below)) {
    layer = {u, u->Upstream(), [c = u.get()] { return c->ConnState().Version; }};
  } else {
    return ErrNotTLS;
  }
  if (!layer.raw) return ErrNotTLS;
  net::ConnPtr v = std::make_shared<Conn>(std::move(conn), std::move(layer), userUUID);
  return v;
}

}  // namespace core::transport::vless::vision
