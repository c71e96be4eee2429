/*
 * Encodes bytes as base64 text and decodes it in two ways. Encoding goes through AppendBase64,
 * which turns three bytes into four characters and treats the tail apart. DecodeBase64 gives
 * everything or nothing, while DecodeBase64Prefix skips line breaks and keeps what it decoded
 * before a fault. Both decoders look characters up in tables derived at compile time from the
 * encoder's alphabets, so the two directions cannot drift apart.
 */
#include "core/common/utils/base64.h"

#include <array>

namespace core::utils {
namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::array<int8_t, 256> DecodeTable(std::string_view alphabet) {
  std::array<int8_t, 256> t{};
  // Zero is the value of 'A', so characters outside the alphabet need a negative mark. '=' and
  // line breaks get it too.
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto kStdTable = DecodeTable(kStdAlphabet);
constexpr auto kURLTable = DecodeTable(kURLAlphabet);

}  // namespace

std::string EncodeBase64(std::span<const uint8_t> in, Base64Encoding enc) {
  std::string out;
  AppendBase64(out, in, enc);
  return out;
}

void AppendBase64(std::string& out, std::span<const uint8_t> in, Base64Encoding enc) {
  const std::string_view abc = enc.url ? kURLAlphabet : kStdAlphabet;
  // Rounds up to whole groups of four: 4 input bytes reserve (4 + 2) / 3 * 4 = 8 characters.
  // Unpadded output may use fewer.
  out.reserve(out.size() + (in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const uint32_t v = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(abc[(v >> shift) & 63]);
  }
  const size_t rest = in.size() - i;
  if (rest > 0) {
    // The missing low bytes stay zero, so the unused bits are zero as the decoders demand. "f"
    // (0x66) gives the values 25 and 32, "Zg", then 3 - 1 = 2 padding characters.
    uint32_t v = uint32_t{in[i]} << 16;
    if (rest == 2) v |= uint32_t{in[i + 1]} << 8;
    out.push_back(abc[(v >> 18) & 63]);
    out.push_back(abc[(v >> 12) & 63]);
    if (rest == 2) out.push_back(abc[(v >> 6) & 63]);
    if (enc.padded) out.append(3 - rest, '=');
  }
}

std::string EncodeBase64(std::string_view in, Base64Encoding enc) {
  return EncodeBase64(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size()), enc);
}

std::optional<std::vector<uint8_t>> DecodeBase64(std::string_view in, Base64Encoding enc) {
  const auto& table = enc.url ? kURLTable : kStdTable;
  size_t len = in.size();
  if (enc.padded) {
    if (len % 4 != 0) return std::nullopt;
    // At most two "=", only at the end.
    for (int k = 0; k < 2 && len > 0 && in[len - 1] == '='; ++k) --len;
    if (len % 4 == 1) return std::nullopt;
    if (in.size() - len != (4 - len % 4) % 4) return std::nullopt;
  } else if (len % 4 == 1) {
    return std::nullopt;
  }
  std::vector<uint8_t> out;
  out.reserve(len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < len; ++i) {
    const int v = table[static_cast<unsigned char>(in[i])];
    // A surplus '=' ends here as well: "Z===" is cut to "Z=", whose '=' has no value in the table.
    if (v < 0) return std::nullopt;
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  // In "Zh==" the 'h' is 33, binary 100001; its last four bits belong to no byte and are not zero,
  // so the text is refused.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

Base64Prefix DecodeBase64Prefix(std::string_view in, Base64Encoding enc) {
  const auto& table = enc.url ? kURLTable : kStdTable;
  Base64Prefix r;
  r.bytes.reserve(in.size() / 4 * 3 + 2);
  const auto line_break = [](char c) { return c == '\r' || c == '\n'; };
  // Writes the group of n (2..4) characters; false when its unused bits are
  // not zero.
  const auto flush = [&r](const int (&v)[4], int n) {
    // Missing characters count as zero rather than being read from v, which may still hold values
    // of the previous group.
    const uint32_t acc = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(n > 2 ? v[2] : 0) << 6 |
                         uint32_t(n > 3 ? v[3] : 0);
    if (n == 2 && (acc & 0xffff) != 0) return false;
    if (n == 3 && (acc & 0xff) != 0) return false;
    r.bytes.push_back(static_cast<uint8_t>(acc >> 16));
    if (n > 2) r.bytes.push_back(static_cast<uint8_t>(acc >> 8));
    if (n > 3) r.bytes.push_back(static_cast<uint8_t>(acc));
    return true;
  };
  int v[4] = {0, 0, 0, 0};
  int n = 0;
  size_t i = 0;
  for (; i < in.size(); ++i) {
    const char c = in[i];
    if (line_break(c)) continue;
    const int d = table[static_cast<unsigned char>(c)];
    if (d >= 0) {
      v[n++] = d;
      if (n == 4) {
        if (!flush(v, 4)) return r;
        n = 0;
      }
      continue;
    }
    if (c != '=' || !enc.padded || n < 2) return r;
    // Padding: "==" after two characters, "=" after three, then only line
    // breaks.
    size_t want = 4 - static_cast<size_t>(n) - 1;
    ++i;
    for (; want > 0 && i < in.size(); ++i) {
      if (line_break(in[i])) continue;
      if (in[i] != '=') return r;
      --want;
    }
    if (want > 0) return r;
    // The bytes are stored before the rest is checked, so "Zm9vYg==Zg" still yields "foob" with ok
    // false, while incomplete padding returned earlier without this group.
    if (!flush(v, n)) return r;
    for (; i < in.size(); ++i) {
      if (!line_break(in[i])) return r;
    }
    r.ok = true;
    return r;
  }
  // Input that ends between groups is complete in either padding mode; a partial group is accepted
  // only without padding and with at least two characters.
  if (n == 0) {
    r.ok = true;
  } else if (!enc.padded && n > 1) {
    r.ok = flush(v, n);
  }
  return r;
}

}  // namespace core::utils
