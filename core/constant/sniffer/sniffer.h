// A protocol sniffer: finds the host name a client asks for in the first
// bytes of its stream. Implemented by the connection sniffer's protocol
// kinds; immutable after construction, so any thread may call it.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/common/error.h"
#include "core/constant/enums.h"

namespace core::constant::sniffer {

class Sniffer {
 public:
  virtual ~Sniffer() = default;
  // The protocol's name.
  virtual std::string Protocol() const = 0;
  // The host name found in the client's first bytes, or why none was found.
  virtual Result<std::string> SniffTCP(std::span<const uint8_t> bytes) const = 0;
  virtual NetWork SupportNetwork() const = 0;
  virtual bool SupportPort(uint16_t port) const = 0;
};

}  // namespace core::constant::sniffer
