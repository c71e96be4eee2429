// host:port splitting and joining with the usual bracket rules for IPv6.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/common/error.h"

namespace core {

// Splits "host:port", "[v6]:port" or "[v6%zone]:port". Errors read
// "address X: missing port in address", "... too many colons in address",
// "... missing ']' in address", "... unexpected '[' in address",
// "... unexpected ']' in address". The port is not checked.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);

// Joins host and port, putting a host that holds a colon in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);
std::string JoinHostPort(std::string_view host, uint16_t port);

// Parses a decimal port 0..65535.
Result<uint16_t> ParsePort(std::string_view text);

}  // namespace core
