/*
 * Keeps a process-wide table from method names to factories and builds from it the objects that
 * wrap a client's connections to a server. On a stream the destination goes first, either written
 * at once or held by EarlyConn until the first write; on datagrams ServerPacketConn puts the
 * address before each payload and strips it from each reply. CipherMethod encrypts through
 * PickCipher's ciphers and Method2022 through the 2022 module, and both hand their datagram layer
 * to ServerPacketConn. The table is filled on first use, and later access to it holds its mutex.
 */
#include "core/transport/shadowsocks/core/method.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "core/common/pool/pool.h"
#include "core/log/log.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"

namespace core::transport::shadowsocks {

Error UnknownMethodError(std::string_view name) { return Error::New("unknown method: " + std::string(name)); }

namespace {

struct Registry {
  std::mutex mu;
  // The transparent comparison lets CreateMethod look up a string_view without building a string
  // first.
  std::map<std::string, MethodFactory, std::less<>> factories;
};

Result<MethodPtr> NewCipherMethod(const std::string& name, std::string_view password) {
  // PickCipher knows the pass-through cipher as "dummy" and takes any case;
  // the registry has already matched the exact name.
  const std::string_view cipher_name = name == "none" ? std::string_view("dummy") : std::string_view(name);
  Result<CipherPtr> c = PickCipher(cipher_name, {}, password);
  if (!c.ok()) return c.error();
  // The method keeps the registered name, so Name() answers "none" although the cipher was picked
  // as "dummy".
  return MethodPtr(std::make_shared<CipherMethod>(name, std::move(*c)));
}

// The 2022 methods: one key (the password is its base64 text) and the
// network-corrected clock for their timestamps.
class Method2022 final : public Method {
 public:
  explicit Method2022(shadowaead_2022::CipherPtr cipher) : cipher_(std::move(cipher)) {}

  const std::string& Name() const override { return cipher_->Name(); }
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr conn, socks5::Addr destination) const override {
    auto c = std::make_shared<shadowaead_2022::ClientConn>(std::move(conn), cipher_, destination, false);
    // The empty write pushes the request out before the caller gets the connection, so a failure
    // surfaces as the dial's error and not on the first payload.
    IoResult w = co_await c->Write({});
    if (w.err) co_return w.err;
    co_return net::ConnPtr(std::move(c));
  }
  net::ConnPtr DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const override {
    // No write here: the last argument is true where DialConn passes false, and the request waits
    // for the caller's first write.
    return std::make_shared<shadowaead_2022::ClientConn>(std::move(conn), cipher_, destination, true);
  }
  net::PacketConnPtr DialPacketConn(std::shared_ptr<net::BindPacketConn> conn) const override {
    net::Addr server = conn->RemoteAddr();
    // The datagram layer sits on the bound connection's upstream, not on the bound connection
    // itself, because ServerPacketConn names the server in each send and checks the sender of each
    // reply.
    return std::make_shared<ServerPacketConn>(
        std::make_shared<shadowaead_2022::ClientPacketConn>(conn->PacketUpstream(), cipher_), std::move(server));
  }

 private:
  const shadowaead_2022::CipherPtr cipher_;
};

Result<MethodPtr> NewMethod2022(const std::string& name, std::string_view password) {
  Result<shadowaead_2022::CipherPtr> c = shadowaead_2022::Cipher::New(name, password);
  if (!c.ok()) return c.error();
  return MethodPtr(std::make_shared<Method2022>(std::move(*c)));
}

Registry& GetRegistry() {
  // Built once, on the first call, even if several threads arrive together. It is never deleted,
  // so it stays usable while other static objects are being destroyed.
  static Registry* r = [] {
    auto* reg = new Registry;
    for (const char* n : {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                          "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                          "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20"}) {
      reg->factories.emplace(n, &NewCipherMethod);
    }
    for (const std::string& n : shadowaead_2022::MethodNames()) reg->factories.emplace(n, &NewMethod2022);
    return reg;
  }();
  return *r;
}

}  // namespace

void RegisterMethod(const std::vector<std::string>& names, MethodFactory factory) {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  // Assignment replaces an existing entry. GetRegistry has already added the built-in names by
  // now, so a family registered under one of them takes its place.
  for (const std::string& n : names) r.factories[n] = factory;
}

Result<MethodPtr> CreateMethod(std::string_view name, std::string_view password) {
  MethodFactory factory;
  {
    Registry& r = GetRegistry();
    std::lock_guard lock(r.mu);
    auto it = r.factories.find(name);
    if (it == r.factories.end()) return UnknownMethodError(name);
    // Copied so that the factory runs after the lock is released: a factory that itself calls
    // CreateMethod or RegisterMethod would otherwise lock the same non-recursive mutex twice.
    factory = it->second;
  }
  return factory(std::string(name), password);
}

std::vector<std::string> MethodNames() {
  Registry& r = GetRegistry();
  std::lock_guard lock(r.mu);
  std::vector<std::string> out;
  // The map iterates in key order, which is what makes the result sorted.
  for (const auto& [n, f] : r.factories) out.push_back(n);
  return out;
}

socks5::Addr SocksAddrOf(const net::Addr& addr) {
  if (addr.IsDomain()) return socks5::AddrFromHostPort(addr.Host(), addr.Port());
  const AddrPort& ap = addr.RawAddr().AddrPortValue();
  // An address that is neither a name nor a valid IP gives an empty result, which
  // ServerPacketConn::WriteTo turns into an error.
  if (!ap.IsValid()) return socks5::Addr();
  return socks5::AddrFromAddrPort(ap);
}

Task<Result<net::ConnPtr>> CipherMethod::DialConn(net::ConnPtr conn, socks5::Addr destination) const {
  net::ConnPtr c = cipher_->StreamConn(std::move(conn));
  // The header goes through the cipher's stream, so it is encrypted like the payload. destination
  // is a by-value parameter kept in the coroutine's frame, so its bytes outlive the suspended
  // write.
  IoResult w = co_await c->Write(destination.Bytes());
  if (w.err) co_return w.err;
  co_return c;
}

net::ConnPtr CipherMethod::DialEarlyConn(net::ConnPtr conn, socks5::Addr destination) const {
  return std::make_shared<EarlyConn>(cipher_->StreamConn(std::move(conn)), destination);
}

net::PacketConnPtr CipherMethod::DialPacketConn(std::shared_ptr<net::BindPacketConn> conn) const {
  net::Addr server = conn->RemoteAddr();
  return std::make_shared<ServerPacketConn>(cipher_->PacketConn(conn->PacketUpstream()), std::move(server));
}

Task<IoResult> EarlyConn::Write(std::span<const uint8_t> p) {
  if (!pending_) co_return co_await up_->Write(p);
  // Header and payload in one write, so the layer below seals them together.
  const size_t h = header_.Size();
  // The joint write is capped at 64 KiB. With a 7-byte IPv4 header and a payload of 100000 bytes,
  // the buffer holds 65536, first is 65529, and the remaining 34471 bytes follow in a second
  // write.
  pool::Slice buf = pool::Get(std::min<size_t>(h + p.size(), 64 * 1024));
  const size_t first = std::min(p.size(), buf.size() - h);
  if (h > 0) std::memcpy(buf.data(), header_.Bytes().data(), h);
  if (first > 0) std::memcpy(buf.data() + h, p.data(), first);
  IoResult w = co_await up_->Write(std::span<const uint8_t>(buf.data(), h + first));
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  // The caller counts payload only, so the header is taken off: 10 bytes written with a 7-byte
  // header report 3, and anything up to 7 reports 0.
  if (w.err) co_return IoResult{w.n > h ? w.n - h : 0, w.err};
  // Cleared before the remainder is sent; from here on NeedHandshake is false and writes go
  // straight down.
  pending_ = false;
  if (first == p.size()) co_return IoResult{p.size(), {}};
  IoResult rest = co_await up_->Write(p.subspan(first));
  co_return IoResult{first + rest.n, rest.err};
}

// server_ap_ is computed from the member server_, not from the moved-from parameter, so server_
// must stay declared before it. Unmap turns an IPv4-mapped address into plain IPv4 for the
// comparison in WaitReadFrom.
ServerPacketConn::ServerPacketConn(net::PacketConnPtr up, net::Addr server)
    : WrapperPacketConnOf(std::move(up)),
      server_(std::move(server)),
      server_ap_(server_.RawAddr().AddrPortValue().Addr().Unmap(), server_.RawAddr().AddrPortValue().Port()) {}

Task<IoResult> ServerPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  const socks5::Addr target = SocksAddrOf(addr);
  if (target.Empty()) co_return IoResult{0, Error::New("invalid address: " + addr.String())};
  pool::Slice buf = pool::Get(target.Size() + p.size());
  std::memcpy(buf.data(), target.Bytes().data(), target.Size());
  if (!p.empty()) std::memcpy(buf.data() + target.Size(), p.data(), p.size());
  // The datagram goes to the server whatever addr says; addr travels inside as the target.
  IoResult w = co_await up_->WriteTo(std::span<const uint8_t>(buf.data(), target.Size() + p.size()), server_);
  (void)pool::Put(std::move(buf));  // a pool class slice: never rejected
  if (w.err) co_return IoResult{0, w.err};
  // Reports the payload size alone, without the address put before it.
  co_return IoResult{p.size(), {}};
}

Task<net::WaitReadResult> ServerPacketConn::WaitReadFrom() {
  for (;;) {
    net::WaitReadResult r = co_await up_->WaitReadFrom();
    const AddrPort& from = r.addr.RawAddr().AddrPortValue();
    const bool from_server = from.IsValid() && AddrPort(from.Addr().Unmap(), from.Port()) == server_ap_;
    if (r.err) {
      // A datagram came but did not decode: dropped like a stray one. An
      // error without a sender is the socket's own and ends the read.
      if (!r.addr.IsValid()) co_return r;
      log::Debugln("[SS] drop a datagram from {}: {}", r.addr.String(), r.err.Message());
      continue;
    }
    if (!from_server) {
      log::Debugln("[SS] drop a datagram from {}: not the server {}", r.addr.String(), server_.String());
      continue;
    }
    const std::span<const uint8_t> data = r.buffer.Bytes();
    const socks5::Addr src = socks5::SplitAddr(data);
    if (src.Empty()) {
      log::Debugln("[SS] drop a datagram from {}: no address", r.addr.String());
      continue;
    }
    net::Addr source;
    if (std::optional<AddrPort> ap = src.UDPAddr()) {
      source = net::Addr::Udp(*ap);
    } else {
      // The server may name the source by host name, which is then passed on unresolved.
      source = net::Addr::Domain("udp", std::string(src.Host()), src.Port());
    }
    // Moves the start of the buffer past the address without copying the payload; for an IPv4
    // source that is 7 bytes (type 1, address 4, port 2).
    r.buffer.Advance(src.Size());
    co_return net::WaitReadResult{std::move(r.buffer), std::move(source), Error()};
  }
}

Task<net::PacketResult> ServerPacketConn::ReadFrom(std::span<uint8_t> p) {
  net::WaitReadResult r = co_await WaitReadFrom();
  if (r.err) co_return net::PacketResult{0, std::move(r.addr), r.err};
  const std::span<const uint8_t> data = r.buffer.Bytes();
  // A datagram larger than p is cut and its tail lost: 1200 bytes read into 512 give n = 512.
  const size_t n = std::min(p.size(), data.size());
  if (n > 0) std::memcpy(p.data(), data.data(), n);
  co_return net::PacketResult{n, std::move(r.addr), Error()};
}

}  // namespace core::transport::shadowsocks
