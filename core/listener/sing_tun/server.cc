/*
 * Brings up a TUN adapter with its monitors and its stack, and splits the traffic that comes out
 * of it between the local DNS answering and the sing bridge. New parses the ranges and hijack
 * entries first, then open starts the network monitor, the default-interface monitor, the device
 * and the stack, each built on the one before. Close takes them down from the stack backwards and
 * also cleans up after a failed open, so it checks each part for null. The handler is shared by
 * listener and stack and owns the tasks that answer hijacked UDP queries.
 */
#include "core/listener/sing_tun/server.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "core/component/tun/flush.h"
#include "core/listener/sing_tun/dns.h"
#include "core/log/log.h"

namespace core::listener::sing_tun {
namespace {

constexpr int kTunOpenAttempts = 3;

// The domain test comes first, so a name travels on as a name with its port instead of going
// through AddrPortValue.
sing::Socksaddr ToSocksaddr(const net::Addr& a) {
  const net::Addr& raw = a.RawAddr();
  if (raw.IsDomain()) return sing::Socksaddr::FromHostPort(raw.Host(), raw.Port());
  return sing::Socksaddr::FromAddrPort(raw.AddrPortValue());
}

sing::Metadata ToBridge(const tun::Metadata& m) {
  return {m.Protocol, ToSocksaddr(m.Source), ToSocksaddr(m.Destination)};
}

// A decimal unsigned 32-bit number.
Result<uint32_t> ParseDecimal32(std::string_view s) {
  uint64_t v = 0;
  if (s.empty()) return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
  for (char c : s) {
    if (c < '0' || c > '9') return Error::New(fmt::format("parsing \"{}\": invalid syntax", s));
    v = v * 10 + static_cast<uint64_t>(c - '0');
    // Checked after each digit, so v is at most UINT32_MAX before the next multiplication and the
    // 64-bit value cannot overflow, however long the text. "4294967296" fails on its last digit;
    // leading zeros are accepted, so "007" is 7.
    if (v > UINT32_MAX) return Error::New(fmt::format("parsing \"{}\": value out of range", s));
  }
  return static_cast<uint32_t>(v);
}

// Splits at the first colon: "2000:2999" gives {2000, 2999}. An empty side is caught before
// ParseDecimal32, so that the message names the missing end instead of a syntax error.
Result<tun::UidRange> parseOneRange(const std::string& text) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return Error::New("missing ':' in range: " + text);
  const std::string_view start(text.data(), colon);
  const std::string_view end(text.data() + colon + 1, text.size() - colon - 1);
  if (start.empty()) return Error::New("missing range start: " + text);
  if (end.empty()) return Error::New("missing range end: " + text);
  Result<uint32_t> a = ParseDecimal32(start);
  if (!a.ok()) return Error::Wrap("parse range start: %w", a.error());
  Result<uint32_t> b = ParseDecimal32(end);
  if (!b.ok()) return Error::Wrap("parse range end: %w", b.error());
  return tun::UidRange{*a, *b};
}

std::vector<IPPrefix> Prefixes(const std::vector<config::ListenPrefix>& list) {
  std::vector<IPPrefix> out;
  out.reserve(list.size());
  for (const config::ListenPrefix& p : list) out.push_back(p.Build());
  return out;
}

std::string PrefixList(const std::vector<config::ListenPrefix>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ' ';
    out += list[i].String();
  }
  return out + "]";
}

// Lower case is what open compares with and passes to NewStack: "System" becomes "system". The
// lambda takes unsigned char because tolower is undefined for negative values.
std::string StackKindName(constant::TUNStack stack) {
  std::string name(constant::String(stack));
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

}  // namespace

// --- the handler ---

bool ListenerHandler::ShouldHijackDns(const AddrPort& target) const {
  // The qualifier is needed: inside the class the plain name finds this one-argument member, which
  // hides the free function.
  return sing_tun::ShouldHijackDns(DnsAdds, target);
}

// Moves ctx and conn into whichever branch runs, so neither may be used afterwards. A hijacked
// connection stays in HijackTcp until its last query and never reaches the bridge.
Task<Error> ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn, tun::Metadata metadata) {
  if (ShouldHijackDns(metadata.Destination.RawAddr().AddrPortValue())) {
    Error err = co_await HijackTcp(std::move(ctx), std::move(conn), metadata.Destination);
    co_return err;
  }
  sing::Metadata m = ToBridge(metadata);
  // Names the base class because the overrides here hide its functions, which take the
  // sing::Metadata made by ToBridge.
  Error err = co_await sing::ListenerHandler::NewConnection(std::move(ctx), std::move(conn), std::move(m));
  co_return err;
}

// Decides once for the whole flow, by its first destination. The answering tasks go into
// dns_answers_, a member, because they may still run after this call has returned; Close ends
// them.
Task<Error> ListenerHandler::NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, tun::Metadata metadata) {
  if (ShouldHijackDns(metadata.Destination.RawAddr().AddrPortValue())) {
    Error err = co_await HijackUdp(std::move(ctx), std::move(conn), metadata.Source, metadata.Destination,
                                   dns_answers_);
    co_return err;
  }
  sing::Metadata m = ToBridge(metadata);
  Error err = co_await sing::ListenerHandler::NewPacketConnection(std::move(ctx), std::move(conn), std::move(m));
  co_return err;
}

// Stack errors and those of the network monitor share the bridge's reporting; the monitor has no
// connection and passes a null ctx.
void ListenerHandler::NewError(ContextPtr ctx, const Error& err) { sing::ListenerHandler::NewError(ctx, err); }

// --- the steps ---

Result<std::vector<tun::UidRange>> parseRange(const std::vector<uint32_t>& uids,
                                              const std::vector<std::string>& rangeList) {
  // Single ids come first, then the texts, each in the order given, with no sorting or merging.
  // One bad text discards the whole result.
  std::vector<tun::UidRange> out;
  out.reserve(uids.size() + rangeList.size());
  for (uint32_t v : uids) out.push_back({v, v});
  for (const std::string& text : rangeList) {
    Result<tun::UidRange> r = parseOneRange(text);
    if (!r.ok()) return r.error();
    out.push_back(*r);
  }
  return out;
}

Result<std::vector<AddrPort>> dnsAdds(const config::Tun& options) {
  std::vector<AddrPort> out;
  for (const std::string& entry : options.DNSHijack) {
    std::string text = entry;
    if (size_t at = text.find("://"); at != std::string::npos) text = text.substr(at + 3);
    if (size_t at = text.find("any"); at != std::string::npos) text.replace(at, 3, "0.0.0.0");
    Result<AddrPort> ap = AddrPort::Parse(text);
    if (!ap.ok()) return Error::Wrap("parse dns-hijack url error: %w", ap.error());
    out.push_back(*ap);
  }
  for (const auto* list : {&options.Inet4Address, &options.Inet6Address}) {
    for (const config::ListenPrefix& p : *list) out.emplace_back(tun::NextAddress(p.Build()), 53);
  }
  return out;
}

Task<Result<std::unique_ptr<tun::Tun>>> tunNew(std::function<Result<std::unique_ptr<tun::Tun>>()> open,
                                               TimeSourcePtr clock) {
  if (!clock) clock = RealTime();
  for (int attempt = 1;; ++attempt) {
    const auto started = clock->Monotonic();
    Result<std::unique_ptr<tun::Tun>> r = co_await RunBlocking(open);
    // Only a slow failure is tried again: one after 999 ms is returned at once, one after 1,000 ms
    // is not. A success returns however long it took.
    if (r.ok() || clock->Monotonic() - started < std::chrono::seconds(1)) co_return r;
    // Logged before the count is checked, so the third slow failure gets its line too, and its
    // error is then returned.
    log::Warnln("Start Tun interface timeout: {} [retrying {}/{}]", r.error().Message(), attempt, kTunOpenAttempts);
    if (attempt == kTunOpenAttempts) co_return r;
  }
}

std::string addrStr(const config::Tun& options) {
  return fmt::format("{}({},{}), mtu: {}, auto route: {}, ip stack: {}", options.Device,
                     PrefixList(options.Inet4Address), PrefixList(options.Inet6Address), options.MTU,
                     options.AutoRoute ? "true" : "false", constant::String(options.Stack));
}

// --- the listener ---

Listener::~Listener() = default;

Task<Result<std::unique_ptr<Listener>>> New(config::Tun options, constant::TCPQueue tcpIn, constant::UDPQueue udpIn,
                                            adapter::inbound::Additions additions) {
  adapter::inbound::AdditionsPtr adds = adapter::inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-TUN");
  // Config shows the device name in use; the MTU and time-out as given.
  if (options.Device.empty()) options.Device = kDefaultDeviceName;
  // Zero selects 9000 bytes here and 300 seconds below. Both stay in locals because options is
  // what Config returns.
  const uint32_t mtu = options.MTU == 0 ? 9000 : options.MTU;
  const int64_t udpTimeout = options.UDPTimeout == 0 ? 300 : options.UDPTimeout;

  // All parsing comes before anything is opened, so these early returns have nothing to close.
  Result<std::vector<tun::UidRange>> include = parseRange(options.IncludeUID, options.IncludeUIDRange);
  if (!include.ok()) co_return Error::Wrap("parse include_uid_range: %w", include.error());
  Result<std::vector<tun::UidRange>> exclude = parseRange(options.ExcludeUID, options.ExcludeUIDRange);
  if (!exclude.ok()) co_return Error::Wrap("parse exclude_uid_range: %w", exclude.error());
  Result<std::vector<AddrPort>> hijack = dnsAdds(options);
  if (!hijack.ok()) co_return hijack.error();

  auto handler = std::make_shared<ListenerHandler>();
  handler->TcpIn = std::move(tcpIn);
  handler->UdpIn = std::move(udpIn);
  handler->Type = constant::Type::Tun;
  handler->Additions = std::move(adds);
  handler->UDPTimeout = std::chrono::seconds(udpTimeout);
  // Filled before open hands the handler to the stack and not written again here; ShouldHijackDns
  // reads it without a lock.
  handler->DnsAdds = std::move(*hijack);

  // The constructor is private and New is a friend, so std::make_unique could not call it.
  std::unique_ptr<Listener> l(new Listener());
  l->options_ = options;
  l->handler_ = std::move(handler);
  l->tunName_ = options.Device;
  l->mtu_ = mtu;
  l->udpTimeout_ = udpTimeout;
  // From here on a failure closes what was opened, in the order of Close.
  Error err = co_await l->open(std::move(*include), std::move(*exclude));
  if (err) {
    // The defaulted destructor cannot await anything, so the closing has to finish here, before l
    // goes out of scope.
    Error close_err = co_await l->Close();
    (void)close_err;  // the failure that stopped New is the one to report
    co_return err;
  }
  co_return std::move(l);
}

Task<Error> Listener::open(std::vector<tun::UidRange> include, std::vector<tun::UidRange> exclude) {
  const Executor ex = Runtime::Default().NextExecutor();
  // The callback holds the handler weakly: an error that arrives after the handler is gone is
  // dropped, and the monitor does not keep it alive.
  networkUpdateMonitor_ = std::make_unique<tun::NetworkUpdateMonitor>(
      [weak = std::weak_ptr<ListenerHandler>(handler_)](const Error& e) {
        if (auto h = weak.lock()) h->NewError(nullptr, e);
      });
  if (Error e = networkUpdateMonitor_->Start(ex)) co_return Error::Wrap("start NetworkUpdateMonitor: %w", e);
  // Keeps a reference to the network monitor, which must therefore outlive it. Close and the order
  // of the members both end this one first.
  defaultInterfaceMonitor_ = std::make_unique<tun::DefaultInterfaceMonitor>(*networkUpdateMonitor_, true);
  // Capturing `this` works because the listener owns the monitor and sits on the heap, so its
  // address stays the same when New hands out the pointer.
  defaultInterfaceMonitor_->RegisterCallback([this](int) {
    FlushDefaultInterface();
    return Error();
  });
  if (Error e = defaultInterfaceMonitor_->Start()) co_return Error::Wrap("start DefaultInterfaceMonitor: %w", e);
  // The monitor calls back on changes only: its first reading counts too, and
  // is taken before the adapter's routes exist.
  FlushDefaultInterface();

  tun::Options device;
  device.Name = options_.Device;
  device.MTU = mtu_;
  device.Inet4Address = Prefixes(options_.Inet4Address);
  device.Inet6Address = Prefixes(options_.Inet6Address);
  device.AutoRoute = options_.AutoRoute;
  device.StrictRoute = options_.StrictRoute;
  device.Inet4RouteAddress = Prefixes(options_.Inet4RouteAddress);
  device.Inet6RouteAddress = Prefixes(options_.Inet6RouteAddress);
  device.IncludeUID = std::move(include);
  device.ExcludeUID = std::move(exclude);
  device.IncludeAndroidUser = options_.IncludeAndroidUser;
  device.IncludePackage = options_.IncludePackage;
  device.ExcludePackage = options_.ExcludePackage;
  // A raw pointer, so Close closes the device before this monitor.
  device.InterfaceMonitor = defaultInterfaceMonitor_.get();
  device.TableIndex = tun::kDefaultTableIndex;
  device.FileDescriptor = options_.FileDescriptor;
  // The kernel-TCP stack only patches headers, so the adapter may hand it
  // 64 KiB segments with checksums left to the kernel; lwIP needs whole
  // packets.
  const std::string kind = StackKindName(options_.Stack);
  device.Offload = kind == "system" || kind == "mixed";
  // Captures a copy, since tunNew may call it several times and device is still read below for the
  // stack's prefixes.
  std::function<Result<std::unique_ptr<tun::Tun>>()> open_device = [device, ex]() { return tun::Open(device, ex); };
  const TimeSourcePtr clock = RealTime();
  Result<std::unique_ptr<tun::Tun>> tunIf = co_await tunNew(open_device, clock);
  if (!tunIf.ok()) co_return Error::Wrap("configure tun interface: %w", tunIf.error());
  tunIf_ = std::move(*tunIf);

  tun::StackOptions so;
  so.Tun = tunIf_.get();
  so.Name = options_.Device;
  so.MTU = mtu_;
  so.Inet4Address = device.Inet4Address;
  so.Inet6Address = device.Inet6Address;
  so.EndpointIndependentNat = options_.EndpointIndependentNat;
  so.UDPTimeout = udpTimeout_;
  so.Handler = handler_;
  Result<std::unique_ptr<tun::Stack>> stack = tun::NewStack(kind, std::move(so));
  if (!stack.ok()) co_return stack.error();
  // Stored before Start, so that a stack which fails to start is still closed by the Close call in
  // New.
  tunStack_ = std::move(*stack);
  if (Error e = tunStack_->Start()) co_return e;
  // options_ may hold an MTU of 0; the copy shows the value in use without changing what Config
  // returns.
  config::Tun shown = options_;
  shown.MTU = mtu_;
  addrStr_ = addrStr(shown);
  co_return Error();
}

// Each step runs even if an earlier one failed. The stack goes first because it uses the handler
// and the device, and the device goes before the monitor it points to.
Task<Error> Listener::Close() {
  closed_ = true;
  Error last;
  if (tunStack_) {
    if (Error e = co_await tunStack_->Close()) last = e;
  }
  if (handler_) co_await handler_->Close();
  if (tunIf_) {
    tun::Tun* t = tunIf_.get();
    if (Error e = co_await RunBlocking([t] { return t->Close(); })) last = e;
  }
  if (defaultInterfaceMonitor_) {
    if (Error e = defaultInterfaceMonitor_->Close()) last = e;
  }
  if (networkUpdateMonitor_) {
    if (Error e = co_await networkUpdateMonitor_->Close()) last = e;
  }
  co_return last;
}

void Listener::FlushDefaultInterface() {
  // Null until open has created the monitor; there is no default route to ask about before that.
  tun::DefaultInterfaceMonitor* monitor = defaultInterfaceMonitor_.get();
  if (!monitor) return;
  tun::FlushDefaultInterface(options_.AutoDetectInterface, tunName_,
                             [monitor](const IPAddr& a) { return monitor->DefaultInterfaceFor(a); });
}

}  // namespace core::listener::sing_tun
