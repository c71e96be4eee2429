/*
 * Turns inbound option records into listeners and runs them. The Describe functions tie
 * configuration keys to option fields. A New function checks the listen address through
 * Base::NewBase and builds a listener object without opening a port; its Listen method later
 * starts the server and stores it, and Close stops it. Until Listen has succeeded, Address()
 * returns an empty text. Kinds that run from a server record keep it in Named, where RecordOf
 * finds it.
 */
#include "core/listener/inbound/inbound.h"

#include <fmt/format.h>

#include <functional>
#include <string_view>

#include "core/common/hostport.h"
#include "core/listener/http/http.h"
#include "core/listener/mixed/mixed.h"
#include "core/listener/redir/redir.h"
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"
#include "core/listener/sing_tun/server.h"
#include "core/listener/sing_vmess/sing_vmess.h"
#include "core/listener/socks/socks.h"
#include "core/listener/tproxy/tproxy.h"
#include "core/listener/tuic/tuic.h"
#include "core/listener/tunnel/tunnel.h"
#include "core/log/log.h"

namespace core::listener::inbound {

// The text before a comma is the key as written in the configuration, so changing it changes which
// configurations are understood. The other options take these fields in through Embed.
void BaseOption::Describe(structure::Fields<BaseOption>& f) {
  f.Field("NameStr", &BaseOption::NameStr, {{"inbound", "name"}});
  f.Field("Listen", &BaseOption::Listen, {{"inbound", "listen"}});
  f.Field("Port", &BaseOption::Port, {{"inbound", "port"}});
  f.Field("SpecialRules", &BaseOption::SpecialRules, {{"inbound", "rule"}});
  f.Field("SpecialProxy", &BaseOption::SpecialProxy, {{"inbound", "proxy"}});
}

void HTTPOption::Describe(structure::Fields<HTTPOption>& f) { f.Embed("BaseOption", &HTTPOption::Base); }

// The udp setting decides in NewSocks whether a UDP relay is started beside the TCP server.
void SocksOption::Describe(structure::Fields<SocksOption>& f) {
  f.Embed("BaseOption", &SocksOption::Base);
  f.Field("UDP", &SocksOption::UDP, {{"inbound", "udp,omitempty"}});
}

void MixedOption::Describe(structure::Fields<MixedOption>& f) {
  f.Embed("BaseOption", &MixedOption::Base);
  f.Field("UDP", &MixedOption::UDP, {{"inbound", "udp,omitempty"}});
}

void RedirOption::Describe(structure::Fields<RedirOption>& f) { f.Embed("BaseOption", &RedirOption::Base); }

void TProxyOption::Describe(structure::Fields<TProxyOption>& f) {
  f.Embed("BaseOption", &TProxyOption::Base);
  f.Field("UDP", &TProxyOption::UDP, {{"inbound", "udp,omitempty"}});
}

// NewShadowSocks copies these fields into the server record by position, so a new field has to be
// added there as well.
void ShadowSocksOption::Describe(structure::Fields<ShadowSocksOption>& f) {
  f.Embed("BaseOption", &ShadowSocksOption::Base);
  f.Field("Password", &ShadowSocksOption::Password, {{"inbound", "password"}});
  f.Field("Cipher", &ShadowSocksOption::Cipher, {{"inbound", "cipher"}});
  f.Field("UDP", &ShadowSocksOption::UDP, {{"inbound", "udp,omitempty"}});
}

// NewTuic copies these fields one by one into the server record. A field added here has no effect
// on the server until it is copied there too.
void TuicOption::Describe(structure::Fields<TuicOption>& f) {
  f.Embed("BaseOption", &TuicOption::Base);
  f.Field("Token", &TuicOption::Token, {{"inbound", "token,omitempty"}});
  f.Field("Users", &TuicOption::Users, {{"inbound", "users,omitempty"}});
  f.Field("Certificate", &TuicOption::Certificate, {{"inbound", "certificate"}});
  f.Field("PrivateKey", &TuicOption::PrivateKey, {{"inbound", "private-key"}});
  f.Field("CongestionController", &TuicOption::CongestionController, {{"inbound", "congestion-controller,omitempty"}});
  f.Field("MaxIdleTime", &TuicOption::MaxIdleTime, {{"inbound", "max-idle-time,omitempty"}});
  f.Field("AuthenticationTimeout", &TuicOption::AuthenticationTimeout, {{"inbound", "authentication-timeout,omitempty"}});
  f.Field("ALPN", &TuicOption::ALPN, {{"inbound", "alpn,omitempty"}});
  f.Field("MaxUdpRelayPacketSize", &TuicOption::MaxUdpRelayPacketSize, {{"inbound", "max-udp-relay-packet-size,omitempty"}});
  f.Field("CWND", &TuicOption::CWND, {{"inbound", "cwnd,omitempty"}});
}

// The keys mix hyphens and underscores, and configurations must match them exactly. As with Tuic,
// a new field must also be copied over, here in NewTun.
void TunOption::Describe(structure::Fields<TunOption>& f) {
  f.Embed("BaseOption", &TunOption::Base);
  f.Field("Device", &TunOption::Device, {{"inbound", "device,omitempty"}});
  f.Field("Stack", &TunOption::Stack, {{"inbound", "stack,omitempty"}});
  f.Field("DNSHijack", &TunOption::DNSHijack, {{"inbound", "dns-hijack,omitempty"}});
  f.Field("AutoRoute", &TunOption::AutoRoute, {{"inbound", "auto-route,omitempty"}});
  f.Field("AutoDetectInterface", &TunOption::AutoDetectInterface, {{"inbound", "auto-detect-interface,omitempty"}});
  f.Field("MTU", &TunOption::MTU, {{"inbound", "mtu,omitempty"}});
  // The address and route fields arrive as texts and are parsed in NewTun, so a malformed prefix
  // is reported there.
  f.Field("Inet4Address", &TunOption::Inet4Address, {{"inbound", "inet4_address,omitempty"}});
  f.Field("Inet6Address", &TunOption::Inet6Address, {{"inbound", "inet6_address,omitempty"}});
  f.Field("StrictRoute", &TunOption::StrictRoute, {{"inbound", "strict_route,omitempty"}});
  f.Field("Inet4RouteAddress", &TunOption::Inet4RouteAddress, {{"inbound", "inet4_route_address,omitempty"}});
  f.Field("Inet6RouteAddress", &TunOption::Inet6RouteAddress, {{"inbound", "inet6_route_address,omitempty"}});
  f.Field("IncludeUID", &TunOption::IncludeUID, {{"inbound", "include_uid,omitempty"}});
  f.Field("IncludeUIDRange", &TunOption::IncludeUIDRange, {{"inbound", "include_uid_range,omitempty"}});
  f.Field("ExcludeUID", &TunOption::ExcludeUID, {{"inbound", "exclude_uid,omitempty"}});
  f.Field("ExcludeUIDRange", &TunOption::ExcludeUIDRange, {{"inbound", "exclude_uid_range,omitempty"}});
  f.Field("IncludeAndroidUser", &TunOption::IncludeAndroidUser, {{"inbound", "include_android_user,omitempty"}});
  f.Field("IncludePackage", &TunOption::IncludePackage, {{"inbound", "include_package,omitempty"}});
  f.Field("ExcludePackage", &TunOption::ExcludePackage, {{"inbound", "exclude_package,omitempty"}});
  f.Field("EndpointIndependentNat", &TunOption::EndpointIndependentNat,
          {{"inbound", "endpoint_independent_nat,omitempty"}});
  f.Field("UDPTimeout", &TunOption::UDPTimeout, {{"inbound", "udp_timeout,omitempty"}});
  f.Field("FileDescriptor", &TunOption::FileDescriptor, {{"inbound", "file-descriptor,omitempty"}});
}

void TunnelOption::Describe(structure::Fields<TunnelOption>& f) {
  f.Embed("BaseOption", &TunnelOption::Base);
  // A list: TunnelInbound::Listen starts one forwarder for each entry it knows.
  f.Field("Network", &TunnelOption::Network, {{"inbound", "network"}});
  f.Field("Target", &TunnelOption::Target, {{"inbound", "target"}});
}

// One entry of the users list below, so it has no base fields of its own.
void VmessUser::Describe(structure::Fields<VmessUser>& f) {
  f.Field("Username", &VmessUser::Username, {{"inbound", "username,omitempty"}});
  f.Field("UUID", &VmessUser::UUID, {{"inbound", "uuid,omitempty"}});
  f.Field("AlterID", &VmessUser::AlterID, {{"inbound", "alterId,omitempty"}});
}

void VmessOption::Describe(structure::Fields<VmessOption>& f) {
  f.Embed("BaseOption", &VmessOption::Base);
  f.Field("Users", &VmessOption::Users, {{"inbound", "users"}});
}

// --- Base ---

namespace {

// A text that can only be meant as an IP literal (digits and dots, or a
// colon); anything else made of name characters is a host name.
bool HostName(std::string_view text) {
  if (text.find_first_not_of("0123456789.") == std::string_view::npos) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_';
    // A colon is not among the allowed characters, so a malformed IPv6 address is not taken for a
    // name either.
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Writes the default address into the caller's record, so the configuration kept later by ConfigOf
// shows it as well. The New functions therefore call this before they move the option away.
Result<Base> Base::NewBase(BaseOption& option) {
  if (option.Listen.empty()) option.Listen = "0.0.0.0";
  Base b;
  Result<IPAddr> ip = IPAddr::Parse(option.Listen);
  if (ip.ok()) {
    // listen_ gets the parsed address written out again, while option_ keeps the text as it was
    // configured.
    b.listen_ = ip->String();
  } else if (HostName(option.Listen)) {
    b.listen_ = option.Listen;  // looked up when the listener starts
  } else {
    // Neither an address nor a possible name: the error from parsing the address is the one
    // reported.
    return ip.error();
  }
  b.option_ = option;
  return b;
}

std::string Base::RawAddress() const {
  if (listen_.find(':') != std::string::npos) return fmt::format("[{}]:{}", listen_, option_.Port);
  return fmt::format("{}:{}", listen_, option_.Port);
}

// Made anew on each call, so a caller may move the result into its server. It carries the
// inbound's name, rules and proxy along with the connections.
adapter::inbound::Additions Base::Additions() const {
  return {adapter::inbound::WithInName(option_.NameStr), adapter::inbound::WithSpecialRules(option_.SpecialRules),
          adapter::inbound::WithSpecialProxy(option_.SpecialProxy)};
}

namespace {

using adapter::inbound::ListenAddress;
using constant::InboundListener;
using ListenerPtr = std::shared_ptr<InboundListener>;

// The part every kind here shares: its base, its option record and the
// server record it was built with.
class Named : public InboundListener {
 public:
  // Kinds that are not started from a server record pass std::monostate as the record.
  Named(Base base, std::shared_ptr<const constant::InboundConfig> config, ServerRecord record)
      : base_(std::move(base)), config_(std::move(config)), record_(std::move(record)) {}
  std::string Name() const override { return base_.Name(); }
  std::string RawAddress() const override { return base_.RawAddress(); }
  std::shared_ptr<const constant::InboundConfig> Config() const override { return config_; }
  // Read by ServerInbound::Listen to start the server and by RecordOf for callers outside.
  const ServerRecord& Record() const { return record_; }

 protected:
  Base base_;
  // Shared and const: Config() hands out this same object, and nobody can change it through that
  // pointer.
  std::shared_ptr<const constant::InboundConfig> config_;
  ServerRecord record_;
};

using TCPListenerPtr = std::shared_ptr<adapter::inbound::TCPListener>;
using StartTCP = std::function<Result<TCPListenerPtr>(ListenAddress addr, constant::TCPQueue tcpIn,
                                                      adapter::inbound::Additions additions)>;

// HTTP, SOCKS and mixed: one TCP proxy server, for SOCKS and mixed with a
// SOCKS UDP relay on the same address when udp is set.
class PortInbound final : public Named {
 public:
  // label is kept as a view and not copied, so it has to be a literal or other text that outlives
  // the listener.
  PortInbound(Base base, std::shared_ptr<const constant::InboundConfig> config, bool udp, StartTCP start,
              std::string_view label)
      : Named(std::move(base), std::move(config), std::monostate()), udp_(udp), start_(std::move(start)),
        label_(label) {}

  std::string Address() const override { return tcp_ ? tcp_->Address() : std::string(); }

  // Starts the TCP server, then the UDP relay if wanted. The TCP server is stored last, so a
  // failed Listen leaves Address() empty.
  Task<Error> Listen(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr) override {
    // A host name is looked up here rather than in the constructor, so an unknown name makes
    // Listen fail and not the New function.
    Task<Result<ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(RawAddress());
    Result<ListenAddress> where = co_await std::move(resolving);
    if (!where.ok()) co_return where.error();
    const ListenAddress addr = *where;
    // addr is passed as a copy because the UDP relay needs it again. The additions are likewise
    // built once per server.
    Result<TCPListenerPtr> tcp = start_(addr, std::move(tcpIn), base_.Additions());
    if (!tcp.ok()) co_return tcp.error();
    if (udp_) {
      Result<std::unique_ptr<socks::UDPListener>> u = socks::UDPListener::NewUDP(addr, std::move(udpIn),
                                                                                 base_.Additions());
      if (!u.ok()) {
        co_await (*tcp)->Close();  // frees the TCP port again
        co_return u.error();
      }
      udp_listener_ = std::move(*u);
    }
    tcp_ = std::move(*tcp);
    log::Infoln("{}[{}] proxy listening at: {}", label_, Name(), Address());
    co_return Error();
  }

  // Does nothing before a successful Listen, since both pointers are still null.
  Task<Error> Close() override {
    if (tcp_) co_await tcp_->Close();
    if (udp_listener_) co_await udp_listener_->Close();
    co_return Error();  // closing these servers does not fail
  }

 private:
  bool udp_;
  // Set by the New function; it is the only thing, apart from udp and the label, in which HTTP,
  // SOCKS and mixed differ.
  StartTCP start_;
  std::string_view label_;
  TCPListenerPtr tcp_;
  std::unique_ptr<socks::UDPListener> udp_listener_;
};

// A redirect port: it accepts and closes every connection on this platform.
class RedirInbound final : public Named {
 public:
  using Named::Named;

  std::string Address() const override { return l_ ? l_->Address() : std::string(); }

  // The UDP queue and the NAT table are part of the common interface, but a redirect port handles
  // TCP only, so they stay unnamed.
  Task<Error> Listen(constant::TCPQueue tcpIn, constant::UDPQueue, constant::NatTablePtr) override {
    Task<Result<ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(RawAddress());
    Result<ListenAddress> where = co_await std::move(resolving);
    if (!where.ok()) co_return where.error();
    Result<std::unique_ptr<redir::Listener>> l = redir::Listener::New(*where, std::move(tcpIn), base_.Additions());
    if (!l.ok()) co_return l.error();
    // Stored only after the start succeeded, so Address() and Close() can take a null pointer to
    // mean that nothing runs.
    l_ = std::move(*l);
    log::Infoln("Redir[{}] proxy listening at: {}", Name(), Address());
    co_return Error();
  }

  Task<Error> Close() override {
    if (l_) co_await l_->Close();
    co_return Error();  // a redirect port reports nothing
  }

 private:
  std::unique_ptr<redir::Listener> l_;
};

// A transparent-proxy port: its TCP server never starts on this platform
// (the bind error, else "not supported on current platform"), so Listen
// fails and there is never anything to close.
class TProxyInbound final : public Named {
 public:
  using Named::Named;

  // No server object is kept for this kind, so there is no bound address to report.
  std::string Address() const override { return std::string(); }

  Task<Error> Listen(constant::TCPQueue tcpIn, constant::UDPQueue, constant::NatTablePtr) override {
    Task<Result<ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(RawAddress());
    Result<ListenAddress> where = co_await std::move(resolving);
    if (!where.ok()) co_return where.error();
    // New yields only an error and no listener, and that error is the result of Listen.
    co_return tproxy::New(*where, std::move(tcpIn), base_.Additions());
  }

  Task<Error> Close() override { co_return Error(); }
};

// Fixed-target forwarders, one per network entry (tcp, udp), each with the
// inbound's name, sub-rules and proxy.
class TunnelInbound final : public Named {
 public:
  // Keeps a typed copy of the option, because config_ gives access to it only as a general
  // InboundConfig.
  TunnelInbound(Base base, std::shared_ptr<const constant::InboundConfig> config, TunnelOption option)
      : Named(std::move(base), std::move(config), std::monostate()), option_(std::move(option)) {}

  // The TCP forwarder's address when it runs, else the UDP one's.
  std::string Address() const override {
    if (tcp_) return tcp_->Address();
    if (udp_) return udp_->Address();
    return std::string();
  }

  // Resolves the address once and then goes through the networks in order. For "tcp" and "udp"
  // both forwarders run. An empty list, or one with unknown names only, starts nothing and still
  // counts as success.
  Task<Error> Listen(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr) override {
    Task<Result<ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(RawAddress());
    Result<ListenAddress> where = co_await std::move(resolving);
    if (!where.ok()) co_return where.error();
    const std::string& proxy = option_.Base.SpecialProxy;
    for (const std::string& network : option_.Network) {
      // Fresh for each entry; both branches report through it, so the clean-up below is written
      // once.
      Error err;
      if (network == "tcp") {
        // tcpIn is copied and not moved, since a later entry in the list may need the queue again.
        // The same goes for udpIn below.
        Result<std::unique_ptr<tunnel::Listener>> l =
            tunnel::Listener::New(*where, option_.Target, proxy, tcpIn, base_.Additions());
        if (l.ok()) {
          if (tcp_) co_await tcp_->Close();  // listed twice: the later one runs
          tcp_ = std::move(*l);
        } else {
          err = l.error();
        }
      } else if (network == "udp") {
        Result<std::unique_ptr<tunnel::PacketConn>> l =
            tunnel::PacketConn::NewUDP(*where, option_.Target, proxy, udpIn, base_.Additions());
        if (l.ok()) {
          // As with TCP, the later of two equal entries replaces the earlier, which is closed
          // before its pointer is overwritten.
          if (udp_) co_await udp_->Close();
          udp_ = std::move(*l);
        } else {
          err = l.error();
        }
      } else {
        log::Warnln("unknown network type: {}, passed", network);
        // An unknown network is skipped with a warning and does not stop the others: "tcp" next to
        // "icmp" still runs the TCP forwarder.
        continue;
      }
      if (err) {
        // What started already stops again: the registry drops a listener
        // whose Listen failed without closing it.
        Task<Error> stop = Close();
        (void)co_await std::move(stop);  // reports nothing for these servers
        // The error of the entry that failed is returned, not the outcome of the clean-up.
        co_return err;
      }
      log::Infoln("Tunnel[{}]({}/{})proxy listening at: {}", Name(), network, option_.Target, Address());
    }
    co_return Error();
  }

  Task<Error> Close() override {
    if (tcp_) {
      co_await tcp_->Close();
      // Dropping the pointer makes Address() move on to the UDP forwarder or to an empty text, and
      // a second Close skips this server. The clean-up in Listen relies on this.
      tcp_.reset();
    }
    if (udp_) {
      co_await udp_->Close();
      udp_.reset();
    }
    co_return Error();  // closing these servers does not fail
  }

 private:
  // Listen takes the networks, the target and the proxy from here.
  TunnelOption option_;
  std::unique_ptr<tunnel::Listener> tcp_;
  std::unique_ptr<tunnel::PacketConn> udp_;
};

// The server kinds: one listener started from the server record. The TUN
// adapter binds no address (listen and port only shape RawAddress) and names
// itself; the others are named by their first address.
template <class Server, class L>
class ServerInbound final : public Named {
 public:
  using Start = Task<Result<std::unique_ptr<L>>> (*)(Server, constant::TCPQueue, constant::UDPQueue,
                                                     adapter::inbound::Additions);

  // The server settings move into the record of Named, so Server must be one of the types a
  // ServerRecord can hold.
  ServerInbound(Base base, std::shared_ptr<const constant::InboundConfig> config, Server server,
                std::string_view label, Start start)
      : Named(std::move(base), std::move(config), std::move(server)), label_(label), start_(start) {}

  std::string Address() const override {
    if (!l_) return std::string();
    // Chosen at compile time: a listener type with AddrList() can have several addresses, and the
    // first one is reported; the other types have a single Address().
    if constexpr (requires(const L& l) { l.AddrList(); }) {
      const std::vector<net::Addr> addrs = l_->AddrList();
      // front() on an empty list would be undefined, so a listener without addresses yields an
      // empty text.
      return addrs.empty() ? std::string() : addrs.front().String();
    } else {
      return l_->Address();
    }
  }

  Task<Error> Listen(constant::TCPQueue tcpIn, constant::UDPQueue udpIn, constant::NatTablePtr) override {
    // std::get throws if the record holds another type, which the constructor rules out by storing
    // a Server. The start function receives a copy, so a listen text rewritten there does not show
    // up in RecordOf.
    Task<Result<std::unique_ptr<L>>> starting =
        start_(std::get<Server>(Record()), std::move(tcpIn), std::move(udpIn), base_.Additions());
    Result<std::unique_ptr<L>> l = co_await std::move(starting);
    if (!l.ok()) co_return l.error();
    // Stored only on success; after a failure l_ keeps its former value, which is null for a
    // listener that was never started.
    l_ = std::move(*l);
    log::Infoln("{}[{}] proxy listening at: {}", label_, Name(), Address());
    co_return Error();
  }

  // Unlike the port kinds above, these servers can report an error on closing, and it is passed
  // on.
  Task<Error> Close() override {
    if (!l_) co_return Error();
    Error err = co_await l_->Close();
    co_return err;
  }

 private:
  std::string_view label_;
  // A plain function pointer without captured state: what the start function needs reaches it
  // through its arguments.
  Start start_;
  std::unique_ptr<L> l_;
};

// The servers that take a comma-separated list: a host name stands for each
// of its addresses; an IP literal or an empty host for itself.
Task<Result<std::string>> EveryAddress(std::string listen) {
  // The lookup also validates the text; its error is returned as it is.
  Task<Result<ListenAddress>> resolving = adapter::inbound::ResolveListenAddress(listen);
  Result<ListenAddress> where = co_await std::move(resolving);
  if (!where.ok()) co_return where.error();
  // An empty list means that there was no name to expand, and the text goes back unchanged.
  if (where->ips.empty()) co_return listen;
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(listen);
  // Carries an error from the split over into port, so the single check below covers both a text
  // without a port and an invalid port.
  Result<uint16_t> port = hp.ok() ? ParsePort(hp->second) : Result<uint16_t>(hp.error());
  if (!port.ok()) co_return port.error();
  std::string out;
  for (const IPAddr& ip : where->ips) {
    // The comma goes in front of every entry but the first, so none is left over at the end.
    if (!out.empty()) out += ",";
    out += AddrPort(ip, *port).String();
  }
  co_return out;
}

Task<Result<std::unique_ptr<tuic::Listener>>> StartTuic(config::TuicServer ts, constant::TCPQueue tcpIn,
                                                        constant::UDPQueue udpIn,
                                                        adapter::inbound::Additions additions) {
  Task<Result<std::string>> resolving = EveryAddress(ts.Listen);
  Result<std::string> listen = co_await std::move(resolving);
  if (!listen.ok()) co_return listen.error();
  // ts is this function's own copy, so the record in the listener keeps the host name, and a later
  // Listen looks it up again.
  ts.Listen = std::move(*listen);
  Task<Result<std::unique_ptr<tuic::Listener>>> starting =
      tuic::New(std::move(ts), std::move(tcpIn), std::move(udpIn), std::move(additions));
  co_return co_await std::move(starting);
}

Task<Result<std::unique_ptr<constant::MultiAddrListener>>> StartShadowSocks(config::ShadowsocksServer ss,
                                                                            constant::TCPQueue tcpIn,
                                                                            constant::UDPQueue udpIn,
                                                                            adapter::inbound::Additions additions) {
  // As for Tuic, a host name is expanded to its addresses first. An address that cannot be
  // resolved ends the start before any server is created.
  Task<Result<std::string>> resolving = EveryAddress(ss.Listen);
  Result<std::string> listen = co_await std::move(resolving);
  if (!listen.ok()) co_return listen.error();
  ss.Listen = std::move(*listen);
  // This New returns its result directly, unlike tuic::New above, which has to be awaited.
  co_return sing_shadowsocks::New(std::move(ss), std::move(tcpIn), std::move(udpIn), std::move(additions));
}

Task<Result<std::unique_ptr<sing_vmess::Listener>>> StartVmess(config::VmessServer vs, constant::TCPQueue tcpIn,
                                                               constant::UDPQueue udpIn,
                                                               adapter::inbound::Additions additions) {
  // Not a coroutine: it hands back the task of New, and the caller awaits that. The listen text
  // goes in as configured, without passing through EveryAddress.
  return sing_vmess::New(std::move(vs), std::move(tcpIn), std::move(udpIn), std::move(additions));
}

Task<Result<std::unique_ptr<sing_tun::Listener>>> StartTun(config::Tun tun, constant::TCPQueue tcpIn,
                                                           constant::UDPQueue udpIn,
                                                           adapter::inbound::Additions additions) {
  // There is no address to resolve for a TUN device, so the settings go straight to New.
  return sing_tun::New(std::move(tun), std::move(tcpIn), std::move(udpIn), std::move(additions));
}

using TunInbound = ServerInbound<config::Tun, sing_tun::Listener>;
using VmessInbound = ServerInbound<config::VmessServer, sing_vmess::Listener>;
using TuicInbound = ServerInbound<config::TuicServer, tuic::Listener>;
using ShadowSocksInbound = ServerInbound<config::ShadowsocksServer, constant::MultiAddrListener>;

// Lets the start functions of HTTP, SOCKS and mixed, which return different listener types, share
// the one signature StartTCP. An error passes through unchanged.
template <class L>
Result<TCPListenerPtr> Shared(Result<std::unique_ptr<L>> made) {
  if (!made.ok()) return made.error();
  return TCPListenerPtr(std::move(*made));  // keeps L's own deleter
}

// Wraps the option in the const object that Config() returns. The option is taken by value, so a
// caller can move its own into it.
template <class O>
std::shared_ptr<const constant::InboundConfig> ConfigOf(O option) {
  return std::make_shared<const OptionConfig<O>>(std::move(option));
}


}  // namespace

// Opens no port yet; the start function is kept and runs in Listen. A bad listen address, however,
// is reported right here.
Result<ListenerPtr> NewHTTP(HTTPOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  StartTCP start = [](ListenAddress addr, constant::TCPQueue tcpIn, adapter::inbound::Additions additions) {
    // The true switches authentication on, so the listener gets an auth cache. Requests still pass
    // without credentials while no authenticator is set.
    return Shared(http::Listener::NewWithAuthenticate(std::move(addr), std::move(tcpIn), true, std::move(additions)));
  };
  // false: an HTTP proxy has no UDP relay.
  return ListenerPtr(std::make_shared<PortInbound>(std::move(*base), ConfigOf(std::move(option)), false,
                                                   std::move(start), "HTTP"));
}

Result<ListenerPtr> NewSocks(SocksOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  StartTCP start = [](ListenAddress addr, constant::TCPQueue tcpIn, adapter::inbound::Additions additions) {
    return Shared(socks::Listener::New(std::move(addr), std::move(tcpIn), std::move(additions)));
  };
  // Read before the call below, because the order in which arguments are evaluated is not fixed
  // and the option is moved in one of them.
  const bool udp = option.UDP;
  return ListenerPtr(std::make_shared<PortInbound>(std::move(*base), ConfigOf(std::move(option)), udp,
                                                   std::move(start), "SOCKS"));
}

Result<ListenerPtr> NewMixed(MixedOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  StartTCP start = [](ListenAddress addr, constant::TCPQueue tcpIn, adapter::inbound::Additions additions) {
    // One TCP server takes both HTTP and SOCKS clients on the same port; the UDP relay beside it
    // serves SOCKS only.
    return Shared(mixed::Listener::New(std::move(addr), std::move(tcpIn), std::move(additions)));
  };
  const bool udp = option.UDP;
  return ListenerPtr(std::make_shared<PortInbound>(std::move(*base), ConfigOf(std::move(option)), udp,
                                                   std::move(start), "Mixed(http+socks)"));
}

Result<ListenerPtr> NewRedir(RedirOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  // There is no server record for this kind, so RecordOf returns the empty std::monostate for it.
  return ListenerPtr(std::make_shared<RedirInbound>(std::move(*base), ConfigOf(std::move(option)), std::monostate()));
}

Result<ListenerPtr> NewTProxy(TProxyOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  // Creating the listener succeeds for a valid address; that the platform does not support it
  // shows only in Listen.
  return ListenerPtr(std::make_shared<TProxyInbound>(std::move(*base), ConfigOf(std::move(option)), std::monostate()));
}

Result<ListenerPtr> NewTunnel(TunnelOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  // The option is needed twice, as the configuration and as the working copy of the listener, so
  // one copy is made before the original is moved.
  TunnelOption kept = option;
  return ListenerPtr(std::make_shared<TunnelInbound>(std::move(*base), ConfigOf(std::move(option)), std::move(kept)));
}

Result<ListenerPtr> NewShadowSocks(ShadowSocksOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  // Filled by position, so the order must follow the fields of the struct. It has to happen before
  // base and option are moved below.
  config::ShadowsocksServer ss{true, base->RawAddress(), option.Password, option.Cipher, option.UDP};
  return ListenerPtr(
      std::make_shared<ShadowSocksInbound>(std::move(*base), ConfigOf(std::move(option)), std::move(ss),
                                           "ShadowSocks", &StartShadowSocks));
}

Result<ListenerPtr> NewTuic(TuicOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  config::TuicServer ts;
  ts.Enable = true;
  // May still contain a host name; StartTuic replaces it by the addresses when the listener
  // starts.
  ts.Listen = base->RawAddress();
  // The fields are copied rather than moved from here on, since the whole option is still handed
  // to ConfigOf at the end.
  ts.Token = option.Token;
  ts.Users = option.Users;
  ts.Certificate = option.Certificate;
  ts.PrivateKey = option.PrivateKey;
  ts.CongestionController = option.CongestionController;
  ts.MaxIdleTime = option.MaxIdleTime;
  ts.AuthenticationTimeout = option.AuthenticationTimeout;
  ts.ALPN = option.ALPN;
  ts.MaxUdpRelayPacketSize = option.MaxUdpRelayPacketSize;
  ts.CWND = option.CWND;
  return ListenerPtr(std::make_shared<TuicInbound>(std::move(*base), ConfigOf(std::move(option)), std::move(ts), "Tuic",
                                                   &StartTuic));
}

Result<ListenerPtr> NewTun(TunOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  // Checked here, so an unknown stack name is refused when the listener is created and not when
  // the device is opened.
  Result<constant::TUNStack> stack = constant::ParseTUNStack(option.Stack);
  if (!stack.ok()) return stack.error();
  config::Tun tun;
  // Each pair joins a list of texts to the place for its parsed form. Both are pointers, so
  // writing through out fills tun itself although the pair is a copy.
  for (auto [texts, out] : {std::pair{&option.Inet4Address, &tun.Inet4Address},
                            std::pair{&option.Inet6Address, &tun.Inet6Address},
                            std::pair{&option.Inet4RouteAddress, &tun.Inet4RouteAddress},
                            std::pair{&option.Inet6RouteAddress, &tun.Inet6RouteAddress}}) {
    // The first malformed prefix ends the function, and the partly filled record is dropped with
    // it.
    Result<std::vector<config::ListenPrefix>> prefixes = config::StringSliceToListenPrefixSlice(*texts);
    if (!prefixes.ok()) return prefixes.error();
    *out = std::move(*prefixes);
  }
  tun.Enable = true;
  // The parsed value is stored here, while the kept option still has the text from the
  // configuration.
  tun.Stack = *stack;
  tun.Device = option.Device;
  tun.DNSHijack = option.DNSHijack;
  tun.AutoRoute = option.AutoRoute;
  tun.AutoDetectInterface = option.AutoDetectInterface;
  tun.MTU = option.MTU;
  tun.StrictRoute = option.StrictRoute;
  tun.IncludeUID = option.IncludeUID;
  tun.IncludeUIDRange = option.IncludeUIDRange;
  tun.ExcludeUID = option.ExcludeUID;
  tun.ExcludeUIDRange = option.ExcludeUIDRange;
  tun.IncludeAndroidUser = option.IncludeAndroidUser;
  tun.IncludePackage = option.IncludePackage;
  tun.ExcludePackage = option.ExcludePackage;
  tun.EndpointIndependentNat = option.EndpointIndependentNat;
  tun.UDPTimeout = option.UDPTimeout;
  tun.FileDescriptor = option.FileDescriptor;
  return ListenerPtr(std::make_shared<TunInbound>(std::move(*base), ConfigOf(std::move(option)), std::move(tun), "Tun",
                                                   &StartTun));
}

Result<ListenerPtr> NewVmess(VmessOption option) {
  Result<Base> base = Base::NewBase(option.Base);
  if (!base.ok()) return base.error();
  config::VmessServer vs;
  vs.Enable = true;
  vs.Listen = base->RawAddress();
  // Users are rebuilt in the server's own type, in the order name, UUID, alter ID. With no users
  // configured the list stays empty.
  for (const VmessUser& u : option.Users) vs.Users.push_back({u.Username, u.UUID, u.AlterID});
  return ListenerPtr(std::make_shared<VmessInbound>(std::move(*base), ConfigOf(std::move(option)), std::move(vs), "Vmess",
                                                   &StartVmess));
}

// Returns a copy, so the result stays valid after the listener is gone. A listener that does not
// derive from Named makes the cast yield null and gets a default record instead of an error.
ServerRecord RecordOf(const InboundListener& l) {
  const auto* named = dynamic_cast<const Named*>(&l);
  return named != nullptr ? named->Record() : ServerRecord();
}

}  // namespace core::listener::inbound
