// The process-wide seeded string hash. Values are stable within one run and
// differ between runs (the seed is drawn at start-up and is never 0); never
// store them beyond the process.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace core::utils {

// The seeded 64-bit hash of text.
uint64_t MapHash(std::string_view text);

// MapHash of text as 8 bytes, least significant byte first.
std::array<uint8_t, 8> GlobalID(std::string_view text);

}  // namespace core::utils
