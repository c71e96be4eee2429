// ResolverEnhancer: what the tunnel asks about addresses (is it fake, which
// host stands behind it) through the process-wide slot
// resolver::DefaultHostMapper, and the address-to-host mapping that the DNS
// handler chain fills in fake-ip and mapping modes.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/common/cache/lru_cache.h"
#include "core/component/fakeip/pool.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/enums.h"
#include "core/dns/resolver.h"

namespace core::dns {

// Address -> host, 4096 entries, no age.
using MappingCache = cache::LruCache<IPAddr, std::string>;

class ResolverEnhancer final : public resolver::Enhancer {
 public:
  ResolverEnhancer(constant::DNSMode mode, fakeip::PoolPtr pool, std::shared_ptr<MappingCache> mapping)
      : mode(mode), fakePool(std::move(pool)), mapping(std::move(mapping)) {}

  bool FakeIPEnabled() const override;
  bool MappingEnabled() const override;
  bool IsFakeIP(const IPAddr& ip) const override;
  bool IsFakeBroadcastIP(const IPAddr& ip) const override;
  bool IsExistFakeIP(const IPAddr& ip) const override;
  std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const override;
  void InsertHostByIP(const IPAddr& ip, const std::string& host) override;
  Error FlushFakeIP() override;
  void StoreFakePoolState() override;
  // Carries the previous enhancer's mapping and memory-store pairings over
  // (not the pool's cursor).
  void PatchFrom(const ResolverEnhancer& old);

  const constant::DNSMode mode;
  const fakeip::PoolPtr fakePool;  // null unless the mode is fake-ip
  const std::shared_ptr<MappingCache> mapping;  // null in normal mode
};

using EnhancerPtr = std::shared_ptr<ResolverEnhancer>;

EnhancerPtr NewEnhancer(const Config& cfg);

}  // namespace core::dns
