// The WebSocket stream transport (ws, wss) with early data: the opening
// handshake over a stream the caller has already connected, then RFC 6455
// framing of our own (client frames masked in place, headers built in the
// front room of the buffer being written).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/context.h"
#include "core/common/convert/util.h"
#include "core/common/net/conn.h"
#include "core/component/http/exchange.h"
#include "core/component/tls/config.h"

namespace core::transport::vmess {

struct WebsocketConfig {
  std::string Host;  // server host
  std::string Port;  // server port (text)
  std::string Path;  // path and query of the URL
  convert::Header Headers;
  bool TLS = false;  // wss
  std::shared_ptr<const tls::Config> TLSConfig;
  int64_t MaxEarlyData = 0;         // bytes of the first write sent inside the handshake
  std::string EarlyDataHeaderName;  // empty: the early data goes after the path
  std::string ClientFingerprint;
};

// Room a WriteBuffer caller leaves in front of the data: the largest client
// frame header.
inline constexpr size_t kWebsocketFrontHeadroom = 14;

// --- frame codec (no I/O) ---

// Header size of a masked client frame carrying n payload bytes: 6, 8 or 14.
size_t WebsocketHeaderLen(uint64_t n);
// Writes the header of a final, masked frame with opcode `opcode` and n
// payload bytes into out (WebsocketHeaderLen(n) bytes); the masking key's
// bytes are key's, least significant first (the order MaskWebSocket uses).
void PutWebsocketHeader(std::span<uint8_t> out, uint8_t opcode, uint64_t n, uint32_t key);

struct WebsocketFrameHeader {
  bool fin = false;
  uint8_t opcode = 0;
  bool masked = false;
  uint64_t length = 0;
  uint32_t key = 0;
  size_t header_len = 0;
};
// Parses a frame header from the start of b. need > b.size(): more bytes are
// needed (need is the total so far known); otherwise header holds the frame
// and need == header.header_len. err: a header the client refuses.
struct WebsocketHeaderParse {
  size_t need = 0;
  WebsocketFrameHeader header;
  Error err;
};
WebsocketHeaderParse ParseWebsocketFrameHeader(std::span<const uint8_t> b);

// --- handshake pieces (no I/O) ---

// Moves "ed=N" from the query of cfg.Path into MaxEarlyData with the
// Sec-WebSocket-Protocol header (the rest of the query re-encoded in key
// order). A missing, empty or non-numeric ed leaves cfg alone.
void ApplyEarlyDataPath(WebsocketConfig& cfg);
// base64url without padding.
std::string EncodeEarlyData(std::span<const uint8_t> b);
// The opening request: URL from Host, Port and Path, the configured headers
// (first value each), the early data text in its header or after the path,
// and the upgrade fields with `key` as Sec-WebSocket-Key.
Result<http::Request> BuildWebsocketRequest(const WebsocketConfig& cfg, std::string_view early_data,
                                            std::string_view key);
// Sec-WebSocket-Accept for a key.
std::string WebsocketAccept(std::string_view key);

// The WebSocket connection over a stream whose opening handshake is done;
// `rest` holds bytes read past the handshake response (they are read first).
net::ConnPtr NewWebsocketConn(net::ConnPtr up, std::vector<uint8_t> rest);

// The WebSocket connection over conn. With early data configured (MaxEarlyData
// > 0 after the path's ed) nothing is sent now: the first write dials and
// carries up to MaxEarlyData of its bytes in the handshake. Otherwise the
// handshake runs now, within ctx and at most 8 seconds. On error the caller
// closes conn.
Task<Result<net::ConnPtr>> StreamWebsocketConn(ContextPtr ctx, net::ConnPtr conn, WebsocketConfig cfg);

}  // namespace core::transport::vmess
