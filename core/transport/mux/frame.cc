/*
 * Writes smux and yamux frames into a byte vector and decodes them again from a byte stream cut at
 * any point. The decoder alternates between a header and, where one is announced, a body, and
 * hands out a frame when its last byte is in. A caller either reads straight into Space and
 * reports the count to Commit, or passes bytes to Feed, which does both. A bad header puts the
 * decoder into a failed state that it does not leave.
 */
#include "core/transport/mux/frame.h"

#include <algorithm>
#include <cstring>

namespace core::transport::mux {

const Error ErrBadFrame = Error::New("mux: bad frame");
const Error ErrNotEncodable = Error::New("mux: frame not encodable");

namespace {

// The LE helpers serve smux and the BE helpers yamux, the byte orders of the two framings. Working
// byte by byte makes them independent of the host's order and alignment.
void PutLE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutBE16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
void PutBE32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint16_t BE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t BE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         static_cast<uint32_t>(p[3]);
}

}  // namespace

Error AppendSmuxFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t stream_id,
                      std::span<const uint8_t> payload) {
  // Checked before the first push, so a refused frame leaves out as it was. The length field has
  // only 16 bits.
  if (payload.size() > kSmuxMaxPayload) return ErrNotEncodable;
  out.push_back(version);
  out.push_back(cmd);
  PutLE16(out, static_cast<uint16_t>(payload.size()));
  PutLE32(out, stream_id);
  out.insert(out.end(), payload.begin(), payload.end());
  return Error();
}

void AppendSmuxUpdate(std::vector<uint8_t>& out, uint32_t stream_id, uint32_t consumed, uint32_t window) {
  // The version is fixed at 2 because window updates do not exist in version 1; the decoder
  // rejects them there.
  out.push_back(2);
  out.push_back(kSmuxUpd);
  PutLE16(out, static_cast<uint16_t>(kSmuxUpdSize));
  PutLE32(out, stream_id);
  PutLE32(out, consumed);
  PutLE32(out, window);
}

// For data frames length is the size of the payload the caller appends next; for other types it is
// a plain value and no bytes follow.
void AppendYamuxHeader(std::vector<uint8_t>& out, uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  out.push_back(0);
  out.push_back(type);
  PutBE16(out, flags);
  PutBE32(out, stream_id);
  PutBE32(out, length);
}

FrameDecoder::FrameDecoder(Framing framing, uint32_t max_payload) : framing_(framing), max_payload_(max_payload) {}

// Between calls this is 0 only after a failure, since a frame without a body is finished at its
// header.
size_t FrameDecoder::Need() const {
  switch (state_) {
    case State::kFailed: return 0;
    case State::kBody: return body_ - held_;
    case State::kHead: break;
  }
  return (framing_ == Framing::kSmux ? kSmuxHeaderSize : kYamuxHeaderSize) - held_;
}

// The span holds only until the next Commit, which may resize data_ or move on to another part.
std::span<uint8_t> FrameDecoder::Space() {
  if (state_ == State::kBody) return std::span(data_).subspan(held_, Need());
  return std::span(head_).subspan(held_, Need());
}

// The stream may end only between frames. With part of a header or body held, or after a failure,
// the end is unexpected.
Error FrameDecoder::EndOfStream() const {
  return state_ == State::kHead && held_ == 0 ? ErrEOF : ErrUnexpectedEOF;
}

FrameDecoder::Out FrameDecoder::Fail() {
  state_ = State::kFailed;
  Out o;
  o.err = ErrBadFrame;
  return o;
}

FrameDecoder::Out FrameDecoder::Finish() {
  Out o;
  o.has_frame = true;
  o.frame = frame_;
  if (state_ == State::kBody) {
    // The length is body_ and not data_.size(), because the buffer keeps the size of the largest
    // body so far. The payload handed out is a view into it, so it must be used before the next
    // body is read.
    const std::span<const uint8_t> body(data_.data(), body_);
    if (framing_ == Framing::kSmux && frame_.type == kSmuxUpd) {
      o.frame.consumed = LE32(body.data());
      o.frame.window = LE32(body.data() + 4);
    } else {
      o.frame.payload = body;
    }
  }
  state_ = State::kHead;
  held_ = 0;
  body_ = 0;
  return o;
}

FrameDecoder::Out FrameDecoder::Commit(size_t n) {
  if (state_ == State::kFailed) return Fail();
  held_ += std::min(n, Need());
  // The part is still short, so the empty result says neither frame nor error.
  if (Need() > 0) return Out{};
  if (state_ == State::kBody) return Finish();

  frame_ = Frame{};
  const uint8_t* h = head_.data();
  frame_.version = h[0];
  frame_.type = h[1];
  if (framing_ == Framing::kSmux) {
    frame_.stream_id = LE32(h + 4);
    body_ = LE16(h + 2);
    if (frame_.version != 1 && frame_.version != 2) return Fail();
    switch (frame_.type) {
      case kSmuxSyn:
      case kSmuxFin:
      case kSmuxNop:
        if (body_ != 0) return Fail();
        break;
      case kSmuxPsh: break;
      case kSmuxUpd:
        if (frame_.version != 2 || body_ != kSmuxUpdSize) return Fail();
        break;
      default: return Fail();
    }
  } else {
    frame_.flags = BE16(h + 2);
    frame_.stream_id = BE32(h + 4);
    const uint32_t length = BE32(h + 8);
    if (frame_.version != 0 || frame_.type > kYamuxGoAway) return Fail();
    if (frame_.type == kYamuxData) {
      // Checked before the resize below, so the 32-bit length a peer sends cannot make the buffer
      // grow past max_payload_.
      if (length > max_payload_) return Fail();
      body_ = length;
    } else {
      frame_.value = length;
      body_ = 0;
    }
  }
  held_ = 0;
  // A frame without a body ends here while state_ is still kHead, which is how Finish knows to
  // leave the payload empty.
  if (body_ == 0) return Finish();
  if (data_.size() < body_) data_.resize(body_);
  state_ = State::kBody;
  return Out{};
}

// Takes at most one header or body, so the caller repeats it with the rest. Given 20 bytes that
// start with an 8-byte smux header and a 5-byte payload, the first call uses 8 and yields no
// frame, the second uses 5 and yields it, and 7 remain.
FrameDecoder::Out FrameDecoder::Feed(std::span<const uint8_t> in) {
  if (state_ == State::kFailed) return Fail();
  const size_t n = std::min(in.size(), Need());
  std::memcpy(Space().data(), in.data(), n);
  Out o = Commit(n);
  o.used = n;
  return o;
}

}  // namespace core::transport::mux
