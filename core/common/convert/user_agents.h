// The fixed User-Agent table that SetUserAgent draws from.
#pragma once

#include <array>
#include <string_view>

namespace core::convert {

extern const std::array<std::string_view, 250> kUserAgents;

}  // namespace core::convert
