// The resolution front end: the interfaces the DNS subsystem implements, the
// process-wide DNS slots, and the lookups every part of the core uses.
//
// A lookup tries the hosts table, the name as an IP literal, the given
// resolver when it is usable (Invalid() true), and last the system resolver.
// Lookups add no time limit of their own: the context carries the caller's
// deadline and cancellation. Any task may call them at any time; each slot is
// read whole, once per use, while the configuration loader may replace it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/common/atomic/atomic.h"
#include "core/common/atomic/typed_value.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/netip.h"
#include "core/common/runtime.h"
#include "core/component/resolver/hosts.h"
#include "core/component/resolver/msg.h"

namespace core::resolver {

using MsgPtr = std::shared_ptr<dns::Msg>;
using IPList = std::vector<IPAddr>;

extern const Error ErrIPNotFound;   // "couldn't find ip"
extern const Error ErrIPVersion;    // "ip version error"
extern const Error ErrIPv6Disabled;  // "ipv6 disabled"

// The core-wide DNS time-out.
inline constexpr std::chrono::seconds DefaultDNSTimeout{5};

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) = 0;
  // True when the resolver can serve lookups (it has a main name server).
  virtual bool Invalid() const = 0;
  virtual Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host) = 0;
  virtual Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host) = 0;
};

class Enhancer {
 public:
  virtual ~Enhancer() = default;
  virtual bool FakeIPEnabled() const = 0;
  virtual std::pair<std::string, bool> FindHostByIP(const IPAddr& ip) const = 0;
  virtual Error FlushFakeIP() = 0;
  virtual void InsertHostByIP(const IPAddr& ip, const std::string& host) = 0;
  virtual bool IsExistFakeIP(const IPAddr& ip) const = 0;
  virtual bool IsFakeBroadcastIP(const IPAddr& ip) const = 0;
  virtual bool IsFakeIP(const IPAddr& ip) const = 0;
  virtual bool MappingEnabled() const = 0;
  virtual void StoreFakePoolState() = 0;
};

class LocalServer {
 public:
  virtual ~LocalServer() = default;
  virtual Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr m) = 0;
};

using ResolverPtr = std::shared_ptr<Resolver>;
using EnhancerPtr = std::shared_ptr<Enhancer>;
using LocalServerPtr = std::shared_ptr<LocalServer>;

// Process-wide slots, written by the configuration loader. Empty (null) at
// process start; DisableIPv6 starts true and DefaultHosts as an empty table.
extern atomic::TypedValue<ResolverPtr> DefaultResolver;
extern atomic::TypedValue<ResolverPtr> ProxyServerHostResolver;
extern atomic::TypedValue<EnhancerPtr> DefaultHostMapper;
extern atomic::TypedValue<LocalServerPtr> DefaultLocalServer;
extern atomic::TypedValue<Hosts> DefaultHosts;
extern atomic::Bool DisableIPv6;

// --- lookups with an explicit resolver (null: none) ---
Task<Result<IPList>> LookupIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IPList>> LookupIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IPList>> LookupIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
// One address: uniformly random; an empty answer gives "couldn't find ip: host"
// (wrapping ErrIPNotFound). ResolveIPWithResolver prefers IPv4 addresses.
Task<Result<IPAddr>> ResolveIPv4WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPv6WithResolver(ContextPtr ctx, std::string host, ResolverPtr r);
Task<Result<IPAddr>> ResolveIPWithResolver(ContextPtr ctx, std::string host, ResolverPtr r);

// --- the same through DefaultResolver ---
Task<Result<IPList>> LookupIP(ContextPtr ctx, std::string host);
Task<Result<IPList>> LookupIPv4(ContextPtr ctx, std::string host);
Task<Result<IPList>> LookupIPv6(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveIP(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveIPv4(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveIPv6(ContextPtr ctx, std::string host);

// --- proxy-server hosts: ProxyServerHostResolver when set, else DefaultResolver.
// The Resolve forms retry with DefaultResolver on any error; the Lookup forms
// do not.
Task<Result<IPList>> LookupIPProxyServerHost(ContextPtr ctx, std::string host);
Task<Result<IPList>> LookupIPv4ProxyServerHost(ContextPtr ctx, std::string host);
Task<Result<IPList>> LookupIPv6ProxyServerHost(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveProxyServerHost(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveIPv4ProxyServerHost(ContextPtr ctx, std::string host);
Task<Result<IPAddr>> ResolveIPv6ProxyServerHost(ContextPtr ctx, std::string host);

// IPv4 and IPv4-mapped addresses first list, the rest second; order kept.
std::pair<IPList, IPList> SortationAddr(const IPList& ips);

// Answers a DNS query through DefaultLocalServer; ErrIPNotFound when empty.
Task<Result<MsgPtr>> ServeMsg(ContextPtr ctx, MsgPtr m);

// --- DefaultHostMapper front; neutral results when the slot is empty ---
std::pair<std::string, bool> FindHostByIP(const IPAddr& ip);
bool FakeIPEnabled();
bool MappingEnabled();
bool IsFakeIP(const IPAddr& ip);
bool IsFakeBroadcastIP(const IPAddr& ip);
bool IsExistFakeIP(const IPAddr& ip);
void StoreFakePoolState();

// --- the system resolver ---
// The hosts file, then the system's configured name servers, asked by our own
// DNS exchanges on sockets the installed SocketHook treats (system.h); no io
// thread waits. family: 0 any, 4 IPv4, 6 IPv6. Its error is returned
// unchanged; an empty answer gives ErrIPNotFound. When ctx ends first the
// call returns ctx's error at once and the query is dropped.
Task<Result<IPList>> LookupSystem(ContextPtr ctx, std::string host, int family);

}  // namespace core::resolver
