#include "core/testing/fakes.h"

namespace core::test {
namespace {

Task<Result<constant::ConnPtr>> NoDial() { co_return constant::ErrNotSupport; }
Task<Result<constant::PacketConnPtr>> NoListen() { co_return constant::ErrNotSupport; }

}  // namespace

Task<Result<constant::ConnPtr>> FakeProxy::DialContext(ContextPtr ctx, constant::MetadataPtr m,
                                                       std::vector<dialer::Option> opts) {
  if (dial) return dial(std::move(ctx), std::move(m), std::move(opts));
  return NoDial();
}

Task<Result<constant::PacketConnPtr>> FakeProxy::ListenPacketContext(ContextPtr ctx, constant::MetadataPtr m,
                                                                     std::vector<dialer::Option> opts) {
  if (listen) return listen(std::move(ctx), std::move(m), std::move(opts));
  return NoListen();
}

Task<constant::DelayResult> FakeProxy::URLTest(ContextPtr, std::string, utils::IntRanges<uint16_t>,
                                               constant::DelayHistoryStoreType) {
  co_return constant::DelayResult{0, constant::ErrNotSupport};
}

StaticResolver::StaticResolver(Names names, Error unknown)
    : names_(std::move(names)), unknown_(unknown ? std::move(unknown) : Error::New("no such host")) {}

Task<Result<resolver::MsgPtr>> StaticResolver::ExchangeContext(ContextPtr, resolver::MsgPtr) {
  co_return constant::ErrNotSupport;
}

Task<Result<resolver::IPList>> StaticResolver::LookupIP(ContextPtr, std::string host) { co_return Answer(host, 0); }
Task<Result<resolver::IPList>> StaticResolver::LookupIPv4(ContextPtr, std::string host) { co_return Answer(host, 4); }
Task<Result<resolver::IPList>> StaticResolver::LookupIPv6(ContextPtr, std::string host) { co_return Answer(host, 6); }

Result<resolver::IPList> StaticResolver::Answer(const std::string& host, int family) const {
  auto fits = [family](const IPAddr& ip) { return family == 0 || (family == 4) == ip.Is4(); };
  if (IPAddr literal = IPAddr::ParseOrUnset(host); literal.IsValid()) {
    if (!fits(literal)) return resolver::ErrIPVersion;
    return resolver::IPList{literal};
  }
  auto it = names_.find(host);
  if (it == names_.end()) return unknown_;
  resolver::IPList out;
  for (const IPAddr& ip : it->second) {
    if (fits(ip)) out.push_back(ip);
  }
  return out;
}

}  // namespace core::test
