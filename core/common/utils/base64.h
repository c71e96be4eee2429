// Base64 (RFC 4648) in its standard and URL-safe alphabets, with or without
// padding: the one codec for keys, DoH queries, credentials and early data.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::utils {

struct Base64Encoding {
  bool url = false;     // "-" and "_" instead of "+" and "/"
  bool padded = true;   // "=" completes the last quantum
};
inline constexpr Base64Encoding kStdEncoding{false, true};
inline constexpr Base64Encoding kRawStdEncoding{false, false};
inline constexpr Base64Encoding kURLEncoding{true, true};
inline constexpr Base64Encoding kRawURLEncoding{true, false};

std::string EncodeBase64(std::span<const uint8_t> in, Base64Encoding enc = kStdEncoding);
std::string EncodeBase64(std::string_view in, Base64Encoding enc = kStdEncoding);
// Appends the encoding of in to out (no allocation when out has the room).
void AppendBase64(std::string& out, std::span<const uint8_t> in, Base64Encoding enc = kStdEncoding);

// Strict decoding: nullopt for a character outside the alphabet, padding that
// is missing, misplaced or not expected, an impossible length, or stray bits
// in the last character (so every input has one encoding).
std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view in, Base64Encoding enc = kStdEncoding);

// Decoding of text that was wrapped or cut by hand (subscriptions, links):
// carriage returns and line feeds anywhere are skipped. On malformed input
// `ok` is false and `bytes` holds what the groups of four characters before
// the fault gave (a group after which only padding is wrong counts). The
// rules are otherwise those of DecodeBase64, stray bits included.
struct Base64Prefix {
  std::vector<uint8_t> bytes;
  bool ok = false;
};
Base64Prefix DecodeBase64Prefix(std::string_view in, Base64Encoding enc = kStdEncoding);

}  // namespace core::utils
