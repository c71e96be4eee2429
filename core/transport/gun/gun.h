// The gRPC ("gun") stream transport: one proxied byte stream as a
// bidirectional gRPC call, a POST on the shared HTTP/2 client whose request
// body carries the client's bytes and whose response body the server's, each
// chunk framed as a gRPC message holding one protocol-buffers bytes field.
//
// A TransportWrap is the pool of HTTP/2 connections that all streams of one
// adapter share: a stream goes on a connection that can take one more (below
// the server's stream limit), and a new connection is dialled when none can.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/net/conn.h"
#include "core/common/net/http2/client.h"
#include "core/common/sync.h"
#include "core/component/tls/config.h"
#include "core/component/tls/reality/reality.h"

namespace core::transport::gun {

struct Config {
  std::string ServiceName;  // empty: "GunService"
  std::string Host;         // the request's authority
  std::string ClientFingerprint;
};

// Room a WriteBuffer caller leaves in front: 6 bytes and a 10-byte varint.
inline constexpr size_t kGunFrontHeadroom = 16;

extern const Error ErrInvalidLength;  // "invalid length": a bad varint in a received message

// --- message framing (no I/O) ---

// The message header for a payload of n bytes (flag, length, tag, varint)
// into out (at least kGunFrontHeadroom bytes); returns its size.
size_t PutGunHeader(std::span<uint8_t> out, uint64_t n);
// The messages of a response body: each one's header (flag, length and field
// tag, which are passed over, then the varint length of the bytes field) and
// its payload. Feed takes at most Need() bytes and says which of them are
// payload; an empty message is passed over.
class MessageDecoder {
 public:
  struct Out {
    size_t used = 0;                   // bytes of the input taken
    std::span<const uint8_t> payload;  // the payload among them (a part of the input)
    Error err;                         // ErrInvalidLength; every later Feed returns it too
  };
  Out Feed(std::span<const uint8_t> in);

  // Bytes the decoder can take now: the rest of the fixed header, one varint
  // byte, or the rest of the payload; 0 only after an error.
  size_t Need() const;
  // The next bytes are payload.
  bool InPayload() const { return state_ == State::kPayload; }

 private:
  enum class State { kSkip, kVarint, kPayload, kFailed };

  State state_ = State::kSkip;
  size_t skipped_ = 0;
  uint64_t varint_ = 0;
  size_t varint_bytes_ = 0;
  uint64_t remain_ = 0;  // payload bytes not yet taken
};

// "/<service>/Tun", the service inserted unescaped.
std::string GunPath(std::string_view service_name);

// Dials the transport's raw connections: network and address are given as
// the HTTP/2 client knows them; adapters ignore them and dial their server.
using DialFunc = std::function<Task<Result<net::ConnPtr>>(ContextPtr ctx, std::string network, std::string address)>;

class TransportWrap : public std::enable_shared_from_this<TransportWrap> {
 public:
  TransportWrap(DialFunc dial, std::shared_ptr<const tls::Config> tls, std::string fingerprint,
                std::optional<tls::reality::RealityConfig> reality);
  ~TransportWrap();

  // Addresses of the connection dialled last.
  net::Addr LocalAddr() const;
  net::Addr RemoteAddr() const;
  // HTTP/2 connections open in the pool.
  size_t Connections() const;

  // A connection with room for one more stream, dialled when none has; the
  // stream is counted on it until Release.
  Task<Result<net::http2::ClientConnPtr>> Acquire(ContextPtr ctx);
  void Release(const net::http2::ClientConnPtr& cc);
  // Closes every connection (the streams on them fail).
  void Close();
  // Close, then waits for every connection's tasks to end: what the owner
  // awaits before the process (or whatever the tasks use) goes away.
  Task<void> Shutdown();

 private:
  Task<Result<net::ConnPtr>> DialTLS(ContextPtr ctx);
  // The first connection that can take one more stream; null when none.
  net::http2::ClientConnPtr TakeLocked();

  const DialFunc dial_;
  const std::shared_ptr<const tls::Config> tls_;  // ALPN h2; null: HTTP/2 without TLS
  const std::string fingerprint_;
  const std::optional<tls::reality::RealityConfig> reality_;
  struct Entry {
    net::http2::ClientConnPtr cc;
    size_t streams = 0;
  };
  mutable std::mutex mu_;
  std::vector<Entry> conns_;
  net::Addr local_, remote_;
  AsyncMutex dialMu_;  // one dial at a time: concurrent streams wait and share it
};
using TransportWrapPtr = std::shared_ptr<TransportWrap>;

// The adapter's shared transport. tls null: HTTP/2 without TLS.
TransportWrapPtr NewHTTP2Client(DialFunc dial, std::shared_ptr<const tls::Config> tls, std::string fingerprint,
                                std::optional<tls::reality::RealityConfig> reality);

// A gRPC stream on the transport; the request starts on a task of its own.
net::ConnPtr StreamGunWithTransport(TransportWrapPtr transport, const Config& cfg);
// A gRPC stream on an HTTP/2 connection of its own over conn.
net::ConnPtr StreamGunWithConn(net::ConnPtr conn, std::shared_ptr<const tls::Config> tls, const Config& cfg,
                               std::optional<tls::reality::RealityConfig> reality);

}  // namespace core::transport::gun
