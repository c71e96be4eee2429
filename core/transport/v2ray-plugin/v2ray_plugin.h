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
#include "core/common/net/full_reader.h"
#include "core/common/net/wrapper.h"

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

// One Mux.Cool session over conn. The opening frame goes out with the first
// write; each write goes out as data frames; reads deliver the data of New
// and Keep frames (and End frames that carry data), passing over frames
// without data and the data of KeepAlive frames, and metadata beyond the
// status and option. Close sends the closing frame (best effort, in a task
// of its own) and closes conn in any case.
class Mux final : public net::WrapperConn, public std::enable_shared_from_this<Mux> {
 public:
  Mux(net::ConnPtr conn, const MuxTarget& target);

  Task<IoResult> Read(std::span<uint8_t> b) override;
  Task<IoResult> Write(std::span<const uint8_t> b) override;
  Error Close() override;

 private:
  enum class ReadStep { kMetaLen, kMeta, kDataLen, kData, kSkip };

  const uint16_t id_;
  std::atomic<bool> closed_{false};
  // Write side.
  std::vector<uint8_t> otb_;  // the opening frame until it has gone out
  bool writing_ = false;      // a Write is under way (on the executor)
  // Read side.
  ReadStep step_ = ReadStep::kMetaLen;
  uint8_t len_buf_[2] = {};
  net::FullReader len_{len_buf_};
  uint8_t meta_buf_[kMaxMetadata] = {};
  net::FullReader meta_{meta_buf_};
  size_t meta_len_ = 0;
  bool deliver_ = false;  // the current frame's data is the stream's
  size_t remain_ = 0;     // data bytes of the current frame not yet read
};

std::shared_ptr<Mux> NewMux(net::ConnPtr conn, const MuxTarget& target);

// The WebSocket connection over conn, wrapped in a Mux when option.Mux is
// set. Errors of the certificate pin and of the handshake are returned; the
// caller closes conn then.
Task<Result<net::ConnPtr>> NewV2rayObfs(ContextPtr ctx, net::ConnPtr conn, Option option);

}  // namespace core::transport::v2ray_plugin
