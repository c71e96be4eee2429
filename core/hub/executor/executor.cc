/*
 * Installs a parsed configuration by pushing its parts into process-wide holders: the default
 * tunnel, the resolver slots, the dialer settings and the listeners. ApplyConfig runs the update
 * steps one after another under the apply lock, suspending the tunnel first and marking it running
 * at the end. The steps rely on that lock and take none of their own. Work that may block, such as
 * building the resolver or reading the cache file, goes through RunBlocking, while provider loads
 * run side by side in a task group. Steps that fail log the failure and return normally, so the
 * later ones still run.
 */
#include "core/hub/executor/executor.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "core/adapter/inbound/inbound.h"
#include "core/adapter/outboundgroup/selector.h"
#include "core/adapter/proxy.h"
#include "core/common/hostport.h"
#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/component/auth/auth.h"
#include "core/component/dialer/dialer.h"
#include "core/component/geodata/geodata.h"
#include "core/component/iface/iface.h"
#include "core/component/profile/cachefile/cachefile.h"
#include "core/component/profile/profile.h"
#include "core/component/resolver/resolver.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/component/tls/config.h"
#include "core/dns/enhancer.h"
#include "core/dns/resolver.h"
#include "core/dns/server.h"
#include "core/listener/auth/auth.h"
#include "core/listener/inner/inner.h"
#include "core/listener/listener.h"
#include "core/log/log.h"
#include "core/ntp/service.h"
#include "core/transport/quic/quic.h"
#include "core/tunnel/tunnel.h"

namespace core::hub::executor {
namespace {

// Held by a whole apply, and by UpdateConfig and Shutdown so that they order
// themselves after an apply that is still running.
AsyncMutex& ApplyMu() {
  static AsyncMutex* mu = new AsyncMutex();  // outlives tasks still running at exit
  return *mu;
}

// The reset comes first, so certificates of the previous configuration that the new one lacks do
// not stay. Without a TLS section only the reset happens. A certificate that cannot be added is
// logged and the next one is tried.
void updateCertificates(const config::TLS* tlsCfg) {
  tls::ResetCertificate();
  if (!tlsCfg) return;
  for (const std::string& cert : tlsCfg->CustomTrustCert) {
    if (Error err = tls::AddCertificate(cert)) log::Warnln("{}\nadd error: {}", cert, err.Message());
  }
}

void updateUsers(const std::vector<auth::AuthUser>& users) {
  auth::AuthenticatorPtr authenticator = auth::NewAuthenticator(users);
  // Has to be read before the move below, which leaves authenticator null. A null result is
  // installed too and replaces the authenticator set earlier; only the log line is left out.
  const bool made = authenticator != nullptr;
  listener::auth::SetAuthenticator(std::move(authenticator));
  if (made) log::Infoln("Authentication of local server updated");
}

void updateProxies(const tunnel::ProxyTable& proxies, const tunnel::ProxyProviders& providers) {
  tunnel::Default().UpdateProxies(proxies, providers);
}

void updateRules(const config::Config& cfg) {
  // The tunnel takes its own map type, so the entries are copied; the providers themselves are
  // shared with cfg.
  tunnel::RuleProviders ruleProviders(cfg.RuleProviders.begin(), cfg.RuleProviders.end());
  // The same map the rules were built with: a SUB-RULE does not own it.
  tunnel::Default().UpdateRules(cfg.Rules, cfg.SubRules, std::move(ruleProviders));
}

// Both branches install a dispatcher, so switching sniffing off also replaces the one an earlier
// apply left in the tunnel.
void updateSniffer(const config::Sniffer& s) {
  if (s.Enable) {
    auto [dispatcher, err] = sniffer::NewSnifferDispatcher(s.Sniffers, s.ForceDomain, s.SkipDomain,
                                                           s.ForceDnsMapping, s.ParsePureIp);
    if (err) log::Warnln("initial sniffer failed, err:{}", err.Message());
    tunnel::Default().UpdateSniffer(std::move(dispatcher));
    log::Infoln("Sniffer is loaded and working");
  } else {
    tunnel::Default().UpdateSniffer(sniffer::NewCloseSnifferDispatcher());
    log::Infoln("Sniffer is closed");
  }
}

void updateGeneral(const config::General& general) {
  tunnel::Tunnel& t = tunnel::Default();
  t.SetMode(general.Mode);
  t.SetFindProcessMode(general.FindProcessMode.String());
  // The stored flag has the opposite sense of the setting: IPv6 off in the configuration stores
  // true.
  resolver::DisableIPv6.Store(!general.IPv6);
  if (general.TCPConcurrent) {
    dialer::SetTcpConcurrent(true);
    log::Infoln("Use tcp concurrent");
  }
  adapter::inbound::SetTfo(general.Inbound.InboundTfo);
  adapter::UnifiedDelay.store(general.UnifiedDelay);
  dialer::DefaultInterface.Store(general.Interface);
  dialer::DefaultRoutingMark.Store(static_cast<int32_t>(general.RoutingMark));
  if (general.RoutingMark > 0) log::Infoln("Use routing mark: {:#x}", general.RoutingMark);
  iface::FlushCache();
  geodata::SetLoader(general.GeodataLoader);
}

Task<void> updateNTP(const config::NTP& ntpCfg) {
  if (!ntpCfg.Enable) co_return;
  std::string addr = JoinHostPort(ntpCfg.Server, std::to_string(ntpCfg.Port));
  Task<void> step0 =
      ntp::ReCreateNTPService(std::move(addr), static_cast<int>(ntpCfg.Interval), ntpCfg.WriteToSystem);
  co_await std::move(step0);
}

// Replaces the resolver, the host mapper, the local server and the UDP listener together. The
// disabled branch empties the first three and stops the listener, but does not touch
// ProxyServerHostResolver, so a resolver stored there earlier stays in use.
Task<void> updateDNS(const config::DNS& d, bool generalIPv6) {
  if (!d.Enable) {
    resolver::DefaultResolver.Store(nullptr);
    resolver::DefaultHostMapper.Store(nullptr);
    resolver::DefaultLocalServer.Store(nullptr);
    // An empty address stops the running listener.
    Task<void> step1 = dns::ReCreateServer(std::string(), nullptr, nullptr);
    co_await std::move(step1);
    co_return;
  }
  // Rule-set policy keys ("rule-set:<provider>") stay in the policy list: the
  // resolver maps them to the registered rule providers itself.
  dns::Config c;
  c.Main = d.NameServer;
  c.Fallback = d.Fallback;
  c.Default = d.DefaultNameserver;
  c.ProxyServer = d.ProxyServerNameserver;
  // Both switches have to be on: the general IPv6 setting overrides a DNS section that asks for
  // IPv6.
  c.IPv6 = generalIPv6 && d.IPv6;
  c.IPv6Timeout = d.IPv6Timeout;
  c.EnhancedMode = d.EnhancedMode;
  c.Pool = d.FakeIPRange;
  c.Hosts = d.Hosts;
  c.FallbackFilter.GeoIP = d.FallbackFilter.GeoIP;
  c.FallbackFilter.GeoIPCode = d.FallbackFilter.GeoIPCode;
  c.FallbackFilter.IPCIDR = d.FallbackFilter.IPCIDR;
  c.FallbackFilter.Domain = d.FallbackFilter.Domain;
  c.FallbackFilter.GeoSite = d.FallbackFilter.GeoSiteNames;
  c.Policy = d.NameServerPolicy;

  // Building the resolver may read GeoSite data: off the io thread.
  auto build = [&c] { return dns::NewResolver(c); };
  Result<dns::ResolverPtr> made = co_await RunBlocking(build);
  if (!made.ok()) {
    // Parsing built the same servers and filters, so this is unexpected; the
    // DNS in force stays.
    log::Errorln("Start DNS resolver error: {}", made.error().Message());
    co_return;
  }
  dns::ResolverPtr r = *made;
  dns::ResolverPtr proxyServerResolver = dns::NewProxyServerHostResolver(r);
  dns::EnhancerPtr m = dns::NewEnhancer(c);
  // The cast gives null when no mapper is stored, as after an apply with DNS off, and then there
  // is nothing to take over. The patch comes before the new mapper is stored, so readers of
  // DefaultHostMapper never get it unpatched.
  if (auto old = std::dynamic_pointer_cast<dns::ResolverEnhancer>(resolver::DefaultHostMapper.Load())) {
    m->PatchFrom(*old);
  }
  resolver::DefaultResolver.Store(r);
  resolver::DefaultHostMapper.Store(m);
  // The local server and the UDP listener below work on the same resolver and mapper, so a query
  // gets its answer from the same state whichever way it comes in.
  resolver::DefaultLocalServer.Store(dns::NewLocalServer(dns::NewHandler(r, m)));
  if (r->HasProxyServer()) resolver::ProxyServerHostResolver.Store(proxyServerResolver);
  Task<void> step2 = dns::ReCreateServer(d.Listen, r, m);
  co_await std::move(step2);
}

// Named listeners are patched on every apply; the ones set by port or by their own section are
// recreated only with force. Each step is awaited before the next begins, so the listeners are
// opened one at a time and in this order.
Task<void> updateListeners(const config::Config& cfg, bool force) {
  tunnel::Tunnel& t = tunnel::Default();
  Task<void> step3 = listener::PatchInboundListeners(cfg.Listeners, t.TCPIn(), t.UDPIn(), t.NatTable(), true);
  co_await std::move(step3);
  if (!force) co_return;
  const config::Inbound& in = cfg.General.Inbound;
  // The LAN switch and the bind address are set before the listeners are recreated, because the
  // calls below are given only a port and have to find the address elsewhere.
  listener::SetAllowLan(in.AllowLan);
  listener::SetBindAddress(in.BindAddress);
  Task<void> step4 = listener::ReCreateHTTP(static_cast<int>(in.Port), t.TCPIn());
  co_await std::move(step4);
  Task<void> step5 = listener::ReCreateSocks(static_cast<int>(in.SocksPort), t.TCPIn(), t.UDPIn());
  co_await std::move(step5);
  Task<void> step6 = listener::ReCreateRedir(static_cast<int>(in.RedirPort), t.TCPIn(), t.UDPIn(), t.NatTable());
  co_await std::move(step6);
  Task<void> step7 = listener::ReCreateAutoRedir(cfg.General.EBpf.AutoRedir, t.TCPIn(), t.UDPIn());
  co_await std::move(step7);
  Task<void> step8 = listener::ReCreateTProxy(static_cast<int>(in.TProxyPort), t.TCPIn(), t.UDPIn(), t.NatTable());
  co_await std::move(step8);
  Task<void> step9 = listener::ReCreateMixed(static_cast<int>(in.MixedPort), t.TCPIn(), t.UDPIn());
  co_await std::move(step9);
  Task<void> step10 = listener::ReCreateShadowSocks(in.ShadowSocksConfig, t.TCPIn(), t.UDPIn());
  co_await std::move(step10);
  Task<void> step11 = listener::ReCreateVmess(in.VmessConfig, t.TCPIn(), t.UDPIn());
  co_await std::move(step11);
  Task<void> step12 = listener::ReCreateTuic(in.TuicServer, t.TCPIn(), t.UDPIn());
  co_await std::move(step12);
}

// The TUN listener is recreated before the redirection to it, and this runs on every apply,
// whatever force says.
Task<void> updateTun(const config::General& general) {
  tunnel::Tunnel& t = tunnel::Default();
  Task<void> step13 = listener::ReCreateTun(general.Inbound.Tun, t.TCPIn(), t.UDPIn());
  co_await std::move(step13);
  Task<void> step14 = listener::ReCreateRedirToTun(general.Inbound.Tun.RedirectToTun);
  co_await std::move(step14);
}

// The QUIC endpoints created afterwards read it.
void updateExperimental(const config::Experimental* experimental) {
  if (experimental && experimental->DisableGSO) ::setenv(transport::quic::kDisableGSOEnv, "1", 1);
}

// Logs a failed load instead of returning it, so one provider that cannot load does not stop the
// others or the apply. kind only names the sort of provider in that message.
template <class Provider>
Task<void> loadProvider(std::shared_ptr<Provider> p, std::string_view kind) {
  if (p->VehicleType() == constant::provider::VehicleType::Compatible) {
    log::Infoln("Start initial compatible provider {}", p->Name());
  } else {
    log::Infoln("Start initial provider {}", p->Name());
  }
  Error err = co_await p->Initial();
  if (err) log::Errorln("initial {} provider {} error: {}", kind, p->Name(), err.Message());
}

// One task per provider, all at once; returns when every one has finished
// (or, when this apply is cancelled at process exit, has been cancelled and
// ended).
template <class Map>
Task<void> loadProviders(const Map& providers, std::string_view kind) {
  TaskGroup loads("provider loads");
  for (const auto& [name, p] : providers) {
    // Each task holds its own reference, so the provider stays alive while it loads. kind is
    // captured as a view, and the callers pass string literals, which outlive the tasks.
    auto provider = p;
    loads.SpawnFn(NewConnectionExecutor(), [provider, kind]() -> Task<void> { co_await loadProvider(provider, kind); });
  }
  co_await loads.JoinOrCancel();
}

// Walks the proxies and not the stored map, so a stored choice for a group that no longer exists
// is passed over. Proxies that offer no selection are skipped, and a group without a stored choice
// keeps its current one.
Task<void> patchSelectGroup(const tunnel::ProxyTable& proxies) {
  auto read = [] { return profile::cachefile::Cache()->SelectedMap(); };
  std::optional<std::map<std::string, std::string>> mapping = co_await RunBlocking(read);
  if (!mapping) co_return;
  for (const auto& [name, proxy] : proxies) {
    auto outbound = std::dynamic_pointer_cast<adapter::Proxy>(proxy);
    if (!outbound) continue;
    auto* selectAble = dynamic_cast<adapter::outboundgroup::SelectAble*>(outbound->Adapter().get());
    if (!selectAble) continue;
    auto it = mapping->find(name);
    if (it != mapping->end()) selectAble->ForceSet(it->second);
  }
}

Task<void> updateProfile(const config::Config& cfg) {
  // A configuration without a profile section counts as one that stores selections.
  const bool storeSelected = cfg.Profile ? cfg.Profile->StoreSelected : true;
  profile::StoreSelected.Store(storeSelected);
  if (storeSelected) co_await patchSelectGroup(cfg.Proxies);
}

}  // namespace

// The order matters: traffic is held back while tables, DNS and listeners are replaced, then inner
// traffic is let in for the provider loads, and only after them does the tunnel run normally. The
// shared pointer keeps cfg alive across every suspension.
Task<void> ApplyConfig(std::shared_ptr<config::Config> cfg, bool force, std::function<void()> listening) {
  // Called once on every path, a cancelled apply included.
  struct Once {
    std::function<void()> f;
    void operator()() {
      // The exchange empties f before the call, so the destructor finds nothing left to do after
      // an explicit call. On the early return below, the destructor is what makes the call.
      if (f) std::exchange(f, nullptr)();
    }
    ~Once() { (*this)(); }
  } listened{std::move(listening)};
  AsyncMutex::Guard guard = co_await ApplyMu().ScopedLock();
  // Nothing has been changed yet at this point, so leaving without the lock keeps the previous
  // configuration whole.
  if (!guard.Owns()) co_return;
  tunnel::Tunnel& t = tunnel::Default();
  t.OnSuspend();
  updateCertificates(cfg->TLS.get());
  updateUsers(cfg->Users);
  updateProxies(cfg->Proxies, cfg->Providers);
  updateRules(*cfg);
  updateSniffer(cfg->Sniffer);
  resolver::DefaultHosts.Store(cfg->Hosts);
  updateGeneral(cfg->General);
  co_await updateNTP(cfg->NTP);
  co_await updateDNS(cfg->DNS, cfg->General.IPv6);
  co_await updateListeners(*cfg, force);
  co_await updateTun(cfg->General);
  updateExperimental(cfg->Experimental.get());
  Task<void> step15 = listener::PatchTunnel(cfg->Tunnels, t.TCPIn(), t.UDPIn());
  co_await std::move(step15);
  // Called before the providers load, so whoever waits for the listeners does not also wait for
  // those loads. The apply lock is still held here.
  listened();
  t.OnInnerLoading();
  listener::inner::New(t.TCPIn());
  co_await loadProviders(cfg->Providers, "proxy");
  // Runs after the proxy providers have loaded, so a stored choice can also name a proxy that came
  // from one of them.
  co_await updateProfile(*cfg);
  co_await loadProviders(cfg->RuleProviders, "rule");
  // Replaced tables are released as their last reader lets go: nothing to collect.
  t.OnRunning();
  // Set last: messages logged during the apply are still filtered by the level in force before it.
  log::SetLevel(cfg->General.LogLevel);
}

// The tunnel is not suspended, and rules, DNS and listeners are left as they are. Stored
// selections are not restored either, since that happens only in updateProfile.
Task<void> UpdateConfig(std::shared_ptr<config::Config> cfg) {
  AsyncMutex::Guard guard = co_await ApplyMu().ScopedLock();
  if (!guard.Owns()) co_return;
  updateProxies(cfg->Proxies, cfg->Providers);
  co_await loadProviders(cfg->Providers, "proxy");
}

// Waits for a running apply through the lock, closes the listeners and only then stores the pool.
// The tunnel status is not changed.
Task<void> Shutdown() {
  AsyncMutex::Guard guard = co_await ApplyMu().ScopedLock();
  if (!guard.Owns()) co_return;
  Task<void> step16 = listener::Cleanup();
  co_await std::move(step16);
  Task<void> step17 = listener::CloseListener();
  co_await std::move(step17);
  // Only a pool kept in the cache file writes anything: off the io thread.
  auto store = [] { resolver::StoreFakePoolState(); };
  co_await RunBlocking(store);
  log::Warnln("Quorl shutting down");
}

}  // namespace core::hub::executor
