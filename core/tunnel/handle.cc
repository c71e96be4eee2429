// The tunnel's handling of what passed the status gate: one TCP connection
// from sniffing to the end of its relay, and one datagram into its source's
// UDP flow.
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <cmath>
#include <mutex>

#include "core/common/context.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/relay.h"
#include "core/common/utils/fastrand.h"
#include "core/constant/flow_key.h"
#include "core/constant/wrapper.h"
#include "core/component/nat/nat.h"
#include "core/component/resolver/resolver.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/context/conn_context.h"
#include "core/log/log.h"
#include "core/tunnel/statistic/manager.h"
#include "core/tunnel/statistic/tracker.h"
#include "core/tunnel/tunnel.h"

namespace core::tunnel {

using namespace asio::experimental::awaitable_operators;
using constant::ConnContextPtr;
using constant::Metadata;
using constant::MetadataPtr;
using constant::PacketAdapterPtr;
using constant::ProxyPtr;
using constant::RulePtr;

namespace {

constexpr std::chrono::milliseconds kRetryMin{10};

const Error ErrNoProxy = Error::New("no proxy to route to");
constexpr std::chrono::seconds kRetryMax{1};

std::string Quoted(std::string_view s) { return fmt::format("\"{}\"", s); }

// Every field by name, for the "not valid" warning.
std::string FieldDump(const Metadata& m) {
  auto ip = [](const IPAddr& a) { return Quoted(a.IsValid() ? a.String() : ""); };
  return fmt::format(
      "&constant.Metadata{{NetWork:{}, Type:{}, SrcIP:{}, DstIP:{}, SrcPort:{}, DstPort:{}, InIP:{}, InPort:{}, "
      "InName:{}, InUser:{}, Host:{}, DNSMode:{}, Uid:{}, Process:{}, ProcessPath:{}, SpecialProxy:{}, "
      "SpecialRules:{}, RemoteDst:{}, SniffHost:{}}}",
      Quoted(constant::String(m.NetWork)), Quoted(constant::String(m.Type)), ip(m.SrcIP), ip(m.DstIP), m.SrcPort,
      m.DstPort, ip(m.InIP), m.InPort, Quoted(m.InName), Quoted(m.InUser), Quoted(m.Host),
      Quoted(constant::String(m.DNSMode)), m.Uid, Quoted(m.Process), Quoted(m.ProcessPath), Quoted(m.SpecialProxy),
      Quoted(m.SpecialRules), Quoted(m.RemoteDst), Quoted(m.SniffHost));
}

// The info line of the decision; proto is "TCP" or "UDP".
void logDecision(std::string_view proto, const Metadata& m, const RulePtr& rule, const constant::Chain& chain,
                 TunnelMode mode) {
  // Hidden and unsubscribed: skip building the address texts (every connection passes here).
  if (!log::detail::Wanted(log::LogLevel::Info)) return;
  const std::string src = m.SourceDetail(), dst = m.RemoteAddress();
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[{}] {} --> {} using {}", proto, src, dst, m.SpecialProxy);
  } else if (rule) {
    const std::string payload = rule->Payload();
    const std::string_view type = constant::String(rule->RuleType());
    if (!payload.empty()) {
      log::Infoln("[{}] {} --> {} match {}({}) using {}", proto, src, dst, type, payload, chain.String());
    } else {
      log::Infoln("[{}] {} --> {} match {} using {}", proto, src, dst, type, chain.String());
    }
  } else if (mode == TunnelMode::Global) {
    log::Infoln("[{}] {} --> {} using GLOBAL", proto, src, dst);
  } else if (mode == TunnelMode::Direct) {
    log::Infoln("[{}] {} --> {} using DIRECT", proto, src, dst);
  } else {
    log::Infoln("[{}] {} --> {} doesn't match any rule using DIRECT", proto, src, dst);
  }
}

// The warning after each failed dial attempt.
void logDialError(std::string_view proto, const ProxyPtr& proxy, const RulePtr& rule, const Metadata& m,
                  const Error& err) {
  if (rule) {
    log::Warnln("[{}] dial {} (match {}/{}) {} --> {} error: {}", proto, proxy->Name(),
                constant::String(rule->RuleType()), rule->Payload(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  } else {
    log::Warnln("[{}] dial {} {} --> {} error: {}", proto, proxy->Name(), m.SourceDetail(), m.RemoteAddress(),
                err.Message());
  }
}

double Uniform01() { return static_cast<double>(utils::FastRand64() >> 11) * 0x1.0p-53; }

constant::WriteBack WriteBackOf(const PacketAdapterPtr& packet) {
  return [packet](std::span<const uint8_t> b, net::Addr from) { return packet->WriteBack(b, std::move(from)); };
}

}  // namespace

std::chrono::nanoseconds RetryDelay(int attempt, double r) {
  using std::chrono::nanoseconds;
  const double m = static_cast<double>(nanoseconds(kRetryMin).count());
  const double d = m * std::pow(2.0, attempt);
  const double delay = m + r * (d - m);
  const double lo = m, hi = static_cast<double>(nanoseconds(kRetryMax).count());
  return nanoseconds(static_cast<int64_t>(std::clamp(delay, lo, hi)));
}

statistic::Manager& Tunnel::manager() const {
  return options_.manager ? *options_.manager : statistic::DefaultManager();
}

Task<bool> Tunnel::backOff(ContextPtr ctx, int attempt) {
  Task<void> sleep = options_.clock->Sleep(RetryDelay(attempt, Uniform01()));
  Task<bool> done = ctx->Done();
  auto which = co_await (std::move(sleep) || std::move(done));
  co_return which.index() == 0;
}

// --- TCP ---

// The peek guard and the client connection it orders access to.
struct Tunnel::PeekState {
  std::shared_ptr<net::BufferedConn> conn;
  AsyncMutex guard;
  bool held = false;  // by the handling itself (from the stop of the peek on)
  int64_t sentEarly = 0;
};

Task<void> Tunnel::peek(std::shared_ptr<PeekState> st) {
  // Any error, the time-out included, only means there is nothing to send early.
  (void)st->conn->SetReadDeadline(std::chrono::steady_clock::now() + kPeekTimeout);
  (void)co_await st->conn->Peek(1);
  (void)st->conn->SetReadDeadline({});
  st->guard.Unlock();
}

Task<Result<constant::ConnPtr>> Tunnel::dialTCP(ContextPtr ctx, ProxyPtr proxy, MetadataPtr dial,
                                                std::shared_ptr<PeekState> st) {
  std::vector<dialer::Option> opts;
  Task<Result<constant::ConnPtr>> dialing = proxy->DialContext(ctx, dial, std::move(opts));
  Result<constant::ConnPtr> remote = co_await std::move(dialing);
  if (!remote.ok()) co_return remote.error();
  constant::ConnPtr conn = *remote;
  if (!net::NeedHandshake(conn)) co_return conn;

  // The remote sends its header with the first write: make that write carry
  // what the client has sent so far, even nothing.
  (void)co_await st->guard.Lock();  // a cancelled wait ends the task anyway
  const size_t n = st->conn->Buffered();
  net::BufferedConn::PeekResult held = co_await st->conn->Peek(n);
  IoResult w = co_await conn->Write(held.bytes);
  if (!w.err) {
    st->sentEarly = static_cast<int64_t>(n);
    (void)co_await st->conn->Discard(n);  // buffered: never reads
  }
  st->guard.Unlock();
  if (w.err) {
    const constant::Chain chain = conn->Chains();
    if (std::find(chain.begin(), chain.end(), "REJECT") != chain.end()) co_return conn;
    (void)conn->Close();  // the write error is what counts
    co_return w.err;
  }
  co_return conn;
}

Task<void> Tunnel::handleTCPConn(ConnContextPtr connCtx) {
  std::shared_ptr<net::BufferedConn> client = connCtx->Conn();
  auto st = std::make_shared<PeekState>();
  st->conn = client;
  std::shared_ptr<statistic::tcpTracker> tracker;
  CancelFunc cancelDial;
  // Step 15's order on every way out.
  struct Exit {
    std::shared_ptr<PeekState>& st;
    std::shared_ptr<statistic::tcpTracker>& tracker;
    CancelFunc& cancel;
    std::shared_ptr<net::BufferedConn>& client;
    ~Exit() {
      if (st && st->held) st->guard.Unlock();
      if (tracker) (void)tracker->Close();  // leaving: nothing to report
      if (cancel) cancel();
      (void)client->Close();
    }
  } exit{st, tracker, cancelDial, client};

  // Routing and dialing run in a coroutine of their own: their many locals
  // are gone while the relay runs, which may be for hours.
  if (!co_await routeTCPConn(std::move(connCtx), st, &tracker, &cancelDial)) co_return;
  // The peek and the dial's early write are over: nobody else takes the
  // guard any more, and the relay need not carry it.
  st->held = false;
  st->guard.Unlock();
  st.reset();
  net::RelayOptions o;
  o.to_right = tracker->UploadCounters();
  o.to_left = tracker->DownloadCounters();
  co_await net::Relay(client, tracker, o);
}

Task<bool> Tunnel::routeTCPConn(ConnContextPtr connCtx, std::shared_ptr<PeekState> st,
                                std::shared_ptr<statistic::tcpTracker>* trackerOut, CancelFunc* cancelDial) {
  std::shared_ptr<net::BufferedConn> client = st->conn;
  const MetadataPtr metadata = connCtx->Metadata();
  std::shared_ptr<statistic::tcpTracker>& tracker = *trackerOut;

  if (!metadata->Valid()) {
    log::Warnln("[Metadata] not valid: {}", FieldDump(*metadata));
    co_return false;
  }
  if (Error e = preHandleMetadata(*metadata); e) {
    log::Debugln("[Metadata PreHandle] error: {}", e.Message());
    co_return false;
  }
  client->ResetPeeked();
  if (auto [sniffing, dispatcher] = Sniffer(); sniffing && dispatcher && dispatcher->Enable()) {
    co_await dispatcher->TCPSniff(client, metadata);
  }
  const Executor ex = co_await asio::this_coro::executor;
  if (!client->Peeked()) {
    // Runs beside routing and dialing; the guard keeps the dial's early write
    // and the relay from reading while it reads.
    (void)co_await st->guard.Lock();  // free: nobody else has it yet
    tasks_.Spawn(ex, peek(st));
  }

  Result<Decision> decision = co_await resolveMetadata(metadata);
  if (!decision.ok()) {
    log::Warnln("[Metadata] parse failed: {}", decision.error().Message());
    co_return false;
  }
  auto [proxy, rule] = *decision;
  if (!proxy) {
    // A table without the DIRECT or GLOBAL entry the mode falls back to.
    log::Warnln("[Metadata] parse failed: {}", ErrNoProxy.Message());
    co_return false;
  }

  MetadataPtr dial = metadata;
  if (!metadata->Host.empty()) {
    auto [value, ok] = resolver::DefaultHosts.Load().Search(metadata->Host, false);
    if (ok && value && !value->IsDomain) {
      if (auto ip = value->RandIP(); ip && !FakeIPRange().Contains(*ip)) {
        metadata->DstIP = *ip;
        metadata->DNSMode = constant::DNSMode::Hosts;
        dial = std::make_shared<Metadata>(*metadata);
        dial->Host.clear();  // the proxy dials the address; the log keeps the name
      }
    }
  }

  auto [dialCtx, cancel] = WithTimeout(Context::Background(), kDialTimeout);
  *cancelDial = cancel;
  Result<constant::ConnPtr> remote = Error::New("no dial attempt");
  for (int attempt = 0; attempt < kMaxDialAttempts; ++attempt) {
    remote = co_await dialTCP(dialCtx, proxy, dial, st);
    if (remote.ok()) break;
    logDialError("TCP", proxy, rule, *metadata, remote.error());
    const bool more = co_await backOff(dialCtx, attempt);
    if (!more) break;
  }
  if (!remote.ok()) co_return false;

  tracker = statistic::NewTCPTracker(*remote, &manager(), metadata, rule, st->sentEarly, 0, true);
  logDecision("TCP", *metadata, rule, tracker->Chains(), Mode());

  // Stop a peek still waiting and take the guard for the relay.
  (void)client->SetReadDeadline(std::chrono::steady_clock::now());
  (void)co_await st->guard.Lock();
  st->held = true;
  (void)client->SetReadDeadline({});
  co_return true;
}

// --- UDP ---

namespace {

// A flow's connection as the NAT table keeps it. Every datagram either way
// pushes the idle deadline one period ahead, and pushing it down through the
// tracker and the adapter's layers each time cost a tenth of a datagram's
// handling. The deadline is armed a second past the asked time and a push
// that asks for no later than what is armed stops here: a flow still ends no
// sooner than one idle period after its last datagram, at most a second later.
class flowConn final : public net::WrapperPacketConnOf<constant::PacketConn> {
 public:
  using WrapperPacketConnOf::WrapperPacketConnOf;

  Error SetReadDeadline(net::Deadline t) override {
    std::lock_guard lk(mu_);  // both directions push, from different threads
    if (t != net::Deadline{} && t <= armed_ && armed_ - t <= kSlack) return Error();
    armed_ = t == net::Deadline{} ? t : t + kSlack;
    return up_->SetReadDeadline(armed_);
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
  void AppendToChains(const constant::ProxyAdapter& a) override { up_->AppendToChains(a); }
  constant::Chain Chains() const override { return up_->Chains(); }
  std::string RemoteDestination() const override { return up_->RemoteDestination(); }

 private:
  static constexpr std::chrono::seconds kSlack{1};
  std::mutex mu_;
  net::Deadline armed_{};
};

// Sends one datagram to its own destination through the flow's connection
// and keeps the flow alive for another idle period.
Task<Error> handleUDPToRemote(const constant::UDPPacket& packet, net::PacketConn& pc, const Metadata& metadata) {
  std::optional<AddrPort> to = metadata.UDPAddr();
  if (!to) co_return Error::New("udp addr invalid");
  const net::Addr addr = net::Addr::Udp(*to);
  IoResult w = co_await pc.WriteTo(packet.Data(), addr);
  if (w.err) co_return w.err;
  (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + kUDPTimeout);  // only fails once closed
  co_return Error();
}

}  // namespace

// The caller drops the packet afterwards.
Task<bool> Tunnel::sendThroughFlow(const PacketAdapterPtr& packet, const MetadataPtr& metadata,
                                   const std::string& key) {
  auto [pc, wb] = nat_->Get(key);
  if (!pc) co_return false;
  wb->UpdateWriteBack(WriteBackOf(packet));
  (void)co_await handleUDPToRemote(*packet, *pc, *metadata);  // a failed send only loses this datagram
  co_return true;
}

Task<void> Tunnel::handleUDPConn(PacketAdapterPtr packet) {
  const MetadataPtr metadata = packet->Metadata();
  if (!metadata->Valid()) {
    packet->Drop();
    log::Warnln("[Metadata] not valid: {}", FieldDump(*metadata));
    co_return;
  }
  IPAddr fakeAddr;
  if (resolver::IsExistFakeIP(metadata->DstIP)) fakeAddr = metadata->DstIP;
  if (Error e = preHandleMetadata(*metadata); e) {
    packet->Drop();
    log::Debugln("[Metadata PreHandle] error: {}", e.Message());
    co_return;
  }
  if (!metadata->DstIP.IsValid()) {
    const std::string host = metadata->Host;
    ContextPtr bg = Context::Background();
    Task<Result<IPAddr>> resolving = resolver::ResolveIP(bg, host);
    Result<IPAddr> ip = co_await std::move(resolving);
    if (!ip.ok()) {
      packet->Drop();
      co_return;
    }
    metadata->DstIP = *ip;
  }
  std::string key = packet->LocalAddr().String();
  if (auto* k = dynamic_cast<const constant::UDPPacketFlowKey*>(packet.get())) key = k->FlowKey();
  const bool sent = co_await sendThroughFlow(packet, metadata, key);
  if (sent) {
    packet->Drop();
    co_return;
  }
  auto [guard, loaded] = nat_->GetOrCreateLock(key);
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.Spawn(ex, setupUDPFlow(std::move(packet), metadata, std::move(key), std::move(guard), loaded, fakeAddr));
}

Task<void> Tunnel::setupUDPFlow(PacketAdapterPtr packet, MetadataPtr metadata, std::string key,
                                std::shared_ptr<Event> guard, bool loaded, IPAddr fakeAddr) {
  if (loaded) {
    // Another packet sets the flow up: wait for it, then try its flow once.
    (void)co_await guard->Wait();  // a cancelled wait ends the task anyway
    (void)co_await sendThroughFlow(packet, metadata, key);  // without a flow it is lost
    packet->Drop();
    co_return;
  }
  CancelFunc cancelDial;
  struct Exit {
    Tunnel* t;
    const std::string& key;
    std::shared_ptr<Event>& guard;
    PacketAdapterPtr& packet;
    CancelFunc& cancel;
    ~Exit() {
      t->nat_->DeleteLock(key);
      guard->Set();
      packet->Drop();
      if (cancel) cancel();
    }
  } exit{this, key, guard, packet, cancelDial};

  // A flow made between this packet's look-up and its lock is used as is.
  const bool sent = co_await sendThroughFlow(packet, metadata, key);
  if (sent) co_return;

  auto pctx = context::NewPacketConnContext(metadata);
  Result<Decision> decision = co_await resolveMetadata(metadata);
  if (!decision.ok()) {
    log::Warnln("[UDP] Parse metadata failed: {}", decision.error().Message());
    co_return;
  }
  auto [proxy, rule] = *decision;
  if (!proxy) {
    log::Warnln("[UDP] Parse metadata failed: {}", ErrNoProxy.Message());
    co_return;
  }
  auto [dialCtx, cancel] = WithTimeout(Context::Background(), kDialTimeout);
  cancelDial = cancel;
  auto pure = std::make_shared<Metadata>(metadata->Pure());
  Result<constant::PacketConnPtr> remote = Error::New("no dial attempt");
  for (int attempt = 0; attempt < kMaxDialAttempts; ++attempt) {
    std::vector<dialer::Option> opts;
    Task<Result<constant::PacketConnPtr>> listening = proxy->ListenPacketContext(dialCtx, pure, std::move(opts));
    remote = co_await std::move(listening);
    if (remote.ok()) break;
    logDialError("UDP", proxy, rule, *metadata, remote.error());
    const bool more = co_await backOff(dialCtx, attempt);
    if (!more) break;
  }
  if (!remote.ok()) co_return;
  pctx->InjectPacketConn(*remote);
  auto tracker = statistic::NewUDPTracker(*remote, &manager(), metadata, rule, 0, 0, true);
  logDecision("UDP", *metadata, rule, tracker->Chains(), Mode());

  const AddrPort firstDst = metadata->AddrPort();
  constant::WriteBackProxyPtr wb = nat::NewWriteBackProxy(WriteBackOf(packet));
  auto flow = std::make_shared<flowConn>(tracker);
  nat_->Set(key, flow, wb);
  const Executor ex = co_await asio::this_coro::executor;
  tasks_.Spawn(ex, handleUDPToLocal(wb, flow, key, firstDst, fakeAddr));
  (void)co_await sendThroughFlow(packet, metadata, key);  // the flow was just stored
}

Task<void> Tunnel::handleUDPToLocal(constant::WriteBackProxyPtr writeBack, constant::PacketConnPtr pc,
                                    std::string key, AddrPort firstDst, IPAddr fakeAddr) {
  const net::Addr first = net::Addr::Udp(firstDst);
  for (;;) {
    (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + kUDPTimeout);
    net::WaitReadResult r = co_await pc->WaitReadFrom();
    if (r.err) break;
    net::Addr from;
    if (r.addr.Network() == "udp" && !r.addr.IsDomain() && !r.addr.IsCustom() && r.addr.IsValid()) {
      IPAddr ip = r.addr.AddrPortValue().Addr().Unmap();
      if (fakeAddr.IsValid() && ip == firstDst.Addr()) ip = fakeAddr;
      if (ip.Is4()) ip = ip.WithZone("");
      from = net::Addr::Udp(AddrPort(ip, r.addr.Port()));
    } else if (!r.addr.IsValid()) {
      log::Warnln("[UDP] the server returned an empty UDP address, replaced by {}", first.String());
      from = first;
    } else {
      log::Warnln("[UDP] the server returned a {} address {}, not a UDP address, replaced by {}", r.addr.Network(),
                  r.addr.String(), first.String());
      from = first;
    }
    IoResult w = co_await writeBack->WriteBack(r.Data(), from);
    if (w.err) break;
  }
  (void)pc->Close();  // the tracker: leaves the manager, closes the remote side
  closeAllLocalCoon(key);
  nat_->Delete(key);
}

void Tunnel::closeAllLocalCoon(const std::string& key) {
  nat_->RangeForLocalConn(key, [&](const std::string& lkey, const net::PacketConnPtr& conn) {
    (void)conn->Close();  // closing: nothing to report
    log::Debugln("Closing TProxy local conn... lAddr={} rAddr={}", key, lkey);
    return true;
  });
}

}  // namespace core::tunnel
