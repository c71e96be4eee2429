/*
 * Carries TCP and UDP through a WireGuard tunnel that runs inside the process. NewWireGuard turns
 * the options into the device's configuration text and puts the user-space stack, the bind and the
 * device into one wgTunnel, which the first dial starts. Every dial first stores its dialer in the
 * wgSingDialer shared with the bind, so the encrypted packets leave by the latest dial's options
 * while the inner connections open on the stack. Returned connections share ownership of the
 * tunnel, which is closed when the last holder lets go. With a private resolver, DNS queries come
 * back into the same adapter through refProxyAdapter, which holds it just for the length of a
 * call.
 */
#include "core/adapter/outbound/wireguard.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>

#include "core/common/hostport.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/ref_conn.h"
#include "core/common/runtime.h"
#include "core/common/sync.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/resolver/resolver.h"
#include "core/dns/client.h"
#include "core/dns/resolver.h"
#include "core/log/log.h"
#include "core/transport/wireguard/bind.h"
#include "core/transport/wireguard/device.h"
#include "core/transport/wireguard/stack_device.h"

namespace core::adapter::outbound {

namespace tw = transport::wireguard;

// The first word of each tag is the key users write in their configuration, so renaming one breaks
// existing files.
void WireGuardPeerOption::Describe(structure::Fields<WireGuardPeerOption>& f) {
  f.Field("Server", &WireGuardPeerOption::Server, {{"proxy", "server,omitempty"}});
  f.Field("Port", &WireGuardPeerOption::Port, {{"proxy", "port,omitempty"}});
  f.Field("Ip", &WireGuardPeerOption::Ip, {{"proxy", "ip,omitempty"}});
  f.Field("Ipv6", &WireGuardPeerOption::Ipv6, {{"proxy", "ipv6,omitempty"}});
  f.Field("PublicKey", &WireGuardPeerOption::PublicKey, {{"proxy", "public-key,omitempty"}});
  f.Field("PreSharedKey", &WireGuardPeerOption::PreSharedKey, {{"proxy", "pre-shared-key,omitempty"}});
  f.Field("Reserved", &WireGuardPeerOption::Reserved, {{"proxy", "reserved,omitempty"}});
  f.Field("AllowedIPs", &WireGuardPeerOption::AllowedIPs, {{"proxy", "allowed-ips,omitempty"}});
}

void WireGuardOption::Describe(structure::Fields<WireGuardOption>& f) {
  f.Embed("BasicOption", &WireGuardOption::Basic);
  // This embedded peer is the tunnel's one peer when Peers is empty. When peers are listed, its
  // keys and local addresses are not used, but its server and port still name the adapter's
  // address and its reserved bytes are still the bind's default.
  f.Embed("WireGuardPeerOption", &WireGuardOption::Peer);
  f.Field("Name", &WireGuardOption::Name, {{"proxy", "name"}});
  f.Field("PrivateKey", &WireGuardOption::PrivateKey, {{"proxy", "private-key"}});
  f.Field("Workers", &WireGuardOption::Workers, {{"proxy", "workers,omitempty"}});
  f.Field("MTU", &WireGuardOption::MTU, {{"proxy", "mtu,omitempty"}});
  f.Field("UDP", &WireGuardOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("PersistentKeepalive", &WireGuardOption::PersistentKeepalive,
          {{"proxy", "persistent-keepalive,omitempty"}});
  f.Field("Peers", &WireGuardOption::Peers, {{"proxy", "peers,omitempty"}});
  f.Field("RemoteDnsResolve", &WireGuardOption::RemoteDnsResolve, {{"proxy", "remote-dns-resolve,omitempty"}});
  f.Field("Dns", &WireGuardOption::Dns, {{"proxy", "dns,omitempty"}});
}

// A literal IP is parsed and printed again, while a host name stays as written and is not resolved
// here. The configured endpoint, the bind's connect address and the key for per-endpoint reserved
// bytes all come from this method; they must keep the same text to refer to the same peer.
std::string WireGuardPeerOption::Addr() const {
  const IPAddr ip = IPAddr::ParseOrUnset(Server);
  return JoinServerAddr(ip.IsValid() ? ip.String() : Server, Port);
}

// Success means at least one prefix, since having neither address is an error. As NewWireGuard
// calls this for each listed peer, every one of them needs a local address of its own.
Result<std::vector<IPPrefix>> WireGuardPeerOption::Prefixes() const {
  std::vector<IPPrefix> out;
  if (!Ip.empty()) {
    // A bare address stands for that single host, so /32 is added here and /128 for IPv6; a value
    // with its own slash is parsed as written.
    Result<IPPrefix> p = IPPrefix::Parse(Ip.find('/') == std::string::npos ? Ip + "/32" : Ip);
    if (!p.ok()) return Error::Wrap("ip address parse error: %w", p.error());
    out.push_back(*p);
  }
  if (!Ipv6.empty()) {
    Result<IPPrefix> p = IPPrefix::Parse(Ipv6.find('/') == std::string::npos ? Ipv6 + "/128" : Ipv6);
    if (!p.ok()) return Error::Wrap("ipv6 address parse error: %w", p.error());
    out.push_back(*p);
  }
  if (out.empty()) return Error::New("missing local address");
  return out;
}

// What the bind dials with: a dialer made from the options of the latest
// dial of the adapter, through the dialer proxy when one is named. The
// bind uses it from the device's tasks while dials replace it.
class wgSingDialer final : public net::Dialer {
 public:
  // Starts with a dialer without options, so there is one to use even before the first Replace.
  explicit wgSingDialer(std::string proxyName)
      : proxyName_(std::move(proxyName)), dialer_(dialer::NewDialer({})) {}

  // Affects the calls that follow. An operation already under way keeps the dialer it copied out
  // in current().
  void Replace(constant::DialerPtr d) {
    std::lock_guard lock(mu_);
    dialer_ = std::move(d);
  }

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    Result<constant::DialerPtr> d = current();
    if (!d.ok()) co_return d.error();
    co_return co_await (*d)->DialContext(std::move(ctx), std::move(network), std::move(address));
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(ContextPtr ctx, std::string network, std::string address,
                                                AddrPort rAddrPort) override {
    (void)network;
    (void)address;
    // The caller's network and address are dropped: the socket is opened as "udp" whatever was
    // asked for, and the peer is made known through rAddrPort.
    Result<constant::DialerPtr> d = current();
    if (!d.ok()) co_return d.error();
    co_return co_await (*d)->ListenPacket(std::move(ctx), "udp", "", rAddrPort);
  }

 private:
  // The lock covers the copy alone, so neither the proxy lookup nor the dial runs under it. The
  // proxy name is handed over anew on each call, together with the latest dialer, and a failed
  // lookup becomes the caller's error.
  Result<constant::DialerPtr> current() {
    constant::DialerPtr d;
    {
      std::lock_guard lock(mu_);
      d = dialer_;
    }
    if (proxyName_.empty()) return d;
    return proxydialer::NewByName(proxyName_, d);
  }

  // Constant after construction, so it is read without mu_.
  const std::string proxyName_;
  std::mutex mu_;
  constant::DialerPtr dialer_;
};

namespace {

// Every attempt of a TCP dial inside the tunnel goes through the stack.
class wgNetDialer final : public dialer::NetDialer {
 public:
  explicit wgNetDialer(std::shared_ptr<tw::StackDevice> stack) : stack_(std::move(stack)) {}

  Task<Result<net::ConnPtr>> DialContext(ContextPtr ctx, std::string network, std::string address) override {
    (void)ctx;
    // The prefix test lets "tcp", "tcp4" and "tcp6" through and refuses the rest.
    if (network.rfind("tcp", 0) != 0) co_return Error::New("wireguard: network " + network + " is not supported");
    // The address must already be a literal IP and port; names are resolved before the attempt
    // reaches this dialer.
    Result<AddrPort> ap = AddrPort::Parse(address);
    if (!ap.ok()) co_return ap.error();
    // Unmap turns an IPv4-mapped IPv6 address into plain IPv4, so the stack sees the family that
    // is really meant.
    co_return co_await stack_->DialTcp(AddrPort(ap->Addr().Unmap(), ap->Port()));
  }

 private:
  const std::shared_ptr<tw::StackDevice> stack_;
};

// A failure of the bind whose cause is a connection or task coming to an
// end; a joined error counts when each of its parts does.
bool isClosedError(const Error& err) {
  // For errors that arrive as text without a known identity. The system messages are taken from
  // the error codes because their wording differs between platforms.
  static const std::string kClosedTexts[] = {
      std::make_error_code(std::errc::broken_pipe).message(),
      std::make_error_code(std::errc::connection_reset).message(),
      std::make_error_code(std::errc::operation_canceled).message(),
      std::make_error_code(std::errc::bad_file_descriptor).message(),
      "use of closed network connection",
      "io: read/write on closed pipe",
      "file already closed",
  };
  const std::vector<Error> parts = err.Unwrap();
  // One real failure joined with several closes still counts as a failure, so it is logged as an
  // error.
  if (parts.size() > 1) return std::all_of(parts.begin(), parts.end(), isClosedError);
  for (const Error& sentinel : {ErrEOF, ErrClosed, ErrContextCanceled, ErrContextDeadlineExceeded}) {
    if (err.Is(sentinel)) return true;
  }
  const std::string msg = err.Message();
  for (const std::string& text : kClosedTexts) {
    if (msg == text || (msg.size() > text.size() && msg.compare(msg.size() - text.size(), text.size(), text) == 0 &&
                        msg.compare(msg.size() - text.size() - 2, 2, ": ") == 0)) {
      return true;
    }
  }
  // A single wrapped cause is followed inwards until a level matches or nothing is left to unwrap.
  return parts.size() == 1 && isClosedError(parts[0]);
}

class wgSingErrorHandler final : public tw::ErrorHandler {
 public:
  explicit wgSingErrorHandler(std::string name) : name_(std::move(name)) {}
  void NewError(ContextPtr, Error err) override {
    // Closes are routine when sockets or the device go down, so they go to the debug log and leave
    // the error log to real faults.
    if (isClosedError(err)) {
      log::Debugln("[WG]({}) connection closed: {}", name_, err.Message());
    } else {
      log::Errorln("[WG]({}) {}", name_, err.Message());
    }
  }

 private:
  const std::string name_;
};

// Turns a base64 key into the lower-case hex that the device's configuration takes. Bad base64
// gives nullopt; the length is not checked here, so a key of the wrong size passes this step.
std::optional<std::string> keyHex(const std::string& base64) {
  std::optional<std::vector<uint8_t>> raw = utils::DecodeBase64(base64, utils::kStdEncoding);
  if (!raw) return std::nullopt;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(raw->size() * 2);
  for (uint8_t b : *raw) {
    // High half first: the byte af gives 10 and 15, hence "a" and then "f".
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  std::fill(raw->begin(), raw->end(), 0);
  return hex;
}

const Error kIllegalBase64 = Error::New("illegal base64 data");

// Reads three elements without a check, so callers must have verified the size first, as both
// places in NewWireGuard do.
tw::Reserved toReserved(const std::vector<uint8_t>& v) { return tw::Reserved{v[0], v[1], v[2]}; }

}  // namespace

// Everything that must live and end together. The adapter and each connection it hands out hold it
// by shared pointer, and the private constructor makes Make the way to create one, so the closing
// deleter is always attached.
class wgTunnel {
 public:
  std::shared_ptr<tw::StackDevice> stack;
  std::shared_ptr<tw::Bind> bind;
  std::shared_ptr<tw::Device> device;
  std::string config;
  std::vector<IPPrefix> prefixes;
  size_t mtu = 0;
  bool ipv6 = false;

  // The stack and then the device, once; concurrent first callers wait, and
  // every caller sees the first start's result.
  Task<Error> Start() {
    // The lock is held across the co_await of the device's start, so it has to be one that
    // suspends waiting coroutines and does not block their threads.
    AsyncMutex::Guard guard = co_await startMu_.ScopedLock();
    // No ownership means the wait ended without the lock, so the shared start state must not be
    // touched.
    if (!guard.Owns()) co_return ErrContextCanceled;
    if (!started_) {
      // Set before the attempt, so a failed start is not tried again: every later dial gets the
      // stored error, and a new adapter is needed to recover.
      started_ = true;
      startErr_ = stack->Start();
      if (!startErr_) {
        // Runs Up on the device's own executor while the caller waits for the result on its own.
        startErr_ = co_await asio::co_spawn(device->GetExecutor(), device->Up(), asio::use_awaitable);
      }
    }
    co_return startErr_;
  }

  // Closes the device (its tasks, the bind), then the stack, posted to the
  // device's executor; frees the tunnel after that.
  static std::shared_ptr<wgTunnel> Make() {
    // Closing the device is a coroutine, which a deleter cannot await, so the work is spawned and
    // the last holder's release returns without waiting for it.
    return std::shared_ptr<wgTunnel>(new wgTunnel, [](wgTunnel* t) {
      // The device is absent when NewWireGuard gives up early, for example because the stack could
      // not be made; any runtime executor will do then.
      const Executor ex = t->device ? t->device->GetExecutor() : Runtime::Default().NextExecutor();
      SpawnFn(ex, [t]() -> Task<void> {
        // Takes ownership first, so the tunnel is freed however the coroutine ends.
        std::unique_ptr<wgTunnel> own(t);
        // The device comes first because it was built on both the bind and the stack, and its
        // tasks may use them until it has closed.
        if (t->device) co_await t->device->Close();
        if (t->bind) t->bind->Close();
        if (t->stack) t->stack->Close();
      });
    });
  }

 private:
  wgTunnel() = default;
  AsyncMutex startMu_;
  // This and startErr_ are guarded by startMu_.
  bool started_ = false;
  Error startErr_;
};

// Calls may overlap, so the holds are counted. Each Set needs exactly one Clear.
void refProxyAdapter::SetProxyAdapter(constant::ProxyAdapterPtr adapter) {
  std::lock_guard lock(mutex_);
  proxyAdapter_ = std::move(adapter);
  count_++;
}

void refProxyAdapter::ClearProxyAdapter() {
  std::lock_guard lock(mutex_);
  // The comparison sees the count before the decrement. With two holds the first Clear finds 2 and
  // keeps the adapter; the second finds 1 and drops it.
  if (count_-- == 1) proxyAdapter_ = nullptr;
}

// Returns a copy taken under the lock. The methods below work on that copy, so a Clear in the
// meantime cannot take the adapter away from a running call, and no call is made with the mutex
// held.
constant::ProxyAdapterPtr refProxyAdapter::get() const {
  std::lock_guard lock(mutex_);
  return proxyAdapter_;
}

// Outside a hold there is no adapter, and the methods of this class must still answer: the
// descriptive ones give an empty or neutral value, and those that open connections return
// ErrNotSupport.
std::string refProxyAdapter::Name() const {
  auto p = get();
  return p ? p->Name() : "";
}
AdapterType refProxyAdapter::Type() const {
  auto p = get();
  return p ? p->Type() : static_cast<AdapterType>(0);
}
std::string refProxyAdapter::Addr() const {
  auto p = get();
  return p ? p->Addr() : "";
}
Task<Result<constant::ConnPtr>> refProxyAdapter::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                             std::vector<dialer::Option> opts) {
  auto p = get();
  if (!p) co_return constant::ErrNotSupport;
  // p lives in the coroutine frame and so keeps the adapter alive until the awaited dial has
  // finished.
  co_return co_await p->DialContext(std::move(ctx), std::move(metadata), std::move(opts));
}
Task<Result<constant::PacketConnPtr>> refProxyAdapter::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                           std::vector<dialer::Option> opts) {
  auto p = get();
  if (!p) co_return constant::ErrNotSupport;
  co_return co_await p->ListenPacketContext(std::move(ctx), std::move(metadata), std::move(opts));
}
Task<Result<constant::ConnPtr>> refProxyAdapter::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                       MetadataPtr metadata) {
  auto p = get();
  if (!p) co_return constant::ErrNotSupport;
  co_return co_await p->DialContextWithDialer(std::move(ctx), std::move(dialer), std::move(metadata));
}
Task<Result<constant::PacketConnPtr>> refProxyAdapter::ListenPacketWithDialer(ContextPtr ctx,
                                                                              constant::DialerPtr dialer,
                                                                              MetadataPtr metadata) {
  auto p = get();
  if (!p) co_return constant::ErrNotSupport;
  co_return co_await p->ListenPacketWithDialer(std::move(ctx), std::move(dialer), std::move(metadata));
}
constant::NetWork refProxyAdapter::SupportWithDialer() const {
  auto p = get();
  // Invalid tells a caller that no network can be dialed through a given dialer while nothing is
  // held.
  return p ? p->SupportWithDialer() : constant::NetWork::Invalid;
}
Task<Result<net::ConnPtr>> refProxyAdapter::StreamConnContext(ContextPtr ctx, net::ConnPtr conn,
                                                              MetadataPtr metadata) {
  auto p = get();
  if (!p) co_return constant::ErrNotSupport;
  co_return co_await p->StreamConnContext(std::move(ctx), std::move(conn), std::move(metadata));
}
bool refProxyAdapter::IsL3Protocol(const constant::Metadata& metadata) const {
  auto p = get();
  // The capability questions answer no while nothing is held, so nobody relies on a feature that
  // could not be delivered.
  return p && p->IsL3Protocol(metadata);
}
bool refProxyAdapter::SupportTFO() const {
  auto p = get();
  return p && p->SupportTFO();
}
bool refProxyAdapter::SupportUDP() const {
  auto p = get();
  return p && p->SupportUDP();
}
bool refProxyAdapter::SupportUOT() const {
  auto p = get();
  return p && p->SupportUOT();
}
bool refProxyAdapter::SupportXUDP() const {
  auto p = get();
  return p && p->SupportXUDP();
}
Result<std::string> refProxyAdapter::MarshalJSON() const {
  auto p = get();
  if (!p) return constant::ErrNotSupport;
  return p->MarshalJSON();
}
constant::ProxyPtr refProxyAdapter::Unwrap(const constant::Metadata& metadata, bool touch) {
  auto p = get();
  return p ? p->Unwrap(metadata, touch) : nullptr;
}

namespace {

// Holds the adapter in refP for one call that resolves through the private
// resolver.
class refHold {
 public:
  refHold(const std::shared_ptr<refProxyAdapter>& refP, constant::ProxyAdapterPtr self) : refP_(refP) {
    // Pairs with the Clear in the destructor, so the hold ends on every way out of the call,
    // errors included.
    refP_->SetProxyAdapter(std::move(self));
  }
  ~refHold() { refP_->ClearProxyAdapter(); }
  // A copy would run ClearProxyAdapter a second time without a matching Set and upset the count.
  refHold(const refHold&) = delete;
  refHold& operator=(const refHold&) = delete;

 private:
  const std::shared_ptr<refProxyAdapter> refP_;
};

}  // namespace

Result<std::shared_ptr<WireGuard>> NewWireGuard(WireGuardOption option) {
  // Copied because option is moved away further down, while the error handler and the log
  // functions need the name for as long as the device lives.
  const std::string name = option.Name;
  BaseOption b = ProxyBaseOption(option.Name, JoinServerAddr(option.Peer.Server, option.Peer.Port),
                                 AdapterType::WireGuard, option.UDP, option.Basic);
  // Both are features of the system's TCP sockets, and this adapter's connections come from the
  // user-space stack.
  b.TFO = false;
  b.MPTCP = false;
  // The bind and the adapter share this one object, which is how a later Replace reaches the bind.
  auto singDialer = std::make_shared<wgSingDialer>(option.Basic.DialerProxy);

  tw::Reserved reserved{};
  if (!option.Peer.Reserved.empty()) {
    // Either absent or exactly three bytes, which toReserved depends on.
    if (option.Peer.Reserved.size() != 3) {
      return Error::New(
          fmt::format("invalid reserved value, required 3 bytes, got {}", option.Peer.Reserved.size()));
    }
    reserved = toReserved(option.Peer.Reserved);
  }

  // With one remote in all, the bind is given its address: no list takes the embedded peer, a list
  // of one takes Peers[0]. With two or more there is no single address to give, so connect is
  // false and connectAddr stays unset.
  const bool connect = option.Peers.size() < 2;
  std::string connectAddr;
  if (option.Peers.size() == 1) {
    connectAddr = option.Peers[0].Addr();
  } else if (option.Peers.empty()) {
    connectAddr = option.Peer.Addr();
  }

  // Uses the background context because the bind serves the whole tunnel and must not end with any
  // one dial.
  auto bind = std::make_shared<tw::Bind>(Context::Background(), std::make_shared<wgSingErrorHandler>(name),
                                         singDialer, connect, connectAddr, reserved);

  std::string config;
  std::optional<std::string> privateKey = keyHex(option.PrivateKey);
  if (!privateKey) return Error::Wrap("decode private key: %w", kIllegalBase64);
  // The text is a series of key=value lines whose order matters: the device's own key comes first,
  // and each public_key line opens a peer to which the lines after it belong. Every later piece
  // brings its own leading newline.
  config = "private_key=" + *privateKey;

  std::vector<IPPrefix> prefixes;
  if (!option.Peers.empty()) {
    for (size_t i = 0; i < option.Peers.size(); ++i) {
      const WireGuardPeerOption& peer = option.Peers[i];
      std::optional<std::string> publicKey = keyHex(peer.PublicKey);
      // Peers are counted from zero in these messages.
      if (!publicKey) return Error::Wrap(fmt::format("decode public key for peer {}: %w", i), kIllegalBase64);
      std::optional<std::string> psk;
      if (!peer.PreSharedKey.empty()) {
        psk = keyHex(peer.PreSharedKey);
        if (!psk) return Error::Wrap(fmt::format("decode pre shared key for peer {}: %w", i), kIllegalBase64);
      }
      config += "\npublic_key=" + *publicKey + "\nendpoint=" + peer.Addr();
      if (psk) config += "\npreshared_key=" + *psk;
      // Listed peers must say which addresses they serve; unlike the embedded peer below, they get
      // no default routes.
      if (peer.AllowedIPs.empty()) return Error::New(fmt::format("missing allowed_ips for peer {}", i));
      for (const std::string& allowed : peer.AllowedIPs) config += "\nallowed_ip=" + allowed;
      if (!peer.Reserved.empty()) {
        if (peer.Reserved.size() != 3) {
          return Error::New(fmt::format("invalid reserved value for peer {}, required 3 bytes, got {}", i,
                                        peer.Reserved.size()));
        }
        // Registered under the same Addr() text that the endpoint line above uses, so that the
        // bytes belong to this peer.
        bind->SetReservedForEndpoint(peer.Addr(), toReserved(peer.Reserved));
      }
      Result<std::vector<IPPrefix>> own = peer.Prefixes();
      if (!own.ok()) return own.error();
      // The stack gets the local addresses of all peers together.
      prefixes.insert(prefixes.end(), own->begin(), own->end());
    }
  } else {
    std::optional<std::string> publicKey = keyHex(option.Peer.PublicKey);
    if (!publicKey) return Error::Wrap("decode peer public key: %w", kIllegalBase64);
    std::optional<std::string> psk;
    if (!option.Peer.PreSharedKey.empty()) {
      psk = keyHex(option.Peer.PreSharedKey);
      if (!psk) return Error::Wrap("decode pre shared key: %w", kIllegalBase64);
    }
    config += "\npublic_key=" + *publicKey + "\nendpoint=" + connectAddr;
    if (psk) config += "\npreshared_key=" + *psk;
    Result<std::vector<IPPrefix>> own = option.Peer.Prefixes();
    if (!own.ok()) return own.error();
    prefixes = std::move(*own);
    // The embedded peer is routed everything, but just for the families it has a local address in:
    // an ip without an ipv6 gives the IPv4 line alone, and both give both lines.
    if (std::any_of(prefixes.begin(), prefixes.end(), [](const IPPrefix& p) { return p.Addr().Is4(); })) {
      config += "\nallowed_ip=0.0.0.0/0";
    }
    if (std::any_of(prefixes.begin(), prefixes.end(), [](const IPPrefix& p) { return !p.Addr().Is4(); })) {
      config += "\nallowed_ip=::/0";
    }
  }
  if (option.PersistentKeepalive != 0) {
    config += fmt::format("\npersistent_keepalive_interval={}", option.PersistentKeepalive);
  }
  if (prefixes.empty()) return Error::New("missing local address");

  // From here on, an early return lets go of the tunnel, and its deleter closes whatever has been
  // stored in it; that is why each part is stored as soon as it exists.
  std::shared_ptr<wgTunnel> tunnel = wgTunnel::Make();
  tunnel->bind = bind;
  tunnel->prefixes = prefixes;
  // Zero means the MTU was not set and selects the default. The same value goes to the stack and
  // to StackMTU().
  tunnel->mtu = option.MTU == 0 ? static_cast<size_t>(kWireGuardDefaultMTU) : static_cast<size_t>(option.MTU);
  Result<std::shared_ptr<tw::StackDevice>> stack = tw::NewStackDevice(prefixes, tunnel->mtu);
  if (!stack.ok()) return Error::Wrap("create WireGuard device: %w", stack.error());
  tunnel->stack = *stack;

  tw::Logger logger{
      [name](const std::string& msg) { log::Debugln("[WG]({}) {}", name, msg); },
      [name](const std::string& msg) { log::Errorln("[WG]({}) {}", name, msg); },
  };
  tunnel->device = tw::Device::New(Context::Background(), Runtime::Default().NextExecutor(), tunnel->stack, bind,
                                   std::move(logger), static_cast<int>(option.Workers));
  // The device checks the configuration here, so a malformed key or address fails the construction
  // and not the first dial.
  if (Error e = tunnel->device->IpcSet(config)) return Error::Wrap("setup wireguard: %w", e);
  tunnel->config = std::move(config);

  // Counts an IPv4-mapped address as IPv4, so this is true only with a real IPv6 prefix.
  tunnel->ipv6 = std::any_of(prefixes.begin(), prefixes.end(),
                             [](const IPPrefix& p) { return !p.Addr().Unmap().Is4(); });

  // These values are copied out now because both tunnel and option are moved into the adapter
  // below.
  const bool ipv6 = tunnel->ipv6;
  const bool remoteDns = option.RemoteDnsResolve;
  const std::vector<std::string> dnsServers = option.Dns;
  auto wg = std::make_shared<WireGuard>(std::move(b), std::move(option), std::move(tunnel), std::move(singDialer));
  // A weak reference, locked when a call needs to hand the adapter to refP_; a strong one would
  // keep the adapter alive for ever.
  wg->self_ = wg;

  // Without any servers listed the setting has no effect, and names go to the default resolver.
  if (remoteDns && !dnsServers.empty()) {
    // The parser is a hook that other code installs, so it may be missing when the adapter is
    // built.
    dns::NameServerListParserFunc parse = dns::NameServerListParser.load();
    if (!parse) return Error::New("no name-server parser installed");
    Result<std::vector<dns::NameServer>> servers = parse(dnsServers);
    if (!servers.ok()) return servers.error();
    // The servers get refP_ and not the adapter itself. The adapter owns the resolver, so a direct
    // reference back would form a cycle that never frees either of them.
    for (dns::NameServer& ns : *servers) ns.ProxyAdapter = wg->refP_;
    dns::Config cfg;
    cfg.Main = std::move(*servers);
    // IPv6 answers are of use only if the tunnel has an IPv6 address to send from.
    cfg.IPv6 = ipv6;
    Result<dns::ResolverPtr> r = dns::NewResolver(cfg);
    if (!r.ok()) return r.error();
    wg->resolver_ = *r;
  }
  return wg;
}

WireGuard::WireGuard(BaseOption base, WireGuardOption option, std::shared_ptr<wgTunnel> tunnel,
                     std::shared_ptr<wgSingDialer> dialer)
    : Base(std::move(base)), option_(std::move(option)), tunnel_(std::move(tunnel)), dialer_(std::move(dialer)) {}

// The text contains the private key in hex, so it does not belong in logs.
const std::string& WireGuard::DeviceConfig() const { return tunnel_->config; }
const std::vector<IPPrefix>& WireGuard::LocalPrefixes() const { return tunnel_->prefixes; }
size_t WireGuard::StackMTU() const { return tunnel_->mtu; }
bool WireGuard::IPv6() const { return tunnel_->ipv6; }

Task<Error> WireGuard::prepare(const std::vector<dialer::Option>& opts) {
  // The dialer is replaced before the start, so the device's first packets already go out by this
  // dial's options. As the bind is shared, later sockets of older connections follow them too.
  dialer_->Replace(dialer::NewDialer(opts));
  co_return co_await tunnel_->Start();
}

Task<Result<constant::ConnPtr>> WireGuard::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                       std::vector<dialer::Option> opts) {
  opts = DialOptions(std::move(opts));
  if (Error e = co_await prepare(opts)) co_return e;
  Result<net::ConnPtr> c;
  // A private resolver sends the dial this way even when the destination IP is known. Only a known
  // IP without such a resolver goes straight to the stack.
  if (!metadata->DstIP.IsValid() || resolver_) {
    // Declared outside the if so that the hold lasts until the dial below has finished; the
    // resolver's queries need the adapter in refP_ during that time. It is filled in place because
    // refHold cannot be copied.
    std::optional<refHold> hold;
    if (resolver_) hold.emplace(refP_, self_.lock());
    opts.push_back(dialer::WithResolver(resolver_ ? resolver_ : resolver::DefaultResolver.Load()));
    // Makes each attempt open on the tunnel's stack; without it the dialer would connect outside
    // the tunnel.
    opts.push_back(dialer::WithNetDialer(std::make_shared<wgNetDialer>(tunnel_->stack)));
    c = co_await dialer::DialContext(ctx, "tcp", metadata->RemoteAddress(), std::move(opts));
  } else {
    c = co_await tunnel_->stack->DialTcp(AddrPort(metadata->DstIP.Unmap(), metadata->DstPort));
  }
  if (!c.ok()) co_return c.error();
  if (!*c) co_return Error::New("conn is nil");
  // The connection shares the tunnel, so the device stays up until it is released even if the
  // adapter is dropped first.
  co_return NewConn(net::NewRefConn(*c, tunnel_), *this);
}

Task<Result<constant::PacketConnPtr>> WireGuard::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                     std::vector<dialer::Option> opts) {
  opts = DialOptions(std::move(opts));
  if (Error e = co_await prepare(opts)) co_return e;
  // Resolving needs a host name. With a private resolver the name is looked up again even if an IP
  // is present, so the address used is the one seen from inside the tunnel.
  if (!metadata->Host.empty() && (!metadata->DstIP.IsValid() || resolver_)) {
    Result<IPAddr> ip;
    if (resolver_) {
      // Lasts for the lookup alone; the UDP socket opened afterwards does not go through refP_.
      refHold hold(refP_, self_.lock());
      ip = co_await resolver::ResolveIPWithResolver(ctx, metadata->Host, resolver_);
    } else {
      ip = co_await resolver::ResolveIP(ctx, metadata->Host);
    }
    if (!ip.ok()) co_return Error::New("can't resolve ip");
    // Written into the caller's metadata, so the caller sees the resolved address as well.
    metadata->DstIP = *ip;
  }
  Result<net::PacketConnPtr> pc = tunnel_->stack->ListenUdp(metadata->DstIP.Unmap());
  if (!pc.ok()) co_return pc.error();
  if (!*pc) co_return Error::New("packetConn is nil");
  // As with TCP, the association keeps the tunnel alive for as long as it exists.
  co_return newPacketConn(net::packet::NewRefPacketConn(*pc, tunnel_), *this);
}

}  // namespace core::adapter::outbound
