/*
 * Answers name lookups for one or both IP families and keeps the process-wide slots they read. The
 * Lookup functions return lists; the Resolve functions await one of them and draw a single address
 * from its answer. The DefaultResolver and proxy-server forms only choose which resolver to pass
 * to the WithResolver forms. Slots can be replaced at any moment, so each function loads a slot
 * into a local or an argument and works on that copy, whose shared_ptr keeps the object alive
 * across a co_await.
 */
#include "core/component/resolver/resolver.h"

#include "core/common/utils/fastrand.h"

namespace core::resolver {

const Error ErrIPNotFound = Error::New("couldn't find ip");
const Error ErrIPVersion = Error::New("ip version error");
const Error ErrIPv6Disabled = Error::New("ipv6 disabled");

atomic::TypedValue<ResolverPtr> DefaultResolver;
atomic::TypedValue<ResolverPtr> ProxyServerHostResolver;
atomic::TypedValue<EnhancerPtr> DefaultHostMapper;
atomic::TypedValue<LocalServerPtr> DefaultLocalServer;
atomic::TypedValue<Hosts> DefaultHosts;
atomic::Bool DisableIPv6{true};

namespace {

// Invalid() reads the opposite way to its name: true means the resolver can serve. A null pointer
// is sorted out first, so callers may pass none.
bool Usable(const ResolverPtr& r) { return r && r->Invalid(); }

// The hosts entry's addresses that pass keep, or nullopt when the table does
// not answer for host.
template <class Keep>
std::optional<IPList> FromHosts(const std::string& host, Keep keep) {
  // Asks for the end of the alias chain, so found means that value is set and holds addresses, not
  // an alias.
  auto [value, found] = DefaultHosts.Load().Search(host, false);
  if (!found) return std::nullopt;
  IPList out;
  for (const IPAddr& ip : value->IPs) {
    if (keep(ip)) out.push_back(ip);
  }
  // A table entry without an address of the wanted family does not block the name: with only
  // fd00::1 listed, an IPv4 lookup goes on to the resolver.
  if (out.empty()) return std::nullopt;
  return out;
}

// "couldn't find ip: <host>". A "%w" inside the host (it may come from a
// client's request) must not be taken for the cause's place.
Error NotFoundFor(const std::string& host) {
  // Wrap puts the cause where it meets "%w", so the only such mark must be this first one. A host
  // "z%w.example" gives the format "%w: z%!w.example" and the message "couldn't find ip:
  // z%!w.example".
  std::string format = "%w: ";
  for (size_t i = 0; i < host.size(); ++i) {
    format += host[i];
    if (host[i] == '%' && i + 1 < host.size() && host[i + 1] == 'w') format += '!';
  }
  return Error::Wrap(format, ErrIPNotFound);
}

Result<IPAddr> PickOne(const Result<IPList>& r, const std::string& host) {
  if (!r.ok()) return r.error();
  // Also keeps FastRandN from being asked for an index into an empty list.
  if (r->empty()) return NotFoundFor(host);
  return (*r)[utils::FastRandN(r->size())];
}

}  // namespace

// Parameters are taken by value because a coroutine may outlive its caller's arguments; the copy
// of r also keeps the resolver alive if its slot is replaced meanwhile.
Task<Result<IPList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  if (auto ips = FromHosts(host, [](const IPAddr& ip) { return ip.Is4(); })) co_return std::move(*ips);
  IPAddr ip = IPAddr::ParseOrUnset(host);
  if (ip.IsValid()) {
    if (ip.Is4() || ip.Is4In6()) co_return IPList{ip};
    // A literal of the other family ends the lookup; it is not sent to a name server as if it were
    // a name.
    co_return ErrIPVersion;
  }
  if (Usable(r)) co_return co_await r->LookupIPv4(ctx, host);
  co_return co_await LookupSystem(ctx, host, 4);
}

Task<Result<IPList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  // Comes before the table, so an IPv6 address listed there is refused as well while IPv6 is
  // disabled.
  if (DisableIPv6.Load()) co_return ErrIPv6Disabled;
  // Is6 holds for IPv4-mapped addresses too, so they count as IPv6 here and in the literal test
  // below.
  if (auto ips = FromHosts(host, [](const IPAddr& ip) { return ip.Is6(); })) co_return std::move(*ips);
  IPAddr ip = IPAddr::ParseOrUnset(host);
  if (ip.IsValid()) {
    if (ip.Is6()) co_return IPList{ip};
    co_return ErrIPVersion;
  }
  if (Usable(r)) co_return co_await r->LookupIPv6(ctx, host);
  co_return co_await LookupSystem(ctx, host, 6);
}

Task<Result<IPList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  auto [value, found] = DefaultHosts.Load().Search(host, false);
  // The whole list goes back, both families in table order; DisableIPv6 is not consulted for table
  // answers.
  if (found) co_return value->IPs;
  const bool no6 = DisableIPv6.Load();
  if (Usable(r)) {
    if (no6) co_return co_await r->LookupIPv4(ctx, host);
    co_return co_await r->LookupIP(ctx, host);
  }
  // Here r is not usable, so this call tries the table, the literal and the system resolver. An
  // IPv6 literal therefore gives ErrIPVersion while IPv6 is disabled.
  if (no6) co_return co_await LookupIPv4WithResolver(ctx, host, r);
  IPAddr ip = IPAddr::ParseOrUnset(host);
  if (ip.IsValid()) co_return IPList{ip};
  co_return co_await LookupSystem(ctx, host, 0);
}

Task<Result<IPAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  Result<IPList> ips = co_await LookupIPv4WithResolver(ctx, host, r);
  co_return PickOne(ips, host);
}

Task<Result<IPAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  Result<IPList> ips = co_await LookupIPv6WithResolver(ctx, host, r);
  co_return PickOne(ips, host);
}

Task<Result<IPAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r) {
  Result<IPList> ips = co_await LookupIPWithResolver(ctx, host, r);
  if (!ips.ok()) co_return ips.error();
  auto [v4, v6] = SortationAddr(*ips);
  // IPv6 is drawn from only when there is no IPv4 address. If both lists are empty, PickOne turns
  // the empty v6 into the not-found error.
  co_return PickOne(v4.empty() ? v6 : v4, host);
}

Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) {
  // A plain function, not a coroutine: the slot is read when the call is made, not when the
  // returned task runs. The other wrappers of this kind work the same way.
  return LookupIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}
Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) {
  return LookupIPv4WithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}
Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) {
  return LookupIPv6WithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}
Task<Result<IPAddr>> ResolveIP(ContextPtr ctx, std::string host) {
  return ResolveIPWithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}
Task<Result<IPAddr>> ResolveIPv4(ContextPtr ctx, std::string host) {
  return ResolveIPv4WithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}
Task<Result<IPAddr>> ResolveIPv6(ContextPtr ctx, std::string host) {
  return ResolveIPv6WithResolver(std::move(ctx), std::move(host), DefaultResolver.Load());
}

namespace {

ResolverPtr ProxyServerOrDefault() {
  ResolverPtr r = ProxyServerHostResolver.Load();
  // Only null selects the default. An installed resolver that cannot serve is still returned, and
  // the lookup then passes over it.
  return r ? r : DefaultResolver.Load();
}

using ResolveFn = Task<Result<IPAddr>> (*)(ContextPtr, std::string, ResolverPtr);

Task<Result<IPAddr>> ResolveWithFallback(ContextPtr ctx, std::string host, ResolveFn fn) {
  ResolverPtr proxy = ProxyServerHostResolver.Load();
  if (proxy) {
    // ctx and host are copied, not moved, because the second attempt needs them again.
    Result<IPAddr> ip = co_await fn(ctx, host, proxy);
    if (ip.ok()) co_return ip;
  }
  // Reads the slot only now, so a resolver installed during the first attempt is used. The first
  // error is dropped, and the caller sees this attempt's result.
  co_return co_await fn(ctx, host, DefaultResolver.Load());
}

}  // namespace

Task<Result<IPList>> LookupIPProxyServerHost(ContextPtr ctx, std::string host) {
  return LookupIPWithResolver(std::move(ctx), std::move(host), ProxyServerOrDefault());
}
Task<Result<IPList>> LookupIPv4ProxyServerHost(ContextPtr ctx, std::string host) {
  return LookupIPv4WithResolver(std::move(ctx), std::move(host), ProxyServerOrDefault());
}
Task<Result<IPList>> LookupIPv6ProxyServerHost(ContextPtr ctx, std::string host) {
  return LookupIPv6WithResolver(std::move(ctx), std::move(host), ProxyServerOrDefault());
}
Task<Result<IPAddr>> ResolveProxyServerHost(ContextPtr ctx, std::string host) {
  return ResolveWithFallback(std::move(ctx), std::move(host), &ResolveIPWithResolver);
}
Task<Result<IPAddr>> ResolveIPv4ProxyServerHost(ContextPtr ctx, std::string host) {
  return ResolveWithFallback(std::move(ctx), std::move(host), &ResolveIPv4WithResolver);
}
Task<Result<IPAddr>> ResolveIPv6ProxyServerHost(ContextPtr ctx, std::string host) {
  return ResolveWithFallback(std::move(ctx), std::move(host), &ResolveIPv6WithResolver);
}

std::pair<IPList, IPList> SortationAddr(const IPList& ips) {
  std::pair<IPList, IPList> out;
  for (const IPAddr& ip : ips) (ip.Is4() || ip.Is4In6() ? out.first : out.second).push_back(ip);
  return out;
}

Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr m) {
  LocalServerPtr s = DefaultLocalServer.Load();
  if (!s) co_return ErrIPNotFound;
  co_return co_await s->ServeMsg(std::move(ctx), std::move(m));
}

std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) {
  auto m = DefaultHostMapper.Load();
  // The null test and the call use the same loaded pointer; loading twice could find the slot
  // emptied in between. An empty slot gives an empty name and false.
  return m ? m->FindHostByIP(ip) : std::pair<std::string, bool>{};
}
bool FakeIPEnabled() {
  auto m = DefaultHostMapper.Load();
  return m && m->FakeIPEnabled();
}
bool MappingEnabled() {
  auto m = DefaultHostMapper.Load();
  return m && m->MappingEnabled();
}
bool IsFakeIP(const IPAddr& ip) {
  auto m = DefaultHostMapper.Load();
  return m && m->IsFakeIP(ip);
}
bool IsFakeBroadcastIP(const IPAddr& ip) {
  auto m = DefaultHostMapper.Load();
  return m && m->IsFakeBroadcastIP(ip);
}
bool IsExistFakeIP(const IPAddr& ip) {
  auto m = DefaultHostMapper.Load();
  return m && m->IsExistFakeIP(ip);
}
void StoreFakePoolState() {
  if (auto m = DefaultHostMapper.Load()) m->StoreFakePoolState();
}

}  // namespace core::resolver
