// The Snell adapter: TCP connections through a Snell server (versions 1 to
// 3) and, with version 3, UDP datagrams inside one stream each; optionally
// behind the simple-obfs HTTP or TLS disguise. Version 2 takes its streams
// from a pool and gives them back when a connection ends.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/adapter/outbound/base.h"
#include "core/adapter/outbound/shadowsocks.h"
#include "core/common/clock.h"
#include "core/common/structure/value.h"
#include "core/transport/snell/snell.h"

namespace core::adapter::outbound {

struct SnellOption {
  BasicOption Basic;
  std::string Name;
  std::string Server;
  int64_t Port = 0;
  std::string Psk;
  bool UDP = false;
  int64_t Version = 0;
  std::map<std::string, cfg::Value> ObfsOpts;

  static void Describe(structure::Fields<SnellOption>& f);
};

class Snell final : public Base {
 public:
  Snell(BaseOption base, SnellOption option, simpleObfsOption obfsOption, TimeSourcePtr clock);

  // Version 2 without dial options: a pooled stream; closing the connection
  // ends the request and gives the stream back. Otherwise a stream of its
  // own through a dialer made from the options.
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  Task<Result<constant::ConnPtr>> DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                        MetadataPtr metadata) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
  Task<Result<constant::PacketConnPtr>> ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                               MetadataPtr metadata) override;
  // The Snell layers on c and the request header: the UDP header for UDP
  // metadata, else the TCP header for the metadata's host (or IP text) and
  // port.
  Task<Result<net::ConnPtr>> StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) override;

  constant::NetWork SupportWithDialer() const override { return constant::NetWork::All; }
  bool SupportUOT() const override { return true; }

  const SnellOption& Option() const { return option_; }
  const simpleObfsOption& ObfsOption() const { return obfsOption_; }
  int Version() const { return version_; }
  // The version 2 pool (null for other versions).
  const std::shared_ptr<transport::snell::Pool>& StreamPool() const { return pool_; }

 private:
  const SnellOption option_;
  const std::vector<uint8_t> psk_;
  const simpleObfsOption obfsOption_;
  const int version_;
  std::shared_ptr<transport::snell::Pool> pool_;
};

// Validates the options; builds the pool for version 2 (ages on clock, null:
// the real clock). Nothing is dialed.
Result<std::shared_ptr<Snell>> NewSnell(SnellOption option, TimeSourcePtr clock = nullptr);

}  // namespace core::adapter::outbound
