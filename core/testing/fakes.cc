/*
 * Supplies the answers of the proxy and resolver doubles. The proxy hands a dial or listen to the
 * test's hook when one is set, and each resolver funnels its three lookups into its own Answer
 * with family 0, 4 or 6. StaticResolver answers from its table without suspending, while
 * FakeResolver records the call and then waits on its gate.
 */
#include "core/testing/fakes.h"

namespace core::test {
namespace {

// DialContext returns the hook's task directly and is no coroutine itself, so the refusal needs a
// small coroutine to co_return from.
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
  // Family 6 takes every address that is not Is4, with no separate test for IPv4-mapped ones as in
  // FakeResolver.
  auto fits = [family](const IPAddr& ip) { return family == 0 || (family == 4) == ip.Is4(); };
  // Literals are handled before the table, so an entry in names_ keyed by an IP literal is never
  // consulted.
  if (IPAddr literal = IPAddr::ParseOrUnset(host); literal.IsValid()) {
    if (!fits(literal)) return resolver::ErrIPVersion;
    return resolver::IPList{literal};
  }
  auto it = names_.find(host);
  if (it == names_.end()) return unknown_;
  // A known name with no address of the family succeeds with an empty list: a name holding one
  // IPv4 address gives that for family 6, not unknown_.
  resolver::IPList out;
  for (const IPAddr& ip : it->second) {
    if (fits(ip)) out.push_back(ip);
  }
  return out;
}

FakeResolver::FakeResolver(resolver::IPList answer, Error err, bool usable, bool open)
    : answer_(std::move(answer)), err_(std::move(err)), usable_(usable) {
  if (open) gate.Set();
}

Task<Result<resolver::MsgPtr>> FakeResolver::ExchangeContext(ContextPtr, resolver::MsgPtr) {
  co_return constant::ErrNotSupport;
}

Task<Result<resolver::IPList>> FakeResolver::LookupIP(ContextPtr, std::string host) {
  return Answer("ip " + host, 0);
}
Task<Result<resolver::IPList>> FakeResolver::LookupIPv4(ContextPtr, std::string host) {
  return Answer("v4 " + host, 4);
}
Task<Result<resolver::IPList>> FakeResolver::LookupIPv6(ContextPtr, std::string host) {
  return Answer("v6 " + host, 6);
}

std::vector<std::string> FakeResolver::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// call is taken by value because the lookups return this task without awaiting it; a reference to
// their temporary string would dangle once the coroutine resumes.
Task<Result<resolver::IPList>> FakeResolver::Answer(std::string call, int family) {
  {
    // The lock ends before the co_await, so Calls() does not block while a lookup is held at the
    // gate.
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
  }
  lookups++;
  // Raised after the call is recorded, so a test that sees it finds the entry in Calls(). It stays
  // true afterwards.
  waiting = true;
  (void)co_await gate.Wait();  // never cancelled in tests
  // The error is given only after the gate opens, and it wins over any addresses in answer_.
  if (err_) co_return err_;
  resolver::IPList out;
  for (const IPAddr& ip : answer_) {
    if (family == 0 || (family == 4) == (ip.Is4() || ip.Is4In6())) out.push_back(ip);
  }
  co_return out;
}

}  // namespace core::test
