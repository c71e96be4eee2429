// Frames of the two public stream multiplexing framings, without I/O, for
// the client and the server side alike.
//
// smux (all little-endian), 8-byte header then the payload:
//     version(1) cmd(1) length(2) stream-id(4) | payload(length)
//   version 1 or 2; cmd 0 SYN (open), 1 FIN (close), 2 PSH (data),
//   3 NOP (keep-alive), 4 UPD (version 2 only: window update whose 8-byte
//   payload is consumed(4) window(4)). SYN, FIN and NOP carry no payload.
//
// yamux (all big-endian), 12-byte header:
//     version(1)=0 type(1) flags(2) stream-id(4) length(4)
//   type 0 data (length payload bytes follow), 1 window update (length is
//   the window delta), 2 ping (length is the opaque value), 3 go away
//   (length is the reason code); flags SYN 1, ACK 2, FIN 4, RST 8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/common/error.h"

namespace core::transport::mux {

// A header that no peer of the framing sends: "mux: bad frame".
extern const Error ErrBadFrame;
// A frame the framing cannot carry (payload too long): "mux: frame not encodable".
extern const Error ErrNotEncodable;

enum class Framing { kSmux, kYamux };

inline constexpr size_t kSmuxHeaderSize = 8;
inline constexpr size_t kYamuxHeaderSize = 12;
inline constexpr size_t kSmuxMaxPayload = 65535;

// smux commands.
inline constexpr uint8_t kSmuxSyn = 0;
inline constexpr uint8_t kSmuxFin = 1;
inline constexpr uint8_t kSmuxPsh = 2;
inline constexpr uint8_t kSmuxNop = 3;
inline constexpr uint8_t kSmuxUpd = 4;
inline constexpr size_t kSmuxUpdSize = 8;

// yamux types and flags.
inline constexpr uint8_t kYamuxData = 0;
inline constexpr uint8_t kYamuxWindowUpdate = 1;
inline constexpr uint8_t kYamuxPing = 2;
inline constexpr uint8_t kYamuxGoAway = 3;
inline constexpr uint16_t kYamuxSyn = 1;
inline constexpr uint16_t kYamuxAck = 2;
inline constexpr uint16_t kYamuxFin = 4;
inline constexpr uint16_t kYamuxRst = 8;
// The window each yamux stream starts with.
inline constexpr uint32_t kYamuxInitialWindow = 256 * 1024;

struct Frame {
  uint8_t version = 0;
  uint8_t type = 0;      // smux cmd or yamux type
  uint16_t flags = 0;    // yamux only
  uint32_t stream_id = 0;
  // yamux window update, ping and go away: the header's length field.
  uint32_t value = 0;
  // smux UPD: the decoded payload.
  uint32_t consumed = 0;
  uint32_t window = 0;
  std::span<const uint8_t> payload;  // data frames; valid until the decoder is next used
};

// Appends one smux frame. A payload longer than kSmuxMaxPayload fails with
// ErrNotEncodable; callers cut data into pieces themselves.
Error AppendSmuxFrame(std::vector<uint8_t>& out, uint8_t version, uint8_t cmd, uint32_t stream_id,
                      std::span<const uint8_t> payload = {});
void AppendSmuxUpdate(std::vector<uint8_t>& out, uint32_t stream_id, uint32_t consumed, uint32_t window);
// Appends one yamux header; for a data frame `length` is the payload's size
// and the caller appends the payload after it.
void AppendYamuxHeader(std::vector<uint8_t>& out, uint8_t type, uint16_t flags, uint32_t stream_id, uint32_t length);

// Frames of one direction. A feeder reads into Space() (exactly what the
// piece in progress still needs, so nothing past a frame is taken) and
// calls Commit, or hands bytes to Feed, which copies what it can take. The
// payload buffer grows to the largest frame seen and is then reused, so a
// steady stream of frames allocates nothing.
class FrameDecoder {
 public:
  struct Out {
    size_t used = 0;             // bytes taken (Feed only)
    bool has_frame = false;      // frame holds a whole frame
    Frame frame;
    Error err;                   // ErrBadFrame; every later call returns it too
  };

  // max_payload bounds a yamux data frame (a peer never sends more than the
  // window it was given); smux frames are bounded by their 16-bit length.
  explicit FrameDecoder(Framing framing, uint32_t max_payload = kYamuxInitialWindow);

  size_t Need() const;
  // Where the next bytes go; Need() bytes long, empty only after an error.
  std::span<uint8_t> Space();
  // n bytes were written to the front of Space().
  Out Commit(size_t n);
  Out Feed(std::span<const uint8_t> in);
  // What the stream ending here means: ErrEOF between frames, else
  // ErrUnexpectedEOF.
  Error EndOfStream() const;

 private:
  enum class State { kHead, kBody, kFailed };
  Out Fail();
  Out Finish();

  const Framing framing_;
  const uint32_t max_payload_;
  State state_ = State::kHead;
  std::array<uint8_t, kYamuxHeaderSize> head_{};
  size_t held_ = 0;   // bytes of head_, or of the body while kBody
  size_t body_ = 0;   // body length of the frame in progress
  Frame frame_;
  std::vector<uint8_t> data_;
};

}  // namespace core::transport::mux
