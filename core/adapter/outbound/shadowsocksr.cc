/*
 * Builds a ShadowsocksR outbound from its options and carries TCP connections and UDP datagrams
 * through the server. The factory settles the cipher first, because its key and IV size feed the
 * obfs, whose overhead in turn feeds the protocol. The adapter then keeps those three objects for
 * its lifetime, and each connection it wraps goes through them. On TCP the layers are stacked and
 * the destination address is written before the caller gets the connection. On UDP the packet
 * wrapper puts the destination in front of each payload, and on reads strips the address that the
 * server put there.
 */
#include "core/adapter/outbound/shadowsocksr.h"

#include <fmt/format.h>

#include <cstring>

#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/transport/shadowsocks/shadowaead/shadowaead.h"
#include "core/transport/shadowsocks/shadowstream/shadowstream.h"

namespace core::adapter::outbound {

namespace ss = transport::shadowsocks;
namespace ssr_obfs = transport::ssr::obfs;
namespace ssr_protocol = transport::ssr::protocol;

// Both read operations return this when a datagram from the server does not begin with an address
// that gives an IP and port.
const Error ErrSSRParseAddr = Error::New("parse addr error");

void ShadowSocksROption::Describe(structure::Fields<ShadowSocksROption>& f) {
  f.Embed("BasicOption", &ShadowSocksROption::Basic);
  f.Field("Name", &ShadowSocksROption::Name, {{"proxy", "name"}});
  f.Field("Server", &ShadowSocksROption::Server, {{"proxy", "server"}});
  f.Field("Port", &ShadowSocksROption::Port, {{"proxy", "port"}});
  f.Field("Password", &ShadowSocksROption::Password, {{"proxy", "password"}});
  f.Field("Cipher", &ShadowSocksROption::Cipher, {{"proxy", "cipher"}});
  f.Field("Obfs", &ShadowSocksROption::Obfs, {{"proxy", "obfs"}});
  f.Field("ObfsParam", &ShadowSocksROption::ObfsParam, {{"proxy", "obfs-param,omitempty"}});
  f.Field("Protocol", &ShadowSocksROption::Protocol, {{"proxy", "protocol"}});
  f.Field("ProtocolParam", &ShadowSocksROption::ProtocolParam, {{"proxy", "protocol-param,omitempty"}});
  f.Field("UDP", &ShadowSocksROption::UDP, {{"proxy", "udp,omitempty"}});
}

Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option) {
  // "none" is the pass-through cipher under its other name.
  if (option.Cipher == "none") option.Cipher = "dummy";
  const std::string addr = JoinServerAddr(option.Server, option.Port);

  // The key argument stays empty and the password is handed over instead. The cipher's own key is
  // read back below, so that the obfs and the protocol work with the same bytes.
  Result<ss::CipherPtr> cipher = ss::PickCipher(option.Cipher, {}, option.Password);
  if (!cipher.ok()) return Error::Wrap(fmt::format("ssr {} initialize error: %w", addr), cipher.error());

  std::vector<uint8_t> key;
  int ivSize = 0;
  // The pass-through cipher offers no key to read back, yet the obfs and the protocol still take
  // one, so 16 bytes are derived from the password. ivSize stays 0, as no IV is sent.
  if (option.Cipher == "dummy") {
    key = ss::Kdf(option.Password, 16);
  } else {
    // PickCipher may succeed for a cipher that is not a stream cipher. The cast finds that out
    // here, so the proxy is refused when it is configured and not at its first dial.
    const auto* stream = dynamic_cast<const ss::StreamCipher*>(cipher->get());
    if (stream == nullptr) return Error::New(fmt::format("{} is not none or a supported stream cipher in ssr", option.Cipher));
    key = stream->Key;
    ivSize = static_cast<int>(stream->IVSize());
  }

  // This must come before the protocol is picked, because PickProtocol takes the overhead that
  // this result reports.
  Result<ssr_obfs::PickedObfs> obfs = ssr_obfs::PickObfs(
      option.Obfs, ssr_obfs::Base{option.Server, static_cast<uint16_t>(option.Port), key, ivSize, option.ObfsParam});
  if (!obfs.ok()) return Error::Wrap(fmt::format("ssr {} initialize obfs error: %w", addr), obfs.error());

  Result<ssr_protocol::ProtocolPtr> protocol =
      ssr_protocol::PickProtocol(option.Protocol, ssr_protocol::Base{key, obfs->overhead, option.ProtocolParam});
  if (!protocol.ok()) return Error::Wrap(fmt::format("ssr {} initialize protocol error: %w", addr), protocol.error());

  // The base is built while option is still whole: the return statement below moves option into
  // the adapter, after which its name and basic settings could no longer be read here.
  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::ShadowsocksR, option.UDP, option.Basic);
  return std::make_shared<ShadowSocksR>(std::move(b), std::move(option), std::move(*cipher), std::move(obfs->obfs),
                                        std::move(*protocol));
}

ShadowSocksR::ShadowSocksR(BaseOption base, ShadowSocksROption option, ss::CipherPtr cipher, ssr_obfs::ObfsPtr obfs,
                           ssr_protocol::ProtocolPtr protocol)
    : Base(std::move(base)),
      option_(std::move(option)),
      cipher_(std::move(cipher)),
      obfs_(std::move(obfs)),
      protocol_(std::move(protocol)) {}

// Each wrap goes around the previous one, so the last is outermost: written bytes pass the
// protocol, then the cipher, then the obfs, and reach the socket last. Reads take the reverse
// path. Changing the order of the wraps changes what is sent on the wire.
Task<Result<net::ConnPtr>> ShadowSocksR::StreamConnContext(ContextPtr, net::ConnPtr c, MetadataPtr metadata) {
  c = obfs_->StreamConn(std::move(c));
  c = cipher_->StreamConn(std::move(c));
  std::vector<uint8_t> iv;
  // When c is neither of the two connection types tested here, as with a pass-through cipher, iv
  // stays empty and the protocol is given an empty IV.
  if (auto* stream = dynamic_cast<ss::shadowstream::Conn*>(c.get())) {
    // The IV is chosen now: the protocol's first packet is keyed with it.
    Result<std::span<const uint8_t>> w = stream->ObtainWriteIV();
    if (!w.ok()) co_return w.error();
    // The IV is copied out of the span, so it no longer depends on the connection's storage once c
    // is moved into the protocol layer.
    iv.assign(w->begin(), w->end());
  } else if (dynamic_cast<ss::shadowaead::Conn*>(c.get()) != nullptr) {
    co_return Error::New("invalid connection type");
  }
  c = protocol_->StreamConn(std::move(c), iv);
  // The address goes through the finished stack, so it is the first data the protocol sees. The
  // caller's payload must follow it, which is why the connection is returned only after this write
  // succeeds.
  const std::vector<uint8_t> head = serializesSocksAddr(*metadata);
  IoResult w = co_await c->Write(head);
  if (w.err) co_return w.err;
  co_return c;
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                          std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> ShadowSocksR::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                    MetadataPtr metadata) {
  // The configured proxy name goes along with the dialer, whereas the UDP path below looks that
  // name up itself.
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                        std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> ShadowSocksR::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                           MetadataPtr) {
  // With a proxy name configured, the caller's dialer is not discarded: it becomes the base on
  // which the named proxy's dialer is built. A failed lookup ends the call before any socket is
  // opened.
  if (!option_.Basic.DialerProxy.empty()) {
    Result<constant::DialerPtr> pd = proxydialer::NewByName(option_.Basic.DialerProxy, dialer);
    if (!pd.ok()) co_return pd.error();
    dialer = *pd;
  }
  // The resolved address has two uses: it is where every datagram is sent, and it is what the
  // source of each reply is compared with.
  Task<Result<net::Addr>> resolve = resolveUDPAddrWithPrefer(ctx, "udp", Addr(), Prefer());
  Result<net::Addr> server = co_await std::move(resolve);
  if (!server.ok()) co_return server.error();
  Task<Result<net::PacketConnPtr>> listen = dialer->ListenPacket(ctx, "udp", "", server->AddrPortValue());
  Result<net::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc.error();
  net::PacketConnPtr layered = protocol_->PacketConn(cipher_->PacketConn(*pc));
  co_return newPacketConn(std::make_shared<ssrPacketConn>(std::move(layered), *server), *this);
}

Task<IoResult> ssrPacketConn::WriteTo(std::span<const uint8_t> p, const net::Addr& addr) {
  // An address with no SOCKS form comes back empty. The write then fails with a count of 0 before
  // any buffer is taken.
  const transport::socks5::Addr to = ParseAddrToSocksAddr(addr);
  if (to.Empty()) co_return IoResult{0, Error::New("address is invalid")};
  // The SOCKS5 UDP header without its reserved and fragment bytes.
  pool::Buffer packet = pool::Buffer::Of(p, to.Size());
  // The payload was copied in with room reserved in front, so the address fits without moving it.
  // For an IPv4 destination the address takes 1 + 4 + 2 = 7 bytes, and a 1000-byte payload becomes
  // a 1007-byte packet.
  const std::span<uint8_t> head = packet.ExtendHeader(to.Size());
  std::memcpy(head.data(), to.Bytes().data(), to.Size());
  co_return co_await up_->WriteTo(packet.Bytes(), rAddr_);
}

Task<net::PacketResult> ssrPacketConn::ReadFrom(std::span<uint8_t> p) {
  for (;;) {
    net::PacketResult r = co_await up_->ReadFrom(p);
    // Only the server answers: anything else is dropped, whether or not it
    // passed the layers below.
    if (r.addr.IsValid() && !sameUDPPeer(r.addr, rAddr_)) continue;
    // The error is looked at only after the source. A datagram from a stranger that failed to
    // decode is skipped, while an error without a valid source address, which no datagram
    // explains, ends the loop here.
    if (r.err) co_return r;
    const transport::socks5::Addr from = transport::socks5::SplitAddr(p.first(r.n));
    const std::optional<AddrPort> ap = from.Empty() ? std::nullopt : from.UDPAddr();
    if (!ap) co_return net::PacketResult{0, r.addr, ErrSSRParseAddr};
    // The payload slides to the front over its own address, and the two ranges may overlap, hence
    // memmove. With r.n = 1007 and a 7-byte address, 1000 bytes move. Until then p holds both
    // parts, so the caller's buffer needs room for the address too.
    const size_t n = r.n - from.Size();
    std::memmove(p.data(), p.data() + from.Size(), n);
    co_return net::PacketResult{n, net::Addr::Udp(*ap), {}};
  }
}

// Applies the same checks as ReadFrom, but the layer below supplies the buffer, so the address is
// removed by advancing the start of the buffer and the payload is not moved.
Task<net::WaitReadResult> ssrPacketConn::WaitReadFrom() {
  for (;;) {
    net::WaitReadResult r = co_await up_->WaitReadFrom();
    if (r.addr.IsValid() && !sameUDPPeer(r.addr, rAddr_)) continue;  // dropping r gives its buffer back
    if (r.err) co_return r;
    const transport::socks5::Addr from = transport::socks5::SplitAddr(r.buffer.Bytes());
    const std::optional<AddrPort> ap = from.Empty() ? std::nullopt : from.UDPAddr();
    if (!ap) {
      // The buffer is given back before the error is returned, and the result carries an empty
      // one, so a caller has nothing to release after a failure.
      r.buffer.Release();
      co_return net::WaitReadResult{pool::Buffer(), r.addr, ErrSSRParseAddr};
    }
    r.buffer.Advance(from.Size());
    // The caller sees the address named inside the datagram, not the server's address it arrived
    // from.
    r.addr = net::Addr::Udp(*ap);
    co_return r;
  }
}

}  // namespace core::adapter::outbound
