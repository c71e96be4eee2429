// DIRECT and COMPATIBLE: connect straight to the destination.
#pragma once

#include <memory>
#include <string>

#include "core/adapter/outbound/base.h"

namespace core::adapter::outbound {

// A UDP destination given by a name that the default resolver cannot resolve.
extern const Error ErrCantResolveIP;  // "can't resolve ip"

// The option record of a proxy entry of type "direct". dialer-proxy is read
// but has no effect.
struct DirectOption {
  BasicOption Basic;
  std::string Name;

  static void Describe(structure::Fields<DirectOption>& f);
};

class Direct final : public Base {
 public:
  using Base::Base;

  // TCP to metadata's remote address; the destination name is resolved by
  // the default resolver (not the proxy-server one).
  Task<Result<constant::ConnPtr>> DialContext(ContextPtr ctx, MetadataPtr metadata,
                                              std::vector<dialer::Option> opts) override;
  // A local UDP socket. A destination without an IP is resolved first and the
  // address stored into metadata.
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                            std::vector<dialer::Option> opts) override;
};

std::shared_ptr<Direct> NewDirectWithOption(const DirectOption& option);
std::shared_ptr<Direct> NewDirect();
std::shared_ptr<Direct> NewCompatible();

}  // namespace core::adapter::outbound
