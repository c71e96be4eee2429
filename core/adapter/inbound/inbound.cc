/*
 * Turns accepted connections and datagrams into contexts and packets that carry metadata, and
 * opens the sockets they arrive on. Apart from NewInner, the New functions take the target from a
 * SOCKS address or request host, apply the caller's additions, then record source and inbound
 * addresses. For the listener classes a configured address is resolved if it is a name, expanded
 * into socket addresses, and bound in full before anything is served, so one bad address stops the
 * whole start. Bind must come before Serve; Start runs both. The fast-open flag is shared by the
 * whole process and read as TCP listeners open.
 */
#include "core/adapter/inbound/inbound.h"

#include <fmt/format.h>

#include <atomic>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/common/context.h"
#include "core/common/hostport.h"
#include "core/common/net/endpoint.h"
#include "core/common/net/packet/packet.h"
#include "core/common/net/udp_conn.h"
#include "core/component/resolver/resolver.h"
#include "core/constant/flow_key.h"
#include "core/constant/values.h"
#include "core/context/conn_context.h"

namespace core::adapter::inbound {

using constant::Metadata;
using constant::MetadataPtr;

namespace {

// A decimal 16-bit number; 0 when the text is not one.
uint16_t PortOrZero(std::string_view text) {
  // Five characters hold 65535 and keep v at 99999 or less, so it cannot overflow. "70000" passes
  // the loop and fails the range check at the end. A real "0" also gives 0, so callers cannot tell
  // it from bad text.
  if (text.empty() || text.size() > 5) return 0;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  return v <= 65535 ? static_cast<uint16_t>(v) : 0;
}

// "example.com." and "example.com" name the same host, so both end up as the latter. Text made
// only of dots becomes empty.
std::string TrimTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return std::string(s);
}

// Runs in list order: when two additions set the same field, the later one wins.
void Apply(Metadata& m, const Additions& additions) {
  for (const Addition& a : additions) a.Apply(m);
}

// The New functions call this after the additions, so a source that parses replaces one an
// addition has set. One that does not parse leaves the fields as they are, and the error goes no
// further.
void SetSource(Metadata& m, const net::Addr& source) {
  auto [ip, port, err] = parseAddr(source);
  if (err) return;
  m.SrcIP = ip;
  m.SrcPort = port;
}

void SetInbound(Metadata& m, const net::Addr& local) {
  auto [ip, port, err] = parseAddr(local);
  if (err) return;
  m.InIP = ip;
  m.InPort = port;
}

// A received datagram with its metadata; everything else is the packet's.
class packetAdapter final : public constant::PacketAdapter, public constant::UDPPacketFlowKey {
 public:
  packetAdapter(std::shared_ptr<constant::UDPPacket> packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)) {}
  std::span<const uint8_t> Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  net::Addr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    return packet_->WriteBack(b, std::move(from));
  }
  MetadataPtr Metadata() const override { return metadata_; }
  // The wrapped packet's own key comes first. Without one, the text of its local address serves,
  // which NewPacket also takes as the sender, so datagrams from one sender share a key.
  std::string FlowKey() const override {
    if (auto* k = dynamic_cast<const constant::UDPPacketFlowKey*>(packet_.get())) return k->FlowKey();
    return packet_->LocalAddr().String();
  }

 private:
  std::shared_ptr<constant::UDPPacket> packet_;
  MetadataPtr metadata_;
};

// Atomic, so it can be set while listeners open on other threads. The value is copied into a
// listener's options as it opens; a later change does not reach that listener.
std::atomic<bool> g_tfo{false};

}  // namespace

// The text is moved into the lambda once but copied into m on each call, because one addition is
// applied to many connections. The three below work alike.
Addition WithInName(std::string name) {
  return Addition([name = std::move(name)](Metadata& m) { m.InName = name; });
}
Addition WithInUser(std::string user) {
  return Addition([user = std::move(user)](Metadata& m) { m.InUser = user; });
}
Addition WithSpecialRules(std::string specialRules) {
  return Addition([r = std::move(specialRules)](Metadata& m) { m.SpecialRules = r; });
}
Addition WithSpecialProxy(std::string specialProxy) {
  return Addition([p = std::move(specialProxy)](Metadata& m) { m.SpecialProxy = p; });
}

// The defaults come only as a pair and only for an empty list: a caller that passes a single
// addition gets neither, and must include a name itself if it wants one.
AdditionsPtr AdditionsOrDefault(Additions additions, std::string defaultName) {
  if (additions.empty()) {
    additions.push_back(WithInName(std::move(defaultName)));
    additions.push_back(WithSpecialRules(""));
  }
  return std::make_shared<const Additions>(std::move(additions));
}

// The encoded bytes start with the type, hence the offset of one. Type 1 is followed by 4 address
// bytes, type 4 by 16, and type 3 is a name. Any other type gives default metadata without an
// error.
Metadata parseSocksAddr(const transport::socks5::Addr& target) {
  Metadata m;
  const auto b = target.Bytes();
  switch (target.Type()) {
    case 3:
      m.Host = TrimTrailingDots(target.Host());
      m.DstPort = target.Port();
      break;
    case 1:
      m.DstIP = IPAddr::FromBytes(b.data() + 1, 4);
      m.DstPort = target.Port();
      break;
    case 4:
      m.DstIP = IPAddr::FromBytes(b.data() + 1, 16).Unmap();
      m.DstPort = target.Port();
      break;
    default:
      break;
  }
  return m;
}

// "example.com:8443" gives that host and 8443; "[::1]:443" gives ::1 and 443; "[::1]" has its last
// colon inside the brackets, so it stays whole until the brackets are stripped and takes port 80.
Metadata parseHTTPAddr(std::string_view requestHost) {
  std::string_view host = requestHost, port;
  // The port follows the last colon when it is all digits (or empty); the
  // colons of a bracketed IPv6 literal are never a port.
  if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    std::string_view tail = host.substr(colon + 1);
    const bool digits = tail.find_first_not_of("0123456789") == std::string_view::npos;
    // With an opening bracket and no closing one, find returns npos, which is greater than any
    // position, so the text counts as bracketed and is not split.
    const bool in_brackets = host.front() == '[' && host.find(']') > colon;
    if (digits && !in_brackets) {
      port = tail;
      host = host.substr(0, colon);
    }
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  Metadata m;
  m.Host = TrimTrailingDots(host);
  // Both "example.com" and "example.com:" mean port 80. Digits out of range, as in
  // "example.com:70000", give 0 and not the default.
  m.DstPort = port.empty() ? 80 : PortOrZero(port);
  // An IP literal fills DstIP while Host keeps its text too; NewInner, by contrast, sets only one
  // of them.
  if (auto ip = IPAddr::Parse(m.Host); ip) m.DstIP = *ip;
  return m;
}

// Callers must check the error before using the rest. For "name:53" the result is an empty IP,
// port 53 and the parse error, so a port that was read survives a host that was not.
std::tuple<IPAddr, uint16_t, Error> parseAddr(const net::Addr& addr) {
  if (!addr.IsValid()) return {IPAddr(), 0, Error::New("nil addr")};
  // An IP address (a custom address's underlying one included) is taken as
  // it is; only a name or a custom address's own text is parsed.
  if (const AddrPort& ap = addr.AddrPortValue(); ap.IsValid()) return {ap.Addr(), ap.Port(), Error()};
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr.String());
  if (!hp.ok()) return {IPAddr(), 0, hp.error()};
  const uint16_t port = PortOrZero(hp->second);
  Result<IPAddr> ip = IPAddr::Parse(hp->first);
  if (!ip.ok()) return {IPAddr(), port, ip.error()};
  return {*ip, port, Error()};
}

// The source is passed in separately; the other stream constructors take it from the connection's
// remote address.
constant::ConnContextPtr NewHTTP(const transport::socks5::Addr& target, const net::Addr& source, net::ConnPtr conn,
                                 const Additions& additions) {
  auto m = std::make_shared<Metadata>(parseSocksAddr(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTP;
  // NetWork and Type are already set here, so an addition can override them.
  Apply(*m, additions);
  SetSource(*m, source);
  // Must be read before conn is moved into the context on the next line.
  SetInbound(*m, conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

constant::ConnContextPtr NewHTTPS(std::string_view requestHost, net::ConnPtr conn, const Additions& additions) {
  auto m = std::make_shared<Metadata>(parseHTTPAddr(requestHost));
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::HTTPS;
  Apply(*m, additions);
  SetSource(*m, conn->RemoteAddr());
  SetInbound(*m, conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

constant::ConnContextPtr NewSocket(const transport::socks5::Addr& target, net::ConnPtr conn, constant::Type type,
                                   const Additions& additions) {
  auto m = std::make_shared<Metadata>(parseSocksAddr(target));
  m->NetWork = constant::NetWork::TCP;
  m->Type = type;
  Apply(*m, additions);
  SetSource(*m, conn->RemoteAddr());
  SetInbound(*m, conn->LocalAddr());
  return context::NewConnContext(std::move(conn), std::move(m));
}

constant::PacketAdapterPtr NewPacket(const transport::socks5::Addr& target, std::shared_ptr<constant::UDPPacket> packet,
                                     constant::Type type, const Additions& additions) {
  auto m = std::make_shared<Metadata>(parseSocksAddr(target));
  m->NetWork = constant::NetWork::UDP;
  m->Type = type;
  Apply(*m, additions);
  // A packet's LocalAddr is taken as the sender's address, so it becomes the source; the address
  // the packet arrived on is asked for separately below.
  SetSource(*m, packet->LocalAddr());
  // Only packets that know the address they arrived on offer it.
  if (auto* in = dynamic_cast<const constant::UDPPacketInAddr*>(packet.get())) SetInbound(*m, in->InAddr());
  return std::make_shared<packetAdapter>(std::move(packet), std::move(m));
}

// Takes no additions and records no source or inbound address; the process name is the core's own.
// If the address cannot be split, the destination stays unset and the context is returned all the
// same.
constant::ConnContextPtr NewInner(net::ConnPtr conn, std::string_view address) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Type = constant::Type::Inner;
  m->DNSMode = constant::DNSMode::Normal;
  m->Process = std::string(constant::CoreName);
  if (Result<std::pair<std::string, std::string>> hp = SplitHostPort(address); hp.ok()) {
    m->DstPort = PortOrZero(hp->second);
    if (auto ip = IPAddr::Parse(hp->first); ip) {
      m->DstIP = *ip;
    } else {
      m->Host = hp->first;
    }
  }
  return context::NewConnContext(std::move(conn), std::move(m));
}

void SetTfo(bool open) { g_tfo.store(open); }
bool Tfo() { return g_tfo.load(); }

Result<std::unique_ptr<net::Acceptor>> Listen(std::string_view network, std::string_view address,
                                              net::Acceptor::Handler handler, net::AcceptorOptions options) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Error::New(fmt::format("listen {}: unknown network {}", network, network));
  }
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) return port.error();
  IPAddr ip;
  if (hp->first.empty()) {
    ip = network == "tcp4" ? IPAddr::V4(0, 0, 0, 0) : *IPAddr::Parse("::");
  } else {
    Result<IPAddr> parsed = IPAddr::Parse(hp->first);
    if (!parsed.ok()) return parsed.error();
    ip = *parsed;
  }
  // Overrides whatever the caller put in this option.
  options.fast_open = Tfo();
  return net::Acceptor::Listen(AddrPort(ip, *port), std::move(handler), std::move(options));
}

namespace {

Result<asio::ip::udp::socket> BindUDP(const AddrPort& addr) {
  // Every client's datagrams queue on this one socket while its reader is
  // off the CPU: the default buffer (about 160 datagrams) overflows at a few
  // thousand per second on a busy machine. The kernel caps the size at its
  // maximum; a refusal keeps the default.
  constexpr int kUDPReceiveBuffer = 4 << 20;
  asio::ip::udp::socket sock(NewConnectionExecutor());
  const auto ep = net::ToEndpoint<asio::ip::udp::endpoint>(addr);
  boost::system::error_code ec;
  sock.open(ep.protocol(), ec);
  // Lets a socket on "::" receive IPv4 datagrams too. This has to precede bind, since the system
  // refuses to change it on a bound socket. Each step runs only if the ones before it succeeded,
  // so ec holds the first failure.
  if (!ec && addr.Addr().Is6()) sock.set_option(asio::ip::v6_only(false), ec);
  if (!ec) sock.bind(ep, ec);
  if (ec) return Error::FromCode(ec);
  boost::system::error_code ignored;
  sock.set_option(asio::socket_base::receive_buffer_size(kUDPReceiveBuffer), ignored);
  return sock;
}

net::PacketConnPtr WrapUDP(asio::ip::udp::socket sock) {
  return net::packet::NewThreadSafePacketConn(net::UdpConn::New(std::move(sock)));
}

}  // namespace

Result<net::PacketConnPtr> ListenUDP(const AddrPort& addr) {
  Result<asio::ip::udp::socket> sock = BindUDP(addr);
  if (!sock.ok()) return sock.error();
  return WrapUDP(std::move(*sock));
}

namespace {

// "host:port" with an IP literal or an empty host (every address).
Result<AddrPort> ParseListenAddr(std::string_view address) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) return hp.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) return port.error();
  // The literal always parses, so it is dereferenced unchecked. A host in the text replaces it,
  // but must itself be a literal: names have to pass through ResolveListenAddress first.
  IPAddr ip = *IPAddr::Parse("::");
  if (!hp->first.empty()) {
    Result<IPAddr> parsed = IPAddr::Parse(hp->first);
    if (!parsed.ok()) return parsed.error();
    ip = *parsed;
  }
  return AddrPort(ip, *port);
}

}  // namespace

Result<net::PacketConnPtr> ListenUDP(std::string_view address) {
  Result<AddrPort> ap = ParseListenAddr(address);
  if (!ap.ok()) return ap.error();
  return ListenUDP(*ap);
}

Result<MultiAddrSockets> OpenMultiAddr(std::string_view listen, bool udp) {
  MultiAddrSockets out;
  out.options.connections = &ProcessTasks();  // accepted connections outlive the listener
  out.options.fast_open = Tfo();
  // The UDP sockets stay bare until every address is bound: on a failure
  // they close here, with the TCP ones, so the ports are free when this
  // returns (a wrapped socket closes later, on its own thread).
  std::vector<asio::ip::udp::socket> udpSockets;
  // The end test sits at the bottom, so even an empty list is parsed once and does not quietly
  // yield no sockets.
  for (size_t start = 0;;) {
    const size_t comma = listen.find(',', start);
    const std::string_view addr = listen.substr(start, comma == std::string_view::npos ? listen.npos : comma - start);
    Result<AddrPort> ap = ParseListenAddr(addr);
    if (!ap.ok()) return ap.error();
    if (udp) {
      Result<asio::ip::udp::socket> sock = BindUDP(*ap);
      if (!sock.ok()) return sock.error();
      udpSockets.push_back(std::move(*sock));
    }
    Result<asio::ip::tcp::acceptor> a = net::Acceptor::Open(*ap, out.options);
    if (!a.ok()) return a.error();
    out.tcp.push_back(std::move(*a));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  for (asio::ip::udp::socket& sock : udpSockets) out.udp.push_back(WrapUDP(std::move(sock)));
  return out;
}

// The text is taken by value so that it lives in the coroutine across the lookup. A result with no
// ips means the raw text is to be used as it stands, which is how AddrsOf reads it.
Task<Result<ListenAddress>> ResolveListenAddress(std::string addr) {
  ListenAddress out(addr);
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  if (!hp.ok()) co_return out;  // the listener reports the malformed address
  const std::string host = hp->first;
  if (host.empty() || IPAddr::Parse(host).ok()) co_return out;
  auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
  Task<Result<resolver::IPList>> lookup = resolver::LookupSystem(ctx, host, 0);
  Result<resolver::IPList> ips = co_await std::move(lookup);
  // Ends the ten-second timeout as soon as the lookup returns, whether it succeeded or not.
  cancel();
  if (!ips.ok()) {
    co_return Error::Wrap(fmt::format("listen on {}: cannot resolve {}: %w", addr, host), ips.error());
  }
  out.ips.assign(ips->begin(), ips->end());
  co_return out;
}

namespace {

// The addresses addr stands for: each looked-up address of a name, else the
// literal host (an empty one: "::", which takes IPv4 too).
Result<std::vector<AddrPort>> AddrsOf(const ListenAddress& addr) {
  if (addr.ips.empty()) {
    Result<AddrPort> ap = ParseListenAddr(addr.raw);
    if (!ap.ok()) return ap.error();
    return std::vector<AddrPort>{*ap};
  }
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr.raw);
  if (!hp.ok()) return hp.error();
  Result<uint16_t> port = ParsePort(hp->second);
  if (!port.ok()) return port.error();
  std::vector<AddrPort> out;
  for (const IPAddr& ip : addr.ips) out.emplace_back(ip, *port);
  return out;
}

}  // namespace

Result<std::vector<asio::ip::tcp::acceptor>> BindAll(const ListenAddress& addr, net::AcceptorOptions& options) {
  Result<std::vector<AddrPort>> addrs = AddrsOf(addr);
  if (!addrs.ok()) return addrs.error();
  // One that cannot be had leaves nothing behind (the others close unused).
  std::vector<asio::ip::tcp::acceptor> bound;
  for (const AddrPort& ap : *addrs) {
    Result<asio::ip::tcp::acceptor> a = net::Acceptor::Open(ap, options);
    if (!a.ok()) {
      if (addr.ips.empty()) return a.error();  // the address as written: its error as it came
      // The configuration holds only the name, so the error says which of its addresses failed.
      return Error::Wrap(fmt::format("listen tcp {}: %w", ap.String()), a.error());
    }
    bound.push_back(std::move(*a));
  }
  return bound;
}

Result<std::vector<std::unique_ptr<net::Acceptor>>> ListenAll(const ListenAddress& addr,
                                                               net::Acceptor::Handler handler,
                                                               net::AcceptorOptions options) {
  // The connections option stays as the caller set it, whereas TCPListener sets it to
  // ProcessTasks().
  options.fast_open = Tfo();
  Result<std::vector<asio::ip::tcp::acceptor>> bound = BindAll(addr, options);
  if (!bound.ok()) return bound.error();
  std::vector<std::unique_ptr<net::Acceptor>> out;
  // Reached only once all addresses are bound. The handler is not moved, because each further
  // acceptor needs it as well.
  for (asio::ip::tcp::acceptor& a : *bound) out.push_back(net::Acceptor::Start(std::move(a), handler, options));
  return out;
}

// When Bind fails, the handler is dropped unused and nothing is listening.
Error TCPListener::Start(ListenAddress addr, net::Acceptor::Handler handler) {
  Error err = Bind(std::move(addr));
  if (err) return err;
  Serve(std::move(handler));
  return Error();
}

Error TCPListener::Bind(ListenAddress addr, bool fastOpen) {
  net::AcceptorOptions o;
  o.connections = &ProcessTasks();  // accepted connections outlive the listener
  // Needs both the caller's consent and the process-wide flag.
  o.fast_open = fastOpen && Tfo();
  Result<std::vector<asio::ip::tcp::acceptor>> bound = BindAll(addr, o);
  if (!bound.ok()) return bound.error();
  // The members change only after all addresses are bound, so a failed call leaves the listener as
  // it was. The options are kept because Serve passes them to each acceptor.
  bound_ = std::move(*bound);
  options_ = std::move(o);
  addr_ = std::move(addr.raw);
  return Error();
}

void TCPListener::Serve(net::Acceptor::Handler handler) {
  for (asio::ip::tcp::acceptor& a : bound_) acceptors_.push_back(net::Acceptor::Start(std::move(a), handler, options_));
  // The entries have been moved from; clearing them means a second Serve starts nothing twice.
  bound_.clear();
}

// Valid only after Serve, which fills the list; front() on an empty vector is undefined. When a
// name gave several addresses, only the first is reported.
std::string TCPListener::Address() const { return acceptors_.front()->Addr().String(); }

// Covers the acceptors that Serve has started, closing them one after another and waiting for
// each.
Task<void> TCPListener::Close() {
  for (std::unique_ptr<net::Acceptor>& a : acceptors_) co_await a->Close();
}

// --- UDP listening ---

Result<std::vector<net::PacketConnPtr>> ListenPacketAll(const ListenAddress& addr) {
  Result<std::vector<AddrPort>> addrs = AddrsOf(addr);
  if (!addrs.ok()) return addrs.error();
  std::vector<net::PacketConnPtr> pcs;
  for (const AddrPort& ap : *addrs) {
    Result<net::PacketConnPtr> pc = ListenUDP(ap);
    if (!pc.ok()) {
      // These sockets are already wrapped and need an explicit close, while BindAll's bare
      // acceptors close as they are destroyed. The ports may therefore stay taken for a moment
      // after the error returns.
      for (const net::PacketConnPtr& open : pcs) (void)open->Close();  // unused: nothing to report
      return pc.error();
    }
    pcs.push_back(std::move(*pc));
  }
  return pcs;
}

void SocketPacket::Drop() {
  // The exchange lets only the first call through, even when two threads drop the packet at once,
  // so the buffer is given up once.
  if (dropped_.exchange(true)) return;
  payload_ = {};
  buf_ = pool::Buffer();
}

Error PacketListener::Start(ListenAddress addr, constant::UDPQueue udpIn, Handler handler) {
  Error err = Bind(std::move(addr));
  if (err) return err;
  Serve(std::move(udpIn), std::move(handler));
  return Error();
}

Error PacketListener::Bind(ListenAddress addr) {
  Result<std::vector<net::PacketConnPtr>> pcs = ListenPacketAll(addr);
  if (!pcs.ok()) return pcs.error();
  // Set only on success, as in TCPListener, so a failed call leaves earlier state alone.
  packetConns_ = std::move(*pcs);
  addr_ = std::move(addr.raw);
  return Error();
}

void PacketListener::Serve(constant::UDPQueue udpIn, Handler handler) {
  // One handler serves all the read loops, each on its own socket's executor, so with several
  // sockets it may be called concurrently.
  auto shared = std::make_shared<const Handler>(std::move(handler));
  for (const net::PacketConnPtr& pc : packetConns_) {
    // The loop uses this, so the listener must stay alive until Close() has been awaited.
    tasks_.SpawnFn(pc->GetExecutor(), [this, pc, udpIn, shared]() -> Task<void> {
      Task<void> loop = ReadLoop(pc, udpIn, shared);
      co_await std::move(loop);
    });
  }
}

Task<void> PacketListener::ReadLoop(net::PacketConnPtr pc, constant::UDPQueue udpIn,
                                    std::shared_ptr<const Handler> handler) {
  for (;;) {
    net::WaitReadResult r = co_await pc->WaitReadFrom();
    if (r.err) {
      // Close() sets the flag before it closes the sockets, so the error caused by closing finds
      // it true. An error with the flag unset never ends the loop.
      if (closed_.load()) co_return;
      continue;  // a stray ICMP error and the like: read on (the buffer went back)
    }
    constant::PacketAdapterPtr pa = (*handler)(pc, r);
    if (!pa) continue;  // dropped; the buffer goes back with r
    // The next datagram is not read from this socket until the queue has taken this one.
    co_await udpIn->Send(std::move(pa));
  }
}

// Valid once Bind has succeeded, as Bind already fills this list; reports the first address only.
std::string PacketListener::Address() const { return packetConns_.front()->LocalAddr().String(); }

Task<void> PacketListener::Close() {
  // The flag has to come first: a loop woken by its closed socket while the flag was still false
  // would go on reading. Waiting for the tasks comes last, so no loop touches the listener once
  // this returns.
  closed_.store(true);
  for (const net::PacketConnPtr& pc : packetConns_) (void)pc->Close();  // each read loop sees closed_ and ends
  co_await tasks_.Close();
}

}  // namespace core::adapter::inbound
