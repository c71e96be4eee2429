/*
 * Parses, classifies, steps, masks, formats, orders and hashes IP addresses, and builds prefixes
 * and address-port pairs on top of them. An address is a family (0 unset, 4 or 6), a 16-byte array
 * and a zone that only IPv6 carries; IPv4 sits in the first four bytes. Text goes through ParseV4
 * or ParseV6, which fill raw bytes and return a reason, and the public Parse functions turn that
 * reason into an Error. Operations without a valid result return the unset address instead of
 * failing. Ordering and hashing read the full array, so the bytes IPv4 leaves unused must be the
 * same in each address.
 */
#include "core/common/netip.h"

#include <charconv>
#include <cstring>

namespace core {
namespace {

Error ParseError(std::string_view text, std::string_view why) {
  std::string msg = "ParseAddr(\"";
  msg.append(text);
  msg += "\"): ";
  msg.append(why);
  return Error::New(std::move(msg));
}

// Parses a dotted IPv4 address into out; returns an empty text on success,
// else the reason.
std::string_view ParseV4(std::string_view s, uint8_t* out) {
  int field = 0;
  size_t i = 0;
  while (true) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return "IPv4 field must have at least one digit";
    size_t start = i;
    int value = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      // Checked after each digit, so a long run of digits cannot overflow value: "256" stops at
      // its third digit.
      if (value > 255) return "IPv4 field has value >255";
      ++i;
    }
    // A lone "0" passes, but "010" is refused, since some parsers read it as octal 8 and others as
    // 10.
    if (i - start > 1 && s[start] == '0') return "IPv4 field has octet with leading zero";
    out[field++] = static_cast<uint8_t>(value);
    if (field == 4) break;
    if (i >= s.size() || s[i] != '.') return "IPv4 address too short";
    ++i;
  }
  if (i != s.size()) return "unexpected character";
  return {};
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes groups from the left and notes in ellipsis the byte index where "::" stood; the groups
// after it are moved to the end once their number is known. Returns an empty text on success, like
// ParseV4.
std::string_view ParseV6(std::string_view s, uint8_t* out) {
  std::memset(out, 0, 16);
  int ellipsis = -1;
  int pos = 0;  // byte index
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
    // A bare "::" is done here, because out was zeroed above.
    if (i == s.size()) return {};
  }
  while (i < s.size()) {
    size_t start = i;
    int value = 0;
    int digits = 0;
    while (i < s.size() && HexValue(s[i]) >= 0) {
      value = (value << 4) | HexValue(s[i]);
      ++i;
      if (++digits > 4) return "IPv6 field has value >=2^16";
    }
    if (digits == 0) return "each colon-separated field must have at least one digit";
    // The digits just read as hex were really the first decimal field, so the value is dropped and
    // ParseV4 starts over from start. It must use up the rest of the text, so nothing can follow
    // the dotted part.
    if (i < s.size() && s[i] == '.') {
      // Trailing embedded IPv4.
      if (ellipsis < 0 && pos != 12) return "embedded IPv4 address must replace the final 2 fields of the address";
      if (pos + 4 > 16) return "too many hex fields";
      auto why = ParseV4(s.substr(start), out + pos);
      if (!why.empty()) return why;
      pos += 4;
      i = s.size();
      break;
    }
    if (pos + 2 > 16) return "too many hex fields";
    out[pos] = static_cast<uint8_t>(value >> 8);
    out[pos + 1] = static_cast<uint8_t>(value);
    pos += 2;
    if (i == s.size()) break;
    if (s[i] != ':') return "unexpected character";
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return "multiple :: in address";
      ellipsis = pos;
      ++i;
      // A trailing "::" as in "1::" is complete, while a single trailing colon is refused below.
      if (i == s.size()) break;
    } else if (i == s.size()) {
      return "colon must be followed by more characters";
    }
  }
  if (pos < 16) {
    if (ellipsis < 0) return "address string too short";
    int n = 16 - pos;
    // For "1:2::3", pos is 6, ellipsis 4 and n 10: the two bytes of group 3 move from 4 to 14,
    // then bytes 4 to 13 are cleared. The ranges can overlap, hence memmove.
    std::memmove(out + ellipsis + n, out + ellipsis, pos - ellipsis);
    std::memset(out + ellipsis, 0, n);
  } else if (ellipsis >= 0) {
    return "the :: must expand to at least one field of zeros";
  }
  return {};
}

void AppendHex16(std::string& out, unsigned v) {
  char buf[8];
  // Eight characters hold a 32-bit value in hex, so ec needs no check. No leading zeros are
  // written.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, p);
}

}  // namespace

IPAddr IPAddr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }

IPAddr IPAddr::From4(const std::array<uint8_t, 4>& b) {
  IPAddr ip;
  ip.family_ = 4;
  std::memcpy(ip.bytes_.data(), b.data(), 4);
  return ip;
}

IPAddr IPAddr::From16(const std::array<uint8_t, 16>& b, std::string zone) {
  IPAddr ip;
  ip.family_ = 6;
  ip.bytes_ = b;
  ip.zone_ = std::move(zone);
  return ip;
}

IPAddr IPAddr::FromBytes(const uint8_t* data, size_t len) {
  if (len == 4) return From4({data[0], data[1], data[2], data[3]});
  if (len == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), data, 16);
    return From16(b);
  }
  // A length other than 4 or 16 gives the unset address, and data is not read.
  return IPAddr();
}

Result<IPAddr> IPAddr::Parse(std::string_view text) {
  if (text.empty()) return ParseError(text, "unable to parse IP");
  if (text.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> b{};
    auto why = ParseV4(text, b.data());
    if (!why.empty()) return ParseError(text, why);
    return From4(b);
  }
  std::string_view addr = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return ParseError(text, "zone must be a non-empty string");
  }
  std::array<uint8_t, 16> b{};
  auto why = ParseV6(addr, b.data());
  if (!why.empty()) return ParseError(text, why);
  return From16(b, std::move(zone));
}

IPAddr IPAddr::ParseOrUnset(std::string_view text) {
  auto r = Parse(text);
  return r.ok() ? *r : IPAddr();
}

bool IPAddr::Is4In6() const {
  if (family_ != 6) return false;
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

// Turns a mapped address into plain IPv4 and drops its zone; other addresses come back as they
// are.
IPAddr IPAddr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

IPAddr IPAddr::WithZone(std::string zone) const {
  IPAddr ip = *this;
  if (family_ == 6) ip.zone_ = std::move(zone);
  return ip;
}

std::array<uint8_t, 4> IPAddr::As4() const {
  if (family_ == 4) return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
  // Takes the last four bytes without testing for the mapped prefix, so for other IPv6 addresses
  // the result is just their tail.
  return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]};
}

std::array<uint8_t, 16> IPAddr::As16() const {
  // IPv6 and unset bytes are returned as stored; IPv4 takes the mapped form ::ffff:a.b.c.d.
  if (family_ != 4) return bytes_;
  std::array<uint8_t, 16> b{};
  b[10] = b[11] = 0xff;
  std::memcpy(b.data() + 12, bytes_.data(), 4);
  return b;
}

uint32_t IPAddr::V4Uint() const {
  auto b = As4();
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

bool IPAddr::IsLoopback() const {
  if (family_ == 4) return bytes_[0] == 127;
  if (family_ == 6) {
    static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return bytes_ == kLoop;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (family_ == 4) return V4Uint() == 0;
  if (family_ == 6) return bytes_ == std::array<uint8_t, 16>{};
  return false;
}

bool IPAddr::IsPrivate() const {
  if (family_ == 4) {
    return bytes_[0] == 10 || (bytes_[0] == 172 && (bytes_[1] & 0xf0) == 16) ||
           (bytes_[0] == 192 && bytes_[1] == 168);
  }
  // Ignoring the lowest bit accepts both fc and fd as first byte, that is fc00::/7.
  return family_ == 6 && (bytes_[0] & 0xfe) == 0xfc;
}

bool IPAddr::IsLinkLocalUnicast() const {
  if (family_ == 4) return bytes_[0] == 169 && bytes_[1] == 254;
  // Only the top two bits of the second byte count, so fe80 to febf match (fe80::/10).
  return family_ == 6 && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IPAddr::IsMulticast() const {
  if (family_ == 4) return (bytes_[0] & 0xf0) == 0xe0;
  return family_ == 6 && bytes_[0] == 0xff;
}

bool IPAddr::IsGlobalUnicast() const {
  if (!IsValid() || IsUnspecified() || IsLoopback() || IsMulticast() || IsLinkLocalUnicast()) return false;
  if (family_ == 4 && V4Uint() == 0xffffffff) return false;
  return true;
}

IPAddr IPAddr::Masked(int bits) const {
  if (!IsValid() || bits < 0 || bits > BitLen()) return IPAddr();
  IPAddr ip = *this;
  ip.zone_.clear();
  const int nbytes = BitLen() / 8;
  for (int i = 0; i < nbytes; ++i) {
    int keep = bits - i * 8;
    if (keep >= 8) continue;
    ip.bytes_[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
  }
  return ip;
}

IPAddr IPAddr::Next() const {
  if (!IsValid()) return IPAddr();
  IPAddr ip = *this;
  for (int i = BitLen() / 8 - 1; i >= 0; --i) {
    if (++ip.bytes_[i] != 0) return ip;
  }
  return IPAddr();
}

IPAddr IPAddr::Prev() const {
  if (!IsValid()) return IPAddr();
  IPAddr ip = *this;
  for (int i = BitLen() / 8 - 1; i >= 0; --i) {
    if (ip.bytes_[i]-- != 0) return ip;
  }
  return IPAddr();
}

std::string IPAddr::String() const {
  if (family_ == 0) return "invalid IP";
  std::string out;
  if (family_ == 4) {
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      out += std::to_string(bytes_[i]);
    }
    return out;
  }
  if (Is4In6()) {
    // Unmap loses the zone, but the code at the end appends it from this object.
    out = "::ffff:" + Unmap().String();
  } else {
    uint16_t groups[8];
    for (int i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>((bytes_[2 * i] << 8) | bytes_[2 * i + 1]);
    // The longest run of two or more zero groups is shortened to "::" (the first on a tie).
    int best_start = -1, best_len = 1;
    for (int i = 0; i < 8;) {
      if (groups[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && groups[j] == 0) ++j;
      // Since best_len starts at 1, a single zero group stays "0". In 2001:db8:0:0:1:0:0:1 both
      // runs have length 2 and the first is kept, giving 2001:db8::1:0:0:1.
      if (j - i > best_len) {
        best_start = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best_start) {
        out += "::";
        // One less than the run, as the loop's own ++i steps over the last group.
        i += best_len - 1;
        continue;
      }
      // After "::" the text already ends in a colon, so no separator is added.
      if (!out.empty() && out.back() != ':') out += ':';
      AppendHex16(out, groups[i]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::strong_ordering operator<=>(const IPAddr& a, const IPAddr& b) {
  if (auto c = a.family_ <=> b.family_; c != 0) return c;
  if (auto c = std::memcmp(a.bytes_.data(), b.bytes_.data(), 16); c != 0) {
    return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return a.zone_.compare(b.zone_) <=> 0;
}

// An invalid pair resets both fields, so no half-valid prefix exists. Host bits are kept until
// Masked is called.
IPPrefix::IPPrefix(IPAddr addr, int bits) : addr_(std::move(addr)), bits_(bits) {
  if (!addr_.IsValid() || bits < 0 || bits > addr_.BitLen()) {
    addr_ = IPAddr();
    bits_ = -1;
  }
}

Result<IPPrefix> IPPrefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  auto fail = [&](std::string_view why) {
    return Error::New("netip.ParsePrefix(\"" + std::string(text) + "\"): " + std::string(why));
  };
  if (slash == std::string_view::npos) return fail("no '/'");
  auto addr = IPAddr::Parse(text.substr(0, slash));
  if (!addr.ok()) return fail(addr.error().Message());
  if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits_text = text.substr(slash + 1);
  int bits = -1;
  auto [p, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
  // The whole text must be consumed, so "24x" fails, and "08" fails for its leading zero. "-1"
  // does parse and is caught by the range test below.
  if (bits_text.empty() || ec != std::errc() || p != bits_text.data() + bits_text.size() ||
      (bits_text.size() > 1 && bits_text[0] == '0')) {
    return fail("bad bits after slash: \"" + std::string(bits_text) + "\"");
  }
  if (bits < 0 || bits > addr->BitLen()) return fail("prefix length out of range");
  return IPPrefix(*addr, bits);
}

IPPrefix IPPrefix::Masked() const {
  if (!IsValid()) return IPPrefix();
  return IPPrefix(addr_.Masked(bits_), bits_);
}

bool IPPrefix::Contains(const IPAddr& ip) const {
  if (!IsValid() || !ip.IsValid() || ip.Is4() != addr_.Is4()) return false;
  return ip.Masked(bits_).Bytes() == addr_.Masked(bits_).Bytes();
}

bool IPPrefix::Overlaps(const IPPrefix& other) const {
  if (!IsValid() || !other.IsValid() || addr_.Is4() != other.addr_.Is4()) return false;
  int bits = std::min(bits_, other.bits_);
  return addr_.Masked(bits).Bytes() == other.addr_.Masked(bits).Bytes();
}

std::string IPPrefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<AddrPort> AddrPort::Parse(std::string_view text) {
  // The last colon splits off the port. A bare "::1:80" leaves the host "::1", which is refused
  // below because its port cannot be told from a group.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return Error::New("not an ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return Error::New("missing ]");
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return Error::New("unexpected [ in IPv4 address");
  } else if (host.find(':') != std::string_view::npos) {
    return Error::New("IPv6 address without brackets");
  }
  // Being unsigned, it refuses a minus sign; a number too large for the type is reported through
  // ec, while "080" is accepted as 80.
  unsigned port = 0;
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || p != port_text.data() + port_text.size() || port > 65535) {
    return Error::New("invalid port \"" + std::string(port_text) + "\" parsing \"" + std::string(text) + "\"");
  }
  auto ip = IPAddr::Parse(host);
  if (!ip.ok()) return ip.error();
  return AddrPort(*ip, static_cast<uint16_t>(port));
}

std::string AddrPort::String() const {
  if (!addr_.IsValid()) return "invalid AddrPort";
  if (addr_.Is4()) return addr_.String() + ":" + std::to_string(port_);
  // The brackets keep the address's colons apart from the port's, as Parse requires.
  return "[" + addr_.String() + "]:" + std::to_string(port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
  if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
  return a.port_ <=> b.port_;
}

}  // namespace core

size_t std::hash<core::IPAddr>::operator()(const core::IPAddr& a) const noexcept {
  const auto& b = a.Bytes();
  uint64_t h1, h2;
  std::memcpy(&h1, b.data(), 8);
  std::memcpy(&h2, b.data() + 8, 8);
  // Mixes in the bit length to tell apart IPv4 and IPv6 addresses with equal bytes. The words are
  // loaded in machine order, so the hash is not fit for storing or sending.
  size_t h = std::hash<uint64_t>()(h1 * 0x9e3779b97f4a7c15ULL ^ h2) ^ static_cast<size_t>(a.BitLen());
  if (!a.Zone().empty()) h ^= std::hash<std::string>()(a.Zone());
  return h;
}

size_t std::hash<core::AddrPort>::operator()(const core::AddrPort& a) const noexcept {
  // Consistent with the ordering above, which also looks at address and port only.
  return std::hash<core::IPAddr>()(a.Addr()) * 31 + a.Port();
}
