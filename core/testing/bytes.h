// Test text as the byte spans connections and parsers take.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/common/utils/strings.h"

namespace core::test {

// A view of the text's bytes; the text must outlive it.
inline std::span<const uint8_t> Bytes(std::string_view s) { return utils::ImmutableBytesFromString(s); }

}  // namespace core::test
