// The ShadowsocksR adapter: TCP connections and UDP datagrams through a
// ShadowsocksR server. A connection stacks an obfuscation layer next to the
// socket, a legacy Shadowsocks stream cipher (or none) above it and a
// ShadowsocksR protocol on top; datagrams pass the cipher's and the
// protocol's packet layers only.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"
#include "core/common/structure/value.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "core/transport/ssr/protocol/protocol.h"

namespace core::adapter::outbound {

struct ShadowSocksROption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Password;
  std::string Cipher;
  std::string Obfs;
  std::string ObfsParam;
  std::string Protocol;
  std::string ProtocolParam;
  bool UDP = false;

  static void Describe(structure::Fields<ShadowSocksROption>& f);
};

class ShadowSocksR final : public Base {
 public:
  ShadowSocksR(BaseOption base, ShadowSocksROption option, transport::shadowsocks::CipherPtr cipher,
               transport::ssr::obfs::ObfsPtr obfs, transport::ssr::protocol::ProtocolPtr protocol);

  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // obfs, cipher (its write IV fetched), protocol, then the destination's
  // address written as the first bytes.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }

  const ShadowSocksROption& Option() const { return option_; }

 private:
  const ShadowSocksROption option_;
  const transport::shadowsocks::CipherPtr cipher_;
  const transport::ssr::obfs::ObfsPtr obfs_;
  const transport::ssr::protocol::ProtocolPtr protocol_;
};

// Picks the cipher, the obfs and the protocol; the first failure refuses
// the proxy.
Result<std::shared_ptr<ShadowSocksR>> NewShadowSocksR(ShadowSocksROption option);

extern const Error ErrSSRParseAddr;  // "parse addr error"

// The adapter's datagrams: each one carries the destination's SOCKS address
// in front of the payload, to and from the server's address (rAddr).
// Datagrams from any other source are dropped.
class ssrPacketConn final : public net::WrapperPacketConn {
 public:
  ssrPacketConn(net::PacketConnPtr pc, net::Addr rAddr) : WrapperPacketConnOf(std::move(pc)), rAddr_(std::move(rAddr)) {}
  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override;
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override;
  Task<net::WaitReadResult> WaitReadFrom() override;

 private:
  const net::Addr rAddr_;
};

}  // namespace core::adapter::outbound
