// The client side of the VLESS flow "xtls-rprx-vision" over a VLESS
// connection whose stream below is TLS 1.3 (standard, fingerprinted or
// REALITY).
//
// While the proxied bytes are the start of a TLS session, each write goes out
// as a padded frame so the lengths of the first records are hidden. Once the
// inner session is TLS 1.3 with a suite that allows it and reaches its
// application data, each direction leaves the outer TLS and carries the inner
// records on the raw socket ("direct"): the bytes are not encrypted twice.
//
// Frame: [UUID (first frame of a direction)] command(1) content length(2)
// padding length(2) content padding. Commands: 0 another frame follows,
// 1 the stream is plain from here, 2 the stream moves to the raw socket.
//
// Threading: one reader and one writer at a time, on the connection's
// executor; the filter state that both directions share needs no lock there.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

#include "core/common/net/wrapper.h"

namespace core::transport::vless::vision {

inline constexpr uint8_t CommandPaddingContinue = 0;
inline constexpr uint8_t CommandPaddingEnd = 1;
inline constexpr uint8_t CommandPaddingDirect = 2;

// Framed writes take pooled buffers of this size with this much room in front.
inline constexpr size_t kBufferSize = 32768;
inline constexpr size_t kWriteHeadroom = 1024;
// Frame header with and without the UUID.
inline constexpr size_t kHeaderWithUUID = 21;
inline constexpr size_t kHeader = 5;

extern const Error ErrNotTLS;           // "failed to use vision, ..."
extern const Error ErrOuterNotTLS13;    // "XTLS Vision based on TLS 1.3 outer connection"

// The name of a TLS 1.3 suite the filter knows; empty for others.
std::string_view CipherSuiteName(uint16_t cipher);

// What the TLS filter has learnt from the first packets of both directions.
struct TrafficState {
  int packetsToFilter = 6;
  bool isTLS = false;
  bool isTLS12orAbove = false;
  bool enableXTLS = false;
  uint16_t cipher = 0;
  int32_t remainingServerHello = 0;

  // Inspects one packet while packetsToFilter > 0.
  void FilterTLS(std::span<const uint8_t> p);
};

// Padding bytes for content of length len.
size_t PaddingLen(size_t len, bool long_padding);
// Frames b in place: header (with uuid when given) in front, zero padding
// behind; copies into a new buffer when b lacks the room.
void ApplyPadding(pool::Buffer& b, uint8_t command, const std::array<uint8_t, 16>* uuid, bool long_padding);
// Splits a buffer longer than kBufferSize - 21 at the last TLS application
// data record start (else at 16384); gives the second part, or null.
pool::Buffer ReshapeBuffer(pool::Buffer& b);

// The server's frames, without I/O: Feed takes bytes and says what they
// were. It never takes more than Need() bytes, so a feeder that reads at most
// Need() leaves the bytes after the last frame (command 1 or 2) in the stream.
class FrameDecoder {
 public:
  explicit FrameDecoder(const std::array<uint8_t, 16>& uuid) : uuid_(uuid) {}

  struct Out {
    size_t used = 0;                   // bytes of the input taken
    std::span<const uint8_t> content;  // the content among them (a part of the input)
    Error err;                         // a bad frame; every later Feed returns it too
  };
  Out Feed(std::span<const uint8_t> in);

  // Bytes the decoder can take now: the rest of the header, content or
  // padding in progress; 0 once the frames have ended (or failed).
  size_t Need() const;
  // The next bytes are content: a feeder may read them into its caller's
  // buffer and feed them from there.
  bool InContent() const { return state_ == State::kContent; }
  // The frames have ended with command 1 (plain stream) or 2 (direct).
  bool Done() const { return state_ == State::kDone; }
  // The command of the last header read (also while its frame is read).
  uint8_t LastCommand() const { return command_; }
  // The next header is the first and carries the UUID.
  bool ExpectsUUID() const { return first_; }
  // What the stream ending here means: ErrUnexpectedEOF inside a header.
  Error EndOfStream() const;

 private:
  enum class State { kHeader, kContent, kPadding, kDone, kFailed };
  void EndFrame();
  Out ParseHeader(size_t used);

  const std::array<uint8_t, 16> uuid_;
  State state_ = State::kHeader;
  bool first_ = true;
  uint8_t command_ = CommandPaddingContinue;
  std::array<uint8_t, kHeaderWithUUID> hdr_{};
  size_t held_ = 0;  // header bytes in hdr_
  size_t content_ = 0, padding_ = 0;
  Error err_;
};

// The TLS connection below VLESS, as Vision uses it.
struct TLSLayer {
  net::ConnPtr conn;                   // hands over its buffers (TakeLeftover) at the read switch
  net::ConnPtr raw;                    // the stream below the TLS connection
  std::function<uint16_t()> version;   // the negotiated version, after the handshake
};

class Conn final : public net::WrapperConn {
 public:
  // conn: the VLESS connection.
  Conn(net::ConnPtr conn, TLSLayer tls, const std::array<uint8_t, 16>& uuid);

  Task<IoResult> Read(std::span<uint8_t> p) override;
  Task<Error> ReadBuffer(pool::Buffer& b) override;
  Task<IoResult> Write(std::span<const uint8_t> p) override;
  Task<Error> WriteBuffer(pool::Buffer b) override;
  Task<Error> WaitReadable() override;

  // After the write switch the half-close goes to the raw socket: a TLS
  // close_notify there would land in the middle of the inner stream.
  bool SupportsCloseWrite() const override { return raw_->SupportsCloseWrite(); }
  Error CloseWrite() override;

  std::optional<bool> NeedHandshake() const override { return need_handshake_; }
  size_t FrontHeadroom() const override { return frames_.ExpectsUUID() ? kHeaderWithUUID : kHeader; }
  // The raw socket once a direction is direct, else the VLESS connection.
  net::ConnPtr Upstream() const override;
  bool ReaderReplaceable() const override {
    return !read_process_ && frames_.LastCommand() == CommandPaddingDirect;
  }
  bool WriterReplaceable() const override { return write_direct_; }
  bool ReaderPossiblyReplaceable() const override { return read_process_; }
  bool WriterPossiblyReplaceable() const override { return write_filter_application_data_; }
  int NativeHandle() const override { return -1; }

  const TrafficState& State() const { return state_; }

 private:
  // One framed write of a later part (the first write has its own path).
  Task<Error> WriteFramed(pool::Buffer b);

  net::ConnPtr raw_;
  net::ConnPtr tls_;
  std::function<uint16_t()> tls_version_;  // dropped once checked
  std::array<uint8_t, 16> user_uuid_;
  net::Conn* reader_;  // the VLESS connection, then the raw socket
  net::Conn* writer_;

  bool need_handshake_ = true;
  TrafficState state_;

  // Read direction.
  FrameDecoder frames_;
  bool read_process_ = true;
  bool leftover_taken_ = false;
  pool::Buffer input_, raw_input_;  // the TLS layer's buffers, drained after command 2
  // Header and padding bytes are read here, never into the caller's buffer.
  std::array<uint8_t, 512> skip_buf_{};

  // Write direction.
  bool write_filter_application_data_ = true;
  bool write_direct_ = false;
};

// Builds the Vision connection over a VLESS connection whose Upstream() is a
// standard TLS client connection or the fingerprinted client (UClient and
// REALITY); anything else fails with ErrNotTLS.
Result<net::ConnPtr> NewConn(net::ConnPtr conn, const std::array<uint8_t, 16>& userUUID);

}  // namespace core::transport::vless::vision
