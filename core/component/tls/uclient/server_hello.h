// The ServerHello message as both protocol versions read it: the fixed
// fields and the extension list, with no judgement about what was offered.
// The engine decides from these fields whether the server chose TLS 1.3,
// a HelloRetryRequest or TLS 1.2.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/common/error.h"

namespace core::tls::uclient {

// One extension of a received message; Data views the parsed input.
struct ExtensionView {
  uint16_t Type = 0;
  std::span<const uint8_t> Data;  // the body without type and length
};

// Every span views the bytes given to ParseServerHello, which must outlive
// the value.
struct ServerHelloMsg {
  uint16_t Vers = 0;  // legacy_version
  std::span<const uint8_t> Random;     // 32 bytes
  std::span<const uint8_t> SessionId;  // as echoed, any length up to 255
  uint16_t CipherSuite = 0;
  uint8_t CompressionMethod = 0;
  std::vector<ExtensionView> Extensions;  // wire order, no type twice
};

// Parses the body of a ServerHello (after the 4-byte handshake header).
// An absent extension block is an empty list (a TLS 1.2 or older server).
// On failure alert is decode_error for bad framing or trailing bytes and
// illegal_parameter for an extension type that appears twice.
Result<ServerHelloMsg> ParseServerHello(std::span<const uint8_t> body, uint8_t& alert);

}  // namespace core::tls::uclient
