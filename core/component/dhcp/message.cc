/*
 * Builds and reads DHCP messages as plain byte vectors: a fixed part of 236 bytes, four cookie
 * bytes, then options of code, length and value. BuildDiscover writes the transaction ID high byte
 * first and ParseReply reads it back the same way, so a caller can match a reply to its request.
 * Both return an error instead of a partial result.
 */
#include "core/component/dhcp/message.h"

#include <algorithm>

namespace core::dhcp {

namespace {

constexpr size_t kFixed = 236;  // op .. file, before the magic cookie
constexpr uint8_t kCookie[4] = {99, 130, 83, 99};
constexpr size_t kMinMessage = 300;
constexpr uint8_t kOptPad = 0, kOptDNS = 6, kOptType = 53, kOptParams = 55, kOptEnd = 255;

const Error ErrShort = Error::New("dhcp: message too short");

}  // namespace

Result<std::vector<uint8_t>> BuildDiscover(std::span<const uint8_t> hw, uint32_t xid) {
  // The hardware address field at offset 28 has 16 bytes; a longer address would run into the
  // field behind it.
  if (hw.empty() || hw.size() > 16) return Error::New("dhcp: hardware address of unusable length");
  std::vector<uint8_t> m(kFixed, 0);
  m[0] = 1;  // BOOTREQUEST
  m[1] = 1;  // Ethernet
  m[2] = uint8_t(hw.size());
  m[4] = uint8_t(xid >> 24), m[5] = uint8_t(xid >> 16), m[6] = uint8_t(xid >> 8), m[7] = uint8_t(xid);
  m[10] = 0x80;  // broadcast: we have no address to be answered at
  std::copy(hw.begin(), hw.end(), m.begin() + 28);
  m.insert(m.end(), std::begin(kCookie), std::end(kCookie));
  const uint8_t options[] = {kOptType, 1, kTypeDiscover, kOptParams, 4, 1, 3, 15, 6, kOptEnd};
  m.insert(m.end(), std::begin(options), std::end(options));
  // 236 + 4 + 10 gives 250 bytes, so 50 pad bytes follow the end option.
  if (m.size() < kMinMessage) m.resize(kMinMessage, kOptPad);
  return m;
}

Result<Reply> ParseReply(std::span<const uint8_t> wire) {
  if (wire.size() < kFixed + 4) return ErrShort;
  if (wire[0] != 2) return Error::New("dhcp: not a reply");
  if (!std::equal(std::begin(kCookie), std::end(kCookie), wire.begin() + kFixed)) {
    return Error::New("dhcp: no magic cookie");
  }
  Reply r;
  r.xid = uint32_t(wire[4]) << 24 | uint32_t(wire[5]) << 16 | uint32_t(wire[6]) << 8 | wire[7];
  std::vector<uint8_t> dns;
  size_t at = kFixed + 4;
  while (at < wire.size()) {
    const uint8_t code = wire[at++];
    // A pad is a single byte with no length after it.
    if (code == kOptPad) continue;
    if (code == kOptEnd) break;
    if (at >= wire.size()) return ErrShort;
    const size_t len = wire[at++];
    if (at + len > wire.size()) return ErrShort;
    std::span<const uint8_t> value = wire.subspan(at, len);
    at += len;
    if (code == kOptType && len == 1) r.type = value[0];
    // Joined as bytes and cut into addresses after the loop, so an address may be split across two
    // options.
    if (code == kOptDNS) dns.insert(dns.end(), value.begin(), value.end());
  }
  if (dns.size() % 4 != 0) return Error::New("dhcp: name server option of a length not a multiple of 4");
  for (size_t i = 0; i < dns.size(); i += 4) r.dns.push_back(IPAddr::V4(dns[i], dns[i + 1], dns[i + 2], dns[i + 3]));
  return r;
}

}  // namespace core::dhcp
