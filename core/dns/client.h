// Upstream DNS clients: the configured name server record, the factory that
// turns records into clients, the plain client (UDP, TCP, TLS), the
// fixed-answer client, the system name servers, the dial handler through
// which every upstream reaches its server (directly, bound to an interface,
// or through a proxy adapter), and the batch exchange over several clients.
//
// Clients are shared by every resolver task: their methods may run on any
// task at once. The plain, fixed-answer and system clients keep no
// connection between exchanges: each exchange dials, asks once and closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/atomic/typed_value.h"
#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"
#include "core/component/dialer/option.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/adapters.h"
#include "core/dns/exchange.h"
#include "core/dns/msg.h"

namespace core::tls {
struct Config;
}  // namespace core::tls

namespace core::dns {

// The interface name a client binds its sockets to, read at each exchange.
using InterfaceHolder = std::shared_ptr<atomic::TypedValue<std::string>>;
// The process-wide default interface (dialer::DefaultInterface) as a holder:
// a later change reaches every client at its next exchange.
InterfaceHolder DefaultInterfaceHolder();

// One configured upstream.
struct NameServer {
  // "" (UDP), "udp", "tcp", "tcp-tls", "https", "quic", "dhcp", "rcode", "system".
  std::string Net;
  // host:port, or what the kind needs instead (URL, interface, rcode name).
  std::string Addr;
  InterfaceHolder Interface;
  // Every connection of the upstream goes through this adapter when set.
  constant::ProxyAdapterPtr ProxyAdapter;
  // A proxy of the tunnel's proxy table (read at each dial), else an
  // interface to bind to.
  std::string ProxyName;
  std::map<std::string, std::string> Params;
  bool PreferH3 = false;
};

// The process-wide parser from name-server texts (the configuration's form)
// to name servers, for components that take such lists outside the dns
// section; the configuration parser installs its own at start-up. Null until
// then.
using NameServerListParserFunc = Result<std::vector<NameServer>> (*)(const std::vector<std::string>& servers);
extern std::atomic<NameServerListParserFunc> NameServerListParser;

// What every upstream kind implements.
class dnsClient {
 public:
  virtual ~dnsClient() = default;
  // Display text for log lines.
  virtual std::string Address() = 0;
  // ExchangeContext with a context that never ends.
  virtual Task<Result<MsgPtr>> Exchange(MsgPtr m);
  // The answer, or an error; gives up when ctx ends. m is not changed.
  virtual Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) = 0;
  // True for the fixed-answer client, which answers at once without I/O.
  virtual bool FixedAnswer() const { return false; }
};
using ClientPtr = std::shared_ptr<dnsClient>;

// Opens a stream connection (a datagram socket as a stream for "udp").
using dialHandler = std::function<Task<Result<net::ConnPtr>>(ContextPtr ctx, std::string network,
                                                             std::string address)>;

// The message library's client settings of a plain client.
inline constexpr uint16_t kClientUDPSize = 4096;
inline constexpr std::chrono::seconds kClientTimeout{5};

// The plain client: classic DNS over UDP, TCP or TLS.
class client final : public dnsClient {
 public:
  client(const NameServer& server, resolver::ResolverPtr r);

  std::string Address() override;
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;

  // --- the library settings ---
  std::string Net;
  std::string ServerName;  // TLS server name: the host part of Addr
  uint16_t UDPSize = kClientUDPSize;
  std::chrono::nanoseconds Timeout = kClientTimeout;

  resolver::ResolverPtr r;
  std::string port;
  std::string host;
  InterfaceHolder iface;
  constant::ProxyAdapterPtr proxyAdapter;
  std::string proxyName;

 private:
  std::shared_ptr<const tls::Config> TLSConfig();

  std::once_flag addr_once_;
  std::string addr_;
  std::mutex tls_mu_;  // guards the two fields below
  std::shared_ptr<const void> tls_pool_;
  std::shared_ptr<const tls::Config> tls_config_;
};

// The fixed-answer client ("rcode://").
class rcodeClient final : public dnsClient {
 public:
  rcodeClient(int rcode, std::string addr) : rcode(rcode), addr(std::move(addr)) {}
  std::string Address() override { return addr; }
  // A copy of the query with the response flag and the response code set.
  Task<Result<MsgPtr>> ExchangeContext(ContextPtr ctx, MsgPtr m) override;
  bool FixedAnswer() const override { return true; }

  const int rcode;
  const std::string addr;
};

// success, format_error, server_failure, name_error, not_implemented,
// refused; "unsupported RCode type: %s" for any other name.
Result<ClientPtr> newRCodeClient(const std::string& name);

// The clients for the records, in order; a "system" record expands to the
// system's name servers. r resolves the upstreams' host names (null: none,
// the hosts must be IP literals). "https" is DNS over HTTPS (doh.h), "quic"
// DNS over QUIC (doq.h), "dhcp" the servers an interface's DHCP server names
// (dhcp.h); a DoH URL that does not parse fails with the parser's error.
Result<std::vector<ClientPtr>> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r);

// The system's name servers: the nameserver lines of resolv_conf; when the
// only one listed is systemd-resolved's stub 127.0.0.53, those of
// systemd_conf instead. IPv6 site-local servers (fec0::/16) are skipped;
// duplicates stay. A file that cannot be read is an error.
Result<std::vector<std::string>> dnsReadConfig(const std::string& resolv_conf = "/etc/resolv.conf",
                                               const std::string& systemd_conf =
                                                   "/run/systemd/resolve/resolv.conf");
// Plain UDP clients for dnsReadConfig's servers on port 53.
Result<std::vector<ClientPtr>> loadSystemResolver();

// Every connection an upstream opens goes through one of these.
dialHandler getDialHandler(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                           std::vector<dialer::Option> options = {});
// A packet connection for talking to address (QUIC upstreams).
Task<Result<net::PacketConnPtr>> listenPacket(ContextPtr ctx, constant::ProxyAdapterPtr proxyAdapter,
                                              std::string proxyName, std::string network, std::string address,
                                              resolver::ResolverPtr r, std::vector<dialer::Option> options = {});

// What batchExchange hands back.
struct BatchResult {
  MsgPtr msg;
  bool cache = false;  // whether the answer may be stored
  Error err;
};

extern const Error ErrAllFailed;  // "all DNS requests failed"

// Asks every client at once (within resolver::DefaultDNSTimeout); the first good answer
// wins. A fixed-answer client answers at once with cache false. SERVFAIL and
// REFUSED answers count as failures ("server failure: SERVFAIL").
Task<BatchResult> batchExchange(ContextPtr ctx, std::vector<ClientPtr> clients, MsgPtr m);

}  // namespace core::dns
