// The client side of the Shadowsocks WebSocket plugin: a WebSocket stream
// (optionally over TLS) to the server, by default carrying one Mux.Cool
// session in which the Shadowsocks stream runs.
//
// Mux.Cool frame (big-endian):
//   metadata length (2) | session ID (2) | status (1) | option (1)
//   [New frames: network (1) | port (2) | address type 1 | IPv4 (4)]
//   [option bit 0: data length (2) | data]
// Status: 1 New, 2 Keep, 3 End, 4 KeepAlive.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/wrapper.h"
#include "core/common/sync.h"

namespace core::transport::v2ray_plugin {

// Incoming metadata longer than kMaxMetadata bytes (or shorter than the
// session ID, status and option).
extern const Error ErrInvalidMetalen;  // "invalid metalen"
inline constexpr size_t kMaxMetadata = 512;
// Payload bytes per data frame (its 16-bit length); longer writes go as
// several frames.
inline constexpr size_t kMaxFrameData = 65535;

struct Option {
  std::string Host;
  std::string Port;
  std::string Path;
  std::map<std::string, std::string> Headers;
  bool TLS = false;
  bool SkipCertVerify = false;
  std::string Fingerprint;  // hex SHA-256 certificate pin; empty for none
  bool Mux = true;
};

// The session the single Mux.Cool connection opens.
struct MuxTarget {
  uint16_t ID = 0;
  uint16_t Port = 0;
  std::array<uint8_t, 4> Host = {127, 0, 0, 1};  // IPv4
  std::string Network = "tcp";                    // "udp" or anything else (TCP)
};

// The opening frame of target's session.
std::vector<uint8_t> OpeningFrame(const MuxTarget& target);

// Mux.Cool frames from the server, without I/O: Feed takes bytes and says
// what they were, taking at most Need() of them.
class MuxDecoder {
 public:
  struct Out {
    size_t used = 0;                // bytes of the input taken
    std::span<const uint8_t> data;  // the stream's data among them (a part of the input)
    Error err;                      // a bad frame; every later Feed returns it too
  };
  Out Feed(std::span<const uint8_t> in);

  // Bytes the decoder can take now (the rest of the length, metadata or data
  // in progress); 0 only after an error.
  size_t Need() const;
  // The next bytes are a frame's data: the stream's when Delivers(), else
  // read past (a KeepAlive's).
  bool InData() const { return state_ == State::kData; }
  bool Delivers() const { return deliver_; }
  // What the stream ending here means: ErrEOF between frames, else
  // ErrUnexpectedEOF.
  Error EndOfStream() const;

 private:
  enum class State { kMetaLen, kMeta, kDataLen, kData, kFailed };

  State state_ = State::kMetaLen;
  std::array<uint8_t, kMaxMetadata> buf_{};
  size_t held_ = 0;      // bytes of the length or metadata in buf_
  size_t meta_len_ = 0;
  bool deliver_ = false;  // the current frame's data is the stream's
  size_t remain_ = 0;     // data bytes of the current frame not yet taken
  Error err_;
};

// One Mux.Cool session over conn. The opening frame goes out with the first
// write; each write goes out as data frames; reads deliver the data of New
// and Keep frames (and End frames that carry data), passing over frames
// without data and the data of KeepAlive frames, and metadata beyond the
// status and option. AsyncClose sends the closing frame after a write under
// way (both bounded) and closes conn in any case, returning the frame's
// error first; Close runs the same steps in a task of its own.
class Mux final : public net::WrapperConn, public std::enable_shared_from_this<Mux> {
 public:
  Mux(net::ConnPtr conn, const MuxTarget& target);

  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;
  Error Close() override;
  Task<Error> AsyncClose() override;

 private:
  Task<Error> CloseSteps();

  const uint16_t id_;
  std::atomic<bool> closed_{false};
  // Write side.
  std::vector<uint8_t> otb_;  // the opening frame until it has gone out
  AsyncMutex write_mu_;       // a Write call, or the closing frame
  // Read side.
  MuxDecoder frames_;
};

std::shared_ptr<Mux> NewMux(net::ConnPtr conn, const MuxTarget& target);

// The WebSocket connection over conn, wrapped in a Mux when option.Mux is
// set. Errors of the certificate pin and of the handshake are returned; the
// caller closes conn then.
Task<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option option);

}  // namespace core::transport::v2ray_plugin
