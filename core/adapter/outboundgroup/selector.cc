/*
 * Keeps one chosen name and looks it up in the group's current member list whenever a member is
 * needed. Dials, packet listens, the UDP and L3 queries and the JSON view reach their member
 * through selectedProxy. Set stores a name after finding it in the list, while ForceSet stores it
 * unchecked. The lock covers the copy or the assignment of the name, not the walk over the members
 * or a dial.
 */
#include "core/adapter/outboundgroup/selector.h"

#include <nlohmann/json.hpp>

namespace core::adapter::outboundgroup {

const Error ErrProxyNotExist = Error::New("proxy not exist");

Selector::Selector(SelectorOption opt)
    : GroupBase([&] {
        // The type must be set before base is moved into GroupBase. DisableUDP lies outside base,
        // so it can still be read afterwards.
        opt.base.Type = constant::AdapterType::Selector;
        return std::move(opt.base);
      }()),
      disableUDP_(opt.DisableUDP) {}

std::shared_ptr<Selector> NewSelector(SelectorOption opt) { return std::make_shared<Selector>(std::move(opt)); }

std::string Selector::selected() const {
  std::lock_guard lk(mu_);
  return selected_;
}

constant::ProxyPtr Selector::selectedProxy(bool touch) const {
  ProxyListPtr members = Members(touch);
  // One copy serves the whole walk, so a Set that runs meanwhile cannot change the name halfway.
  const std::string name = selected();
  for (const constant::ProxyPtr& p : *members) {
    if (p->Name() == name) return p;
  }
  // Relies on Members returning at least one member.
  return members->front();
}

Error Selector::Set(const std::string& name) {
  for (const constant::ProxyPtr& p : *Members(false)) {
    if (p->Name() == name) {
      std::lock_guard lk(mu_);
      selected_ = name;
      return Error();
    }
  }
  return ErrProxyNotExist;
}

void Selector::ForceSet(const std::string& name) {
  std::lock_guard lk(mu_);
  selected_ = name;
}

constant::ProxyPtr Selector::Unwrap(const constant::Metadata&, bool touch) { return selectedProxy(touch); }

Task<Result<constant::ConnPtr>> Selector::DialContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                      std::vector<dialer::Option> opts) {
  return dialThrough(selectedProxy(true), std::move(ctx), std::move(metadata), std::move(opts));
}

Task<Result<constant::PacketConnPtr>> Selector::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr metadata,
                                                                    std::vector<dialer::Option> opts) {
  return listenThrough(selectedProxy(true), std::move(ctx), std::move(metadata), std::move(opts));
}

bool Selector::SupportUDP() const {
  // Checked first, so a group with UDP turned off answers without resolving a member.
  if (disableUDP_) return false;
  return selectedProxy(false)->SupportUDP();
}

bool Selector::IsL3Protocol(const constant::Metadata& metadata) const {
  return selectedProxy(false)->IsL3Protocol(metadata);
}

Result<std::string> Selector::MarshalJSON() const {
  ProxyListPtr members = Members(false);
  nlohmann::json all = nlohmann::json::array();
  for (const constant::ProxyPtr& p : *members) all.push_back(p->Name());
  nlohmann::json j = nlohmann::json::object();
  j["all"] = std::move(all);
  j["now"] = Now();
  j["type"] = std::string(constant::String(Type()));
  return j.dump();
}

}  // namespace core::adapter::outboundgroup
