/*
 * Converts a ClientHello between wire bytes and an editable message. ParseClientHello fills the
 * fields and keeps the extensions in wire order as raw bodies; the Find, Set and Remove methods
 * work on that list. Edits do not touch Raw, so Marshal must run after the last one and before Raw
 * is used. The remaining functions build or read the bodies of single extensions.
 */
#include "core/component/tls/uclient/client_hello.h"

#include <algorithm>
#include <set>

#include "core/common/netip.h"
#include "core/component/tls/uclient/wire.h"

namespace core::tls::uclient {

Extension* ClientHelloMsg::Find(uint16_t type) {
  for (auto& e : Extensions)
    if (e.Type == type) return &e;
  return nullptr;
}

const Extension* ClientHelloMsg::Find(uint16_t type) const {
  for (auto& e : Extensions)
    if (e.Type == type) return &e;
  return nullptr;
}

void ClientHelloMsg::SetExtension(uint16_t type, std::vector<uint8_t> data) {
  // An existing extension keeps its position and only its data changes, so the order of the hello
  // is preserved.
  if (Extension* e = Find(type)) {
    e->Data = std::move(data);
    return;
  }
  // New extensions go before the trailing GREASE extension and padding, which
  // keep their places at the end.
  auto at = Extensions.end();
  // Walks back from the end. With [GREASE, server_name, GREASE, padding] it passes padding and the
  // second GREASE, and the new one lands after server_name. A GREASE at the very front is never
  // passed, so it stays first.
  while (at != Extensions.begin()) {
    auto prev = std::prev(at);
    if (prev->Type != kExtPadding && !(IsGrease(prev->Type) && prev != Extensions.begin())) break;
    at = prev;
  }
  Extensions.insert(at, Extension{type, std::move(data)});
}

void ClientHelloMsg::RemoveExtension(uint16_t type) {
  std::erase_if(Extensions, [&](const Extension& e) { return e.Type == type; });
}

namespace {

void WriteBody(std::vector<uint8_t>& out, const ClientHelloMsg& m, size_t padding_len, bool with_padding) {
  ByteWriter w(out);
  // Handshake type 1 is client_hello, the same value ParseClientHello insists on.
  w.U8(1);
  size_t body = w.Begin(3);
  w.U16(m.Vers);
  w.Bytes(m.Random);
  size_t sid = w.Begin(1);
  w.Bytes(m.SessionId);
  w.End(sid);
  size_t cs = w.Begin(2);
  for (uint16_t s : m.CipherSuites) w.U16(s);
  w.End(cs);
  size_t cm = w.Begin(1);
  w.Bytes(m.CompressionMethods);
  w.End(cm);
  size_t exts = w.Begin(2);
  for (const auto& e : m.Extensions) {
    // The stored data of a padding extension is ignored. Its length comes from the caller, because
    // it depends on the size of everything else.
    if (e.Type == kExtPadding) {
      if (!with_padding) continue;
      w.U16(kExtPadding);
      w.U16(static_cast<uint16_t>(padding_len));
      for (size_t i = 0; i < padding_len; i++) w.U8(0);
      continue;
    }
    w.U16(e.Type);
    size_t eb = w.Begin(2);
    w.Bytes(e.Data);
    w.End(eb);
  }
  w.End(exts);
  w.End(body);
}

}  // namespace

void ClientHelloMsg::Marshal() {
  Raw.clear();
  bool has_padding = Find(kExtPadding) != nullptr;
  // A first pass without padding, just to measure. It is also the final result when no padding is
  // needed.
  WriteBody(Raw, *this, 0, false);
  if (!has_padding) return;
  // BoringSSL rule: pad a message of 256..511 bytes up to 512 so that it
  // never lands in the range some middleboxes choke on.
  size_t len = Raw.size();
  if (len < 256 || len > 511) return;  // padding not sent at all
  size_t d = 512 - len;
  // The extension's own header takes 4 bytes. At len = 400, d is 112 and body 108, so 400 + 4 +
  // 108 = 512. At len = 510 there is no room for that, so body is 1 and the message ends at 515
  // bytes.
  size_t body = d >= 5 ? d - 4 : 1;
  // Keeps the list in step with the bytes about to be written.
  if (Extension* p = Find(kExtPadding)) p->Data.assign(body, 0);
  Raw.clear();
  WriteBody(Raw, *this, body, true);
}

Result<ClientHelloMsg> ParseClientHello(std::span<const uint8_t> raw) {
  static const Error kBad = Error::New("tls: malformed ClientHello");
  ByteReader r(raw);
  uint8_t type = 0;
  ByteReader body;
  // The 3-byte length must cover exactly the rest of raw, so a partial message or two joined ones
  // are refused.
  if (!r.U8(type) || type != 1 || !r.Prefixed(3, body) || !r.Empty()) return kBad;
  ClientHelloMsg m;
  m.Raw.assign(raw.begin(), raw.end());
  std::span<const uint8_t> random;
  ByteReader sid, cs, cm, exts;
  if (!body.U16(m.Vers) || !body.Bytes(32, random) || !body.Prefixed(1, sid) || !body.Prefixed(2, cs) ||
      !body.Prefixed(1, cm))
    return kBad;
  std::copy(random.begin(), random.end(), m.Random.begin());
  // Session ids end at 32 bytes. The even length means that the reads in the loop below cannot
  // fail, so their results are ignored.
  if (sid.Remaining() > 32 || cs.Remaining() % 2 != 0) return kBad;
  m.SessionId.assign(sid.Rest().begin(), sid.Rest().end());
  while (!cs.Empty()) {
    uint16_t s = 0;
    cs.U16(s);
    m.CipherSuites.push_back(s);
  }
  m.CompressionMethods.assign(cm.Rest().begin(), cm.Rest().end());
  m.Extensions.clear();
  // A hello may end here, since the extension block is optional before TLS 1.3.
  if (body.Empty()) return m;
  if (!body.Prefixed(2, exts) || !body.Empty()) return kBad;
  std::set<uint16_t> seen;
  while (!exts.Empty()) {
    uint16_t t = 0;
    ByteReader eb;
    if (!exts.U16(t) || !exts.Prefixed(2, eb)) return kBad;
    // insert reports false for a type already seen, and a repeated extension makes the hello
    // invalid.
    if (!seen.insert(t).second) return kBad;
    m.Extensions.push_back(Extension{t, std::vector<uint8_t>(eb.Rest().begin(), eb.Rest().end())});
  }
  return m;
}

std::vector<uint8_t> ServerNameBody(const std::string& host) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  // Two nested lengths: "a.com" gives 00 08 00 00 05 and then the five letters, where 8 counts the
  // type byte, the inner length and the name.
  size_t list = w.Begin(2);
  w.U8(0);  // host_name
  size_t name = w.Begin(2);
  w.Bytes(std::span(reinterpret_cast<const uint8_t*>(host.data()), host.size()));
  w.End(name);
  w.End(list);
  return out;
}

std::vector<uint8_t> ALPNBody(const std::vector<std::string>& protos) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  size_t list = w.Begin(2);
  for (const auto& p : protos) {
    // Each name has a one-byte length of its own: {"h2"} gives 00 03 02 68 32.
    size_t one = w.Begin(1);
    w.Bytes(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
    w.End(one);
  }
  w.End(list);
  return out;
}

std::vector<uint8_t> U16ListBody(const std::vector<uint16_t>& values, int length_width) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  // The width varies by extension. {0x0304} with width 1 gives 02 03 04, with width 2 it gives 00
  // 02 03 04; the length counts bytes, not values.
  size_t list = w.Begin(length_width);
  for (uint16_t v : values) w.U16(v);
  w.End(list);
  return out;
}

std::vector<uint8_t> U8ListBody(const std::vector<uint8_t>& values) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  size_t list = w.Begin(1);
  w.Bytes(values);
  w.End(list);
  return out;
}

std::optional<std::vector<std::string>> ParseALPNBody(std::span<const uint8_t> body) {
  ByteReader r(body), list;
  // An empty list is an error here, as is an empty name below, so a returned vector has at least
  // one non-empty entry.
  if (!r.Prefixed(2, list) || !r.Empty() || list.Empty()) return std::nullopt;
  std::vector<std::string> out;
  while (!list.Empty()) {
    ByteReader one;
    if (!list.Prefixed(1, one) || one.Empty()) return std::nullopt;
    out.emplace_back(one.Rest().begin(), one.Rest().end());
  }
  return out;
}

std::optional<std::vector<uint16_t>> ParseU16ListBody(std::span<const uint8_t> body, int length_width) {
  ByteReader r(body), list;
  // Unlike ParseALPNBody, this accepts an empty list and returns an empty vector; nullopt means
  // malformed.
  if (!r.Prefixed(length_width, list) || !r.Empty() || list.Remaining() % 2 != 0) return std::nullopt;
  std::vector<uint16_t> out;
  while (!list.Empty()) {
    uint16_t v = 0;
    list.U16(v);
    out.push_back(v);
  }
  return out;
}

std::string ServerNameToSend(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return {};
  std::string_view bare = name;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  // Server name indication carries DNS names only, so an address such as "[::1]" gives an empty
  // string. The brackets are removed just for this test, and any other name is returned with only
  // its trailing dots cut.
  if (IPAddr::ParseOrUnset(bare).IsValid()) return {};
  return std::string(name);
}

}  // namespace core::tls::uclient
