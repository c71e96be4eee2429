/*
 * Answers whether an address is a fake one and which host stands behind it, from two optional
 * stores: the fake-ip pool and an address-to-host cache. NewEnhancer chooses them by mode, and in
 * normal mode both stay null, so the methods check the pointers before use and otherwise answer
 * false, nothing or success. PatchFrom pulls the contents of an older enhancer into this one.
 */
#include "core/dns/enhancer.h"

namespace core::dns {

namespace {
constexpr int64_t kMappingSize = 4096;
}  // namespace

EnhancerPtr NewEnhancer(const Config& cfg) {
  fakeip::PoolPtr pool;
  std::shared_ptr<MappingCache> mapping;
  if (cfg.EnhancedMode != constant::DNSMode::Normal) {
    pool = cfg.Pool;
    mapping = std::make_shared<MappingCache>(cache::WithSize(kMappingSize));
  }
  return std::make_shared<ResolverEnhancer>(cfg.EnhancedMode, std::move(pool), std::move(mapping));
}

bool ResolverEnhancer::FakeIPEnabled() const { return mode == constant::DNSMode::FakeIP; }

bool ResolverEnhancer::MappingEnabled() const {
  return mode == constant::DNSMode::FakeIP || mode == constant::DNSMode::Mapping;
}

// The pool's gateway and broadcast addresses don't count as fake even when its network contains
// them; IsFakeBroadcastIP answers for the latter.
bool ResolverEnhancer::IsFakeIP(const IPAddr& ip) const {
  if (!FakeIPEnabled() || !fakePool) return false;
  return fakePool->IPNet().Contains(ip) && ip != fakePool->Gateway() && ip != fakePool->Broadcast();
}

bool ResolverEnhancer::IsFakeBroadcastIP(const IPAddr& ip) const {
  return FakeIPEnabled() && fakePool && ip == fakePool->Broadcast();
}

bool ResolverEnhancer::IsExistFakeIP(const IPAddr& ip) const {
  return FakeIPEnabled() && fakePool && fakePool->Exist(ip);
}

// The pool is asked first and wins; the mapping is the fallback, and false means neither knows the
// address.
std::pair<std::string, bool> ResolverEnhancer::FindHostByIP(const IPAddr& ip) const {
  if (fakePool) {
    auto found = fakePool->LookBack(ip);
    if (found.second) return found;
  }
  if (mapping) {
    if (auto host = mapping->Get(ip)) return {std::move(*host), true};
  }
  return {"", false};
}

void ResolverEnhancer::InsertHostByIP(const IPAddr& ip, const std::string& host) {
  if (mapping) mapping->Set(ip, host);
}

Error ResolverEnhancer::FlushFakeIP() { return fakePool ? fakePool->FlushFakeIP() : Error(); }

void ResolverEnhancer::StoreFakePoolState() {
  if (fakePool) fakePool->StoreState();
}

void ResolverEnhancer::PatchFrom(const ResolverEnhancer& old) {
  // A store is carried over if both enhancers have it, so a switch from normal mode starts empty.
  if (mapping && old.mapping) old.mapping->CloneTo(*mapping);
  if (fakePool && old.fakePool) fakePool->CloneFrom(*old.fakePool);
}

}  // namespace core::dns
