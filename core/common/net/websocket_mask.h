// WebSocket client masking (RFC 6455) of a frame payload, in place.
#pragma once

#include <cstdint>
#include <span>

namespace core::net {

// Payload byte i is XORed with byte (i mod 4) of key, byte 0 being the key's
// least significant byte (the order in which the frame writer stores the key
// in the masking-key field). Eight bytes per step where it can.
void MaskWebSocket(uint32_t key, std::span<uint8_t> payload);

}  // namespace core::net
