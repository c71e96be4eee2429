/*
 * Turns name server records into upstream clients and runs queries through them. transform picks a
 * client kind for each record, and batchExchange starts the clients under one picker context and
 * takes the first acceptable answer. A plain client finds its server's IP, dials through
 * getDialHandler, adds TLS when Net asks for it, exchanges one message and closes. DialWith and
 * listenPacket route in the same order: a given adapter, then the tunnel's proxy of that name,
 * then an interface of that name.
 */
#include "core/dns/client.h"

#include <fstream>
#include <random>
#include <sstream>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core/common/hostport.h"
#include "core/common/net/bind_packet_conn.h"
#include "core/common/picker/picker.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/config.h"
#include "core/component/tls/conn.h"
#include "core/dns/dhcp.h"
#include "core/dns/doh.h"
#include "core/dns/doq.h"
#include "core/dns/util.h"
#include "core/log/log.h"
#include "core/tunnel/tunnel.h"

namespace core::dns {

std::atomic<NameServerListParserFunc> NameServerListParser{nullptr};

const Error ErrAllFailed = Error::New("all DNS requests failed");

namespace {

// The proxy of that name in the tunnel's current table, or null.
constant::ProxyAdapterPtr LookupProxy(const std::string& name) {
  // Fetched at each call, so a name is matched against the table current at that dial, not the one
  // present when the client was built.
  auto proxies = tunnel::Default().Proxies();
  auto it = proxies->find(name);
  return it == proxies->end() ? nullptr : it->second;
}

// n must be at least 1: with 0, n - 1 wraps to the largest size_t. For n = 3 the result is 0, 1 or
// 2. Each thread has its own generator, so concurrent exchanges need no lock.
size_t RandomIndex(size_t n) {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

Error UDPNotSupported(const constant::ProxyAdapter& adapter) {
  return Error::New(fmt::format("proxy adapter [{}] UDP is not supported", adapter.Name()));
}

}  // namespace

InterfaceHolder DefaultInterfaceHolder() {
  // Not owned: the default interface lives as long as the process.
  return InterfaceHolder(InterfaceHolder(), &dialer::DefaultInterface);
}

Task<Result<MsgPtr>> dnsClient::Exchange(MsgPtr m) {
  ContextPtr ctx = Context::Background();
  co_return co_await ExchangeContext(ctx, m);
}

// --- the dial handler and the packet listener ---

namespace {

// What every call of one dial handler starts from; never changed by a call.
struct DialState {
  resolver::ResolverPtr r;
  // Takes precedence over proxyName, which is looked up only when this is null.
  constant::ProxyAdapterPtr adapter;
  std::string proxyName;
  std::vector<dialer::Option> options;
};

Task<Result<net::ConnPtr>> DialWith(std::shared_ptr<const DialState> s, ContextPtr ctx, std::string network,
                                    std::string address) {
  // A copy for this call: the shared state is const and can serve several dials at once, while the
  // steps below append options.
  std::vector<dialer::Option> opts = s->options;
  if (s->proxyName.empty() && !s->adapter) {
    opts.push_back(dialer::WithResolver(s->r));
    co_return co_await dialer::DialContext(ctx, network, address, opts);
  }
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) co_return port.error();
  const std::string host = hp->first;

  constant::ProxyAdapterPtr adapter = s->adapter;
  if (!adapter) {
    adapter = LookupProxy(s->proxyName);
    // A name missing from the table is taken as an interface name. adapter stays null, which the
    // branches below read as a direct dial.
    if (!adapter) opts.push_back(dialer::WithInterface(s->proxyName));
  }

  // A substring test, so "tcp4" or "tcp6" would take the stream path too.
  if (network.find("tcp") != std::string::npos) {
    if (!adapter) {
      opts.push_back(dialer::WithResolver(s->r));
      co_return co_await dialer::DialContext(ctx, network, address, opts);
    }
    auto md = std::make_shared<constant::Metadata>();
    md->NetWork = constant::NetWork::TCP;
    md->Host = host;
    md->DstPort = *port;
    // An adapter that answers true here gets a numeric destination: the host is resolved first,
    // then Host is cleared and DstIP set. Other adapters receive the host text as it is, which may
    // be a name.
    if (adapter->IsL3Protocol(*md)) {
      Result<IPAddr> ip = co_await resolver::ResolveIPWithResolver(ctx, host, s->r);
      if (!ip.ok()) co_return ip.error();
      md->Host.clear();
      md->DstIP = *ip;
    }
    Result<constant::ConnPtr> c = co_await adapter->DialContext(ctx, md, opts);
    if (!c.ok()) co_return c.error();
    co_return net::ConnPtr(std::move(*c));
  }

  // The datagram path needs an IP for both the adapter's metadata and the bound peer address, so a
  // host that cannot be resolved ends the dial here, whichever route would follow.
  Result<IPAddr> ip = co_await resolver::ResolveIPWithResolver(ctx, host, s->r);
  if (!ip.ok()) co_return ip.error();
  if (!adapter) co_return co_await dialer::DialContext(ctx, network, address, opts);
  if (!adapter->SupportUDP()) co_return UDPNotSupported(*adapter);
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstIP = *ip;
  md->DstPort = *port;
  Result<constant::PacketConnPtr> pc = co_await adapter->ListenPacketContext(ctx, md, opts);
  if (!pc.ok()) co_return pc.error();
  // Ties the packet connection to its one peer, so that the caller can use it like any other
  // net::Conn.
  co_return net::ConnPtr(net::NewBindPacketConn(std::move(*pc), net::Addr::Udp(AddrPort(*ip, *port))));
}

}  // namespace

dialHandler getDialHandler(resolver::ResolverPtr r, constant::ProxyAdapterPtr proxyAdapter, std::string proxyName,
                           std::vector<dialer::Option> options) {
  auto s = std::make_shared<const DialState>(
      DialState{std::move(r), std::move(proxyAdapter), std::move(proxyName), std::move(options)});
  return [s](ContextPtr ctx, std::string network, std::string address) {
    // DialWith is a coroutine that takes s by value, so its frame keeps the state alive even if
    // the handler is destroyed while a dial is suspended. Making this lambda the coroutine would
    // lose that, since captures live in the lambda object.
    return DialWith(s, std::move(ctx), std::move(network), std::move(address));
  };
}

Task<Result<net::PacketConnPtr>> listenPacket(ContextPtr ctx, constant::ProxyAdapterPtr proxyAdapter,
                                              std::string proxyName, std::string network, std::string address,
                                              resolver::ResolverPtr r, std::vector<dialer::Option> options) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) co_return port.error();
  const std::string host = hp->first;
  if (!proxyAdapter && !proxyName.empty()) {
    proxyAdapter = LookupProxy(proxyName);
    if (!proxyAdapter) options.push_back(dialer::WithInterface(proxyName));
  }
  // Resolution comes before the route is chosen, so its failure is reported for a direct socket
  // too, although that socket is opened without the result. Only an adapter gets the IP and port,
  // in its metadata.
  Result<IPAddr> ip = co_await resolver::ResolveIPWithResolver(ctx, host, r);
  if (!ip.ok()) co_return ip.error();
  if (!proxyAdapter) {
    const std::string local;
    co_return co_await dialer::ListenPacket(ctx, network, local, options);
  }
  if (!proxyAdapter->SupportUDP()) co_return UDPNotSupported(*proxyAdapter);
  auto md = std::make_shared<constant::Metadata>();
  md->NetWork = constant::NetWork::UDP;
  md->DstIP = *ip;
  md->DstPort = *port;
  Result<constant::PacketConnPtr> pc = co_await proxyAdapter->ListenPacketContext(ctx, md, options);
  if (!pc.ok()) co_return pc.error();
  co_return net::PacketConnPtr(std::move(*pc));
}

// --- the plain client ---

client::client(const NameServer& server, resolver::ResolverPtr r)
    : Net(server.Net),
      r(std::move(r)),
      iface(server.Interface),
      proxyAdapter(server.ProxyAdapter),
      proxyName(server.ProxyName) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(server.Addr);
  if (hp.ok()) {
    host = hp->first;
    port = hp->second;
  }
  ServerName = host;
}

std::string client::Address() {
  // Built on the first call and kept, so later changes to the public fields do not show.
  // Concurrent first callers wait for the one that builds it. A Net of "tcp-tls" gives "tls",
  // "tcp" gives "tcp", and both "" and "udp" give "udp".
  std::call_once(addr_once_, [this] {
    std::string scheme = "udp";
    if (Net.starts_with("tcp")) scheme = Net.ends_with("tls") ? "tls" : "tcp";
    addr_ = scheme + "://" + JoinHostPort(host, port);
  });
  return addr_;
}

std::shared_ptr<const tls::Config> client::TLSConfig() {
  // One settings object for every exchange, made again only when the
  // certificate pool has been replaced.
  tls::CertPoolPtr pool = tls::getCertPool();
  std::lock_guard lk(tls_mu_);
  // A different pool pointer means the pool was replaced. A new object is made instead of changing
  // the old one, because running exchanges may still hold that. ServerName is read only here, so a
  // later change to it waits for the next rebuild.
  if (!tls_config_ || tls_pool_ != pool) {
    auto config = std::make_shared<tls::Config>();
    config->ServerName = ServerName;
    config->RootCAs = pool;
    tls_config_ = std::move(config);
    tls_pool_ = pool;
  }
  return tls_config_;
}

namespace {

// Runs one query on an open connection and closes it whether or not the query worked. With tls
// set, conn becomes the TLS wrapper, so the deadline, exchange and close act on that layer. The
// deadline is set once for everything: with a timeout of 5 s, a handshake that takes 2 s leaves 3
// s for query and answer.
Task<Result<MsgPtr>> ExchangeOn(net::ConnPtr conn, MsgPtr m, bool datagram, std::shared_ptr<const tls::Config> tls,
                                std::chrono::nanoseconds timeout, uint16_t udp_size) {
  if (tls) conn = tls::Conn::Client(conn, std::move(tls));  // the handshake runs on the first write
  (void)conn->SetDeadline(Clock::now() + timeout);  // a socket that cannot take one fails its I/O instead
  Result<MsgPtr> r = co_await ExchangeConn(*conn, *m, datagram, udp_size);
  (void)conn->Close();  // one query per connection
  co_return r;
}

}  // namespace

Task<Result<MsgPtr>> client::ExchangeContext(ContextPtr ctx, MsgPtr m) {
  IPAddr ip;
  if (r) {
    Result<resolver::IPList> ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
    if (!ips.ok()) co_return Error::Wrap("use default dns resolve failed: %w", ips.error());
    // RandomIndex below needs at least one address.
    if (ips->empty()) co_return Error::Wrap("%w: " + host, resolver::ErrIPNotFound);
    // One random address serves this exchange; if it does not respond, the exchange fails without
    // trying the others.
    ip = (*ips)[RandomIndex(ips->size())];
  } else {
    Result<IPAddr> parsed = IPAddr::Parse(host);
    if (!parsed.ok()) co_return Error::New(fmt::format("dns {} not a valid ip", host));
    ip = *parsed;
  }
  // The dial handler sees just "tcp" or "udp"; "tcp-tls" dials as "tcp" and gets its TLS layer
  // afterwards.
  const std::string network = Net.starts_with("tcp") ? "tcp" : "udp";
  std::vector<dialer::Option> options;
  if (iface) {
    // Loaded once into a local, so the name tested is the name used even if the holder changes in
    // between. An empty name means no binding.
    std::string name = iface->Load();
    if (!name.empty()) options.push_back(dialer::WithInterface(std::move(name)));
  }
  dialHandler dial = getDialHandler(r, proxyAdapter, proxyName, std::move(options));
  // The dial address carries the IP chosen above; the configured host lives on in ServerName,
  // which TLS uses.
  const std::string address = JoinHostPort(ip.String(), port);
  auto dialing = dial(ctx, network, address);
  Result<net::ConnPtr> dialed = co_await std::move(dialing);
  if (!dialed.ok()) co_return dialed.error();
  net::ConnPtr conn = std::move(*dialed);

  std::shared_ptr<const tls::Config> tls;
  if (Net.ends_with("tls")) tls = TLSConfig();
  // The context ending closes the connection, which ends the exchange at once.
  const uint64_t reg = ctx->OnDone([conn] { (void)conn->Close(); });
  // ExchangeOn may wrap its own copy of conn in TLS, while the callback above holds the raw
  // connection. Closing the raw one takes the transport away from either kind of exchange.
  Result<MsgPtr> res = co_await ExchangeOn(conn, m, network == "udp", tls, Timeout, UDPSize);
  // ctx can outlive this exchange, so the callback is removed as soon as it has no more work. A
  // zero id is treated as nothing registered.
  if (reg != 0) ctx->RemoveOnDone(reg);
  (void)conn->Close();  // teardown; the exchange's own result counts
  // The context's error wins over the exchange's result. When the callback closed the connection,
  // res holds just the resulting I/O error, and the caller should see the cancellation or deadline
  // instead. An answer that came in as the context ended is dropped as well.
  Error ended = ctx->Err();
  if (ended) co_return ended;
  co_return res;
}

// --- the fixed-answer client ---

Task<Result<MsgPtr>> rcodeClient::ExchangeContext(ContextPtr, MsgPtr m) {
  // m may be in use by other clients of the same batch, so the flags are set on a copy. The id and
  // question come along with it, which makes the reply match the query.
  auto reply = std::make_shared<Msg>(*m);
  reply->Response = true;
  reply->Rcode = rcode;
  co_return reply;
}

Result<ClientPtr> newRCodeClient(const std::string& name) {
  static const std::pair<const char*, int> kCodes[] = {
      {"success", RcodeSuccess},          {"format_error", RcodeFormatError},
      {"server_failure", RcodeServerFailure}, {"name_error", RcodeNameError},
      {"not_implemented", RcodeNotImplemented}, {"refused", RcodeRefused}};
  for (auto [text, code] : kCodes) {
    if (name == text) return ClientPtr(std::make_shared<rcodeClient>(code, "rcode://" + name));
  }
  return Error::New(fmt::format("unsupported RCode type: {}", name));
}

// --- the system name servers ---

namespace {

// Looks at the first two words of each line and ignores the rest, so leading blanks and tabs do no
// harm and comment lines drop out. Addresses that do not parse are skipped, so a readable file can
// still give an empty list. The texts returned are the parsed addresses printed again.
Result<std::vector<std::string>> ReadNameservers(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Error::New(fmt::format("open {}: no such file or unreadable", path));
  std::vector<std::string> servers;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line);
    std::string key, value;
    words >> key >> value;
    if (key != "nameserver" || value.empty()) continue;
    Result<IPAddr> ip = IPAddr::Parse(value);
    if (!ip.ok()) continue;
    // Site-local IPv6 (fec0::/16) name servers are deprecated placeholders.
    if (ip->Is6() && ip->Bytes()[0] == 0xFE && ip->Bytes()[1] == 0xC0) continue;
    servers.push_back(ip->String());
  }
  return servers;
}

}  // namespace

Result<std::vector<std::string>> dnsReadConfig(const std::string& resolv_conf, const std::string& systemd_conf) {
  Result<std::vector<std::string>> servers = ReadNameservers(resolv_conf);
  if (!servers.ok()) return servers;
  // Only systemd-resolved's stub: ask its upstreams directly, so that the
  // core's sockets (bound to an interface in TUN mode) reach a real server.
  if (servers->size() == 1 && servers->front() == "127.0.0.53") {
    Result<std::vector<std::string>> upstream = ReadNameservers(systemd_conf);
    // When the second file is unreadable or lists nothing usable, the stub itself is returned
    // below.
    if (upstream.ok() && !upstream->empty()) return upstream;
  }
  return servers;
}

Result<std::vector<ClientPtr>> loadSystemResolver() {
  Result<std::vector<std::string>> servers = dnsReadConfig();
  if (!servers.ok()) return servers.error();
  std::vector<NameServer> records;
  for (const std::string& s : *servers) {
    NameServer ns;
    ns.Net = "udp";
    ns.Addr = JoinHostPort(s, "53");
    records.push_back(std::move(ns));
  }
  // transform calls this function for a "system" record, but the records built here are all "udp",
  // so the recursion stops after one level. No resolver is needed because ReadNameservers lets
  // only IP literals through.
  return transform(records, nullptr);
}

// --- the factory ---

Result<std::vector<ClientPtr>> transform(const std::vector<NameServer>& servers, resolver::ResolverPtr r) {
  // Positions need not match those in servers: one "system" record may add several clients, or
  // none when it fails, which is only logged. A bad "https" or "rcode" record, by contrast, fails
  // the whole list.
  std::vector<ClientPtr> clients;
  clients.reserve(servers.size());
  for (const NameServer& s : servers) {
    if (s.Net == "dhcp") {
      clients.push_back(std::make_shared<dhcpClient>(s.Addr));
      continue;
    }
    if (s.Net == "quic") {
      clients.push_back(newDoQ(r, s.Addr, s.ProxyAdapter, s.ProxyName));
      continue;
    }
    if (s.Net == "https") {
      Result<std::shared_ptr<dnsOverHTTPS>> c =
          newDoHClient(s.Addr, r, s.PreferH3, s.Params, s.ProxyAdapter, s.ProxyName);
      if (!c.ok()) return c.error();
      clients.push_back(std::move(*c));
      continue;
    }
    if (s.Net == "rcode") {
      Result<ClientPtr> c = newRCodeClient(s.Addr);
      if (!c.ok()) return c.error();
      clients.push_back(std::move(*c));
      continue;
    }
    if (s.Net == "system") {
      Result<std::vector<ClientPtr>> sys = loadSystemResolver();
      if (!sys.ok()) {
        log::Errorln("[DNS:system] load system resolver failed: {}", sys.error().Message());
      } else if (sys->empty()) {
        log::Errorln("[DNS:system] no nameserver found in system");
      } else {
        clients.insert(clients.end(), sys->begin(), sys->end());
      }
      continue;
    }
    // An unrecognised Net also ends up here and is dialled over UDP unless it starts with "tcp".
    clients.push_back(std::make_shared<client>(s, r));
  }
  return clients;
}

// --- the batch exchange ---

namespace {

std::string IPsText(const std::vector<IPAddr>& ips) {
  std::string s = "[";
  for (size_t i = 0; i < ips.size(); ++i) {
    if (i > 0) s.push_back(' ');
    s += ips[i].String();
  }
  s.push_back(']');
  return s;
}

}  // namespace

Task<BatchResult> batchExchange(ContextPtr ctx, std::vector<ClientPtr> clients, MsgPtr m) {
  const Executor ex = co_await asio::this_coro::executor;
  // Every client runs under pctx, which ends with the caller's ctx, at the timeout, or once the
  // picker has a winner.
  auto [pk, pctx] = picker::WithTimeout<MsgPtr>(ex, ctx, resolver::DefaultDNSTimeout);
  // Used for log lines only; a query without a question leaves it empty.
  std::string domain;
  if (!m->Question.empty()) {
    domain = m->Question.front().Name;
    while (!domain.empty() && domain.back() == '.') domain.pop_back();
  }
  for (const ClientPtr& c : clients) {
    // Clients are started in list order, so those listed after a fixed-answer client are not asked
    // at all. With {slow, refused}, slow is started and then cancelled.
    if (c->FixedAnswer()) {
      // Answers at once; clients started before it are cancelled.
      Result<MsgPtr> r = co_await c->ExchangeContext(pctx, m);
      (void)pk->Close();  // always nil
      if (!r.ok()) co_return BatchResult{nullptr, false, r.error()};
      co_return BatchResult{*r, false, Error()};
    }
    // Everything is captured by value, because a task may still be running after this function has
    // returned.
    pk->Go([c, m, ctx = pctx, domain]() -> Task<Result<MsgPtr>> {
      log::Debugln("[DNS] resolve {} from {}", domain, c->Address());
      Result<MsgPtr> r = co_await c->ExchangeContext(ctx, m);
      if (!r.ok()) co_return r.error();
      const int rcode = (*r)->Rcode;
      // Returned as errors, so that the picker passes over them and another client can still win.
      // Other codes, RcodeNameError among them, count as answers.
      if (rcode == RcodeServerFailure || rcode == RcodeRefused) {
        co_return Error::New(fmt::format("server failure: {}", RcodeToString(rcode)));
      }
      log::Debugln("[DNS] {} --> {}, from {}", domain, IPsText(msgToIP(**r)), c->Address());
      co_return *r;
    });
  }
  MsgPtr winner = co_await pk->Wait();
  Error first = pk->Error();
  (void)pk->Close();  // always nil
  if (winner) co_return BatchResult{std::move(winner), true, Error()};
  // Both errors stay matchable with Is, so a caller can test for ErrAllFailed as well as for the
  // cause, such as an expired deadline.
  if (first) co_return BatchResult{nullptr, false, Error::WrapAll("%w, first error: %w", {ErrAllFailed, first})};
  // Reached when there is neither a winner nor an error, as with an empty client list.
  co_return BatchResult{nullptr, false, ErrAllFailed};
}

}  // namespace core::dns
