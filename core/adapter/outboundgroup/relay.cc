/*
 * Turns a group's members into hops and dials the last hop through dialers nested over the earlier
 * ones. proxies() makes the hop list: the dial and listen methods call it with the connection's
 * metadata and touch set, the status queries with neither. With two or more hops, the connection
 * the last hop returns gets the names passed on the way appended backwards, then the relay's own.
 * With fewer, the call is handed on and no relay name is added.
 */
#include "core/adapter/outboundgroup/relay.h"

#include <nlohmann/json.hpp>

#include "core/adapter/outbound/direct.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"

namespace core::adapter::outboundgroup {

Relay::Relay(RelayOption opt)
    : GroupBase([&] {
        // Both edits must happen inside the initializer, because GroupBase is constructed from
        // opt.base before any constructor body could run.
        opt.base.Type = constant::AdapterType::Relay;
        opt.base.filters = Filters();
        return std::move(opt.base);
      }()) {}

std::shared_ptr<Relay> NewRelay(RelayOption opt) { return std::make_shared<Relay>(std::move(opt)); }

std::pair<ProxyList, ProxyList> Relay::proxies(const constant::Metadata* metadata, bool touch) const {
  static const constant::Metadata kNone;
  const constant::Metadata& m = metadata ? *metadata : kNone;
  ProxyListPtr members = Members(touch);
  ProxyList hops, chain;
  hops.reserve(members->size());
  chain.reserve(members->size());
  // Hops and chain come from the same walk so that they agree: with touch set, a round-robin
  // member may choose differently on a second walk. Members A, S (choosing B), DIRECT d and C give
  // hops A, B, C and chain A, S, B, d, C.
  for (const constant::ProxyPtr& member : *members) {
    chain.push_back(member);
    constant::ProxyPtr hop = member;
    while (constant::ProxyPtr next = hop->Unwrap(m, touch)) {
      chain.push_back(next);
      hop = std::move(next);
    }
    // The type is tested where the walk ended, so a group that chose DIRECT drops out as well,
    // while both stay in chain.
    const constant::AdapterType t = hop->Type();
    if (t != constant::AdapterType::Direct && t != constant::AdapterType::Compatible) hops.push_back(std::move(hop));
  }
  return {std::move(hops), std::move(chain)};
}

namespace {

// The innermost dialer from the relay's options, then one proxy dialer per
// hop but the last, each through the ones before it.
constant::DialerPtr hopDialer(const ProxyList& hops, const std::vector<dialer::Option>& opts) {
  constant::DialerPtr d = dialer::NewDialer(opts);
  // For hops A, B, C the options' dialer is wrapped by A and then by B; C is left to the caller.
  // Writing i + 1 < size keeps an empty list from underflowing.
  for (size_t i = 0; i + 1 < hops.size(); ++i) d = proxydialer::New(hops[i], std::move(d), false);
  return d;
}

}  // namespace

Task<Result<constant::ConnPtr>> Relay::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                   std::vector<dialer::Option> opts) {
  auto [hops, chain] = proxies(metadata.get(), true);
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  if (hops.empty()) {
    auto direct = outbound::NewDirect();
    auto dial = direct->DialContext(ctx, metadata, std::move(all));
    co_return co_await std::move(dial);
  }
  if (hops.size() == 1) {
    auto dial = hops[0]->DialContext(ctx, metadata, std::move(all));
    co_return co_await std::move(dial);
  }
  // The last hop alone gets the connection's metadata, and the dial options reach just the
  // innermost dialer.
  auto dial = hops.back()->DialContextWithDialer(ctx, hopDialer(hops, all), metadata);
  Result<constant::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c;
  // The chain already starts with the last hop.
  for (size_t i = chain.size() - 1; i-- > 0;) (*c)->AppendToChains(*chain[i]);
  (*c)->AppendToChains(*this);
  co_return c;
}

Task<Result<constant::PacketConnPtr>> Relay::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                 std::vector<dialer::Option> opts) {
  auto [hops, chain] = proxies(metadata.get(), true);
  std::vector<dialer::Option> all = DialOptions(std::move(opts));
  if (hops.empty()) {
    auto direct = outbound::NewDirect();
    auto listen = direct->ListenPacketContext(ctx, metadata, std::move(all));
    co_return co_await std::move(listen);
  }
  if (hops.size() == 1) {
    auto listen = hops[0]->ListenPacketContext(ctx, metadata, std::move(all));
    co_return co_await std::move(listen);
  }
  auto listen = hops.back()->ListenPacketWithDialer(ctx, hopDialer(hops, all), metadata);
  Result<constant::PacketConnPtr> pc = co_await std::move(listen);
  if (!pc.ok()) co_return pc;
  // The post-decrement skips the chain's last entry and ends after index 0: five entries append 3,
  // 2, 1, 0. At least two hops are in the chain here, so size() - 1 cannot wrap.
  for (size_t i = chain.size() - 1; i-- > 0;) (*pc)->AppendToChains(*chain[i]);
  (*pc)->AppendToChains(*this);
  co_return pc;
}

bool Relay::SupportUDP() const {
  const ProxyList hops = proxies(nullptr, false).first;
  for (size_t i = hops.size(); i-- > 0;) {
    const constant::ProxyPtr& hop = hops[i];
    if (!hop->SupportUDP()) return false;
    // Asked after plain UDP support, so a hop without UDP fails even if it claims UDP over TCP.
    // Hops before this one then need to carry only a stream and are not asked.
    if (hop->SupportUOT()) return true;
    const constant::NetWork n = hop->SupportWithDialer();
    if (n != constant::NetWork::UDP && n != constant::NetWork::All) return false;
  }
  return true;
}

std::string Relay::Addr() const {
  const ProxyList hops = proxies(nullptr, false).first;
  return hops.empty() ? std::string() : hops.back()->Addr();
}

Result<std::string> Relay::MarshalJSON() const {
  // Created as an array so that a group without members gives [] and not null.
  nlohmann::json all = nlohmann::json::array();
  for (const constant::ProxyPtr& p : *Members(false)) all.push_back(p->Name());
  nlohmann::json j = nlohmann::json::object();
  j["all"] = std::move(all);
  j["type"] = std::string(constant::String(Type()));
  return j.dump();
}

}  // namespace core::adapter::outboundgroup
