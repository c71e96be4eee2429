#include "core/listener/sing/sing.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include "core/common/net/pipe.h"
#include "core/common/net/wrapper.h"
#include "core/common/pool/buffer.h"
#include "core/common/sync.h"
#include "core/constant/flow_key.h"
#include "core/log/log.h"
#include "core/transport/mux/client.h"
#include "core/transport/mux/server.h"
#include "core/transport/uot/uot.h"
#include "core/transport/vmess/mux_server.h"
#include "core/transport/vmess/vmess.h"

namespace core::listener::sing {

const Error ErrNotSpecialFqdn = Error::New("not special fqdn");
const Error ErrAddressInvalid = Error::New("address is invalid");
const Error ErrWriteBackToClosedConn = Error::New("writeBack to closed connection");

namespace {

namespace socks5 = transport::socks5;

// Context keys of our own: no other package's value can match them.
const char kAdditionsKey = 0;
const char kUserKey = 0;
// The flow key of a UDP session carried inside a multiplexed connection
// (set by ParseSpecialFqdn for the flows it hands back to
// NewPacketConnection): the sessions share the connection's source, and the
// tunnel must keep their replies apart.
const char kFlowKeyKey = 0;

// The destination in SOCKS form; empty when it has none (a name of 256 bytes
// or more, no address at all).
socks5::Addr ParseAddr(const Socksaddr& a) {
  if (a.IsFqdn()) return socks5::AddrFromHostPort(a.Fqdn, a.Port);
  if (a.IsIP()) return socks5::AddrFromAddrPort(a.AddrPortValue());
  return {};
}

net::Addr ToNetAddr(const Socksaddr& a, const char* network) {
  if (a.IsFqdn()) return net::Addr::Domain(network, a.Fqdn, a.Port);
  if (a.IsIP()) return net::Addr(network, a.AddrPortValue());
  return {};
}

// An inbound TCP connection while the tunnel holds it. Its first Close
// releases the NewConnection call waiting for it; so does dropping it
// unclosed, so the server's task can never be left waiting. Both directions
// are transparent: the relay may splice on the wrapped socket, but closing
// still comes through here.
class waitCloseConn final : public net::WrapperConn {
 public:
  waitCloseConn(net::ConnPtr conn, std::shared_ptr<Event> released, net::Addr rAddr)
      : net::WrapperConn(std::move(conn)), released_(std::move(released)), rAddr_(std::move(rAddr)) {}
  ~waitCloseConn() override { released_->Set(); }

  Error Close() override {
    Error err = up_->Close();
    if (!closed_.exchange(true, std::memory_order_acq_rel)) released_->Set();
    return err;
  }
  net::Addr RemoteAddr() const override { return rAddr_; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }

 private:
  const std::shared_ptr<Event> released_;
  const net::Addr rAddr_;
  std::atomic<bool> closed_{false};
};

// One UDP flow's reply side, shared by its datagrams: the connection (cleared
// when the flow ends) and the lock that orders replies with that end.
struct FlowCell {
  AsyncMutex write_mu;  // held across a reply's write
  mutable std::mutex mu;  // guards conn only, never across an await
  net::PacketConnPtr conn;

  net::PacketConnPtr Load() const {
    std::lock_guard lk(mu);
    return conn;
  }
  void Clear() {
    std::lock_guard lk(mu);
    conn.reset();
  }
};

Task<Error> WriteOn(net::PacketConnPtr conn, pool::Buffer out, net::Addr to) {
  Error err = co_await conn->WritePacket(std::move(out), to);
  co_return err;
}

// One datagram of a flow.
class packet final : public constant::UDPPacket, public constant::UDPPacketInAddr, public constant::UDPPacketFlowKey {
 public:
  packet(std::shared_ptr<FlowCell> cell, net::Addr rAddr, net::Addr lAddr, pool::Buffer buff,
         std::shared_ptr<const std::string> flowKey)
      : cell_(std::move(cell)),
        rAddr_(std::move(rAddr)),
        lAddr_(std::move(lAddr)),
        buff_(std::move(buff)),
        flowKey_(std::move(flowKey)) {}

  std::span<const uint8_t> Data() const override { return buff_.Bytes(); }
  void Drop() override { buff_.Release(); }
  net::Addr LocalAddr() const override { return rAddr_; }
  net::Addr InAddr() const override { return lAddr_; }
  std::string FlowKey() const override { return flowKey_ ? *flowKey_ : rAddr_.String(); }

  Task<IoResult> WriteBack(std::span<const uint8_t> b, net::Addr from) override {
    if (!from.IsValid()) co_return IoResult{0, ErrAddressInvalid};
    // A reply longer than the buffer's room is cut to it; the count says so.
    pool::Buffer out = pool::Buffer::NewPacket();
    const size_t n = out.Write(b);
    AsyncMutex::Guard guard = co_await cell_->write_mu.ScopedLock();
    if (!guard.Owns()) co_return IoResult{0, ErrContextCanceled};
    net::PacketConnPtr conn = cell_->Load();
    if (!conn) co_return IoResult{n, ErrWriteBackToClosedConn};
    // Replies come from the tunnel's tasks; the flow's connection is written
    // on its own executor (a QUIC stream under it is driven there alone).
    const Executor ex = conn->GetExecutor();
    const auto* io = ex.target<asio::io_context::executor_type>();
    Error err;
    if (!io || io->running_in_this_thread()) {
      err = co_await conn->WritePacket(std::move(out), from);
    } else {
      err = co_await asio::co_spawn(ex, WriteOn(conn, std::move(out), from), asio::use_awaitable);
    }
    co_return IoResult{n, err};
  }

 private:
  const std::shared_ptr<FlowCell> cell_;
  const net::Addr rAddr_;
  const net::Addr lAddr_;
  pool::Buffer buff_;
  const std::shared_ptr<const std::string> flowKey_;  // null: the source
};

// The text of a system error, as Error::FromCode words it.
bool IsSystemError(const Error& err, int code) {
  static const std::string kTexts[] = {std::error_code(ECONNRESET, std::system_category()).message(),
                                       std::error_code(EPIPE, std::system_category()).message(),
                                       std::error_code(EBADF, std::system_category()).message()};
  const std::string& want = code == ECONNRESET ? kTexts[0] : code == EPIPE ? kTexts[1] : kTexts[2];
  for (Error e = err; e; ) {
    if (e.Message() == want) return true;
    std::vector<Error> causes = e.Unwrap();
    if (causes.empty()) break;
    e = causes.front();
  }
  return false;
}

}  // namespace

Socksaddr Socksaddr::FromHostPort(std::string_view host, uint16_t port) {
  if (Result<IPAddr> ip = IPAddr::Parse(host); ip.ok()) return {*ip, {}, port};
  return {{}, std::string(host), port};
}

std::string Socksaddr::String() const {
  if (IsFqdn()) return Fqdn + ":" + std::to_string(Port);
  if (IsIP()) return AddrPortValue().String();
  return {};
}

ContextPtr WithAdditions(const ContextPtr& ctx, adapter::inbound::Additions additions) {
  return WithValue(ctx, &kAdditionsKey, std::make_shared<const adapter::inbound::Additions>(std::move(additions)));
}

ContextPtr WithUser(const ContextPtr& ctx, std::string user) { return WithValue(ctx, &kUserKey, std::move(user)); }

adapter::inbound::AdditionsPtr combineAdditions(const ContextPtr& ctx, const adapter::inbound::AdditionsPtr& base) {
  if (!ctx) return base;
  std::shared_ptr<adapter::inbound::Additions> out;
  auto copy = [&] {
    if (!out) out = std::make_shared<adapter::inbound::Additions>(base ? *base : adapter::inbound::Additions{});
  };
  if (const std::any* v = ctx->Value(&kAdditionsKey)) {
    if (const auto* adds = std::any_cast<std::shared_ptr<const adapter::inbound::Additions>>(v); adds && *adds &&
                                                                                       !(*adds)->empty()) {
      copy();
      out->insert(out->end(), (*adds)->begin(), (*adds)->end());
    }
  }
  if (const std::any* v = ctx->Value(&kUserKey)) {
    if (const auto* user = std::any_cast<std::string>(v)) {
      copy();
      out->push_back(adapter::inbound::WithInUser(*user));
    }
  }
  if (!out) return base;
  return out;
}

bool ShouldIgnorePacketError(const Error& err) {
  if (!err) return false;
  return err.Timeout() || err.Is(ErrEOF) || err.Is(ErrClosed) || err.Is(net::ErrClosedPipe) ||
         err.Is(ErrContextCanceled) || err.Is(ErrContextDeadlineExceeded) || IsSystemError(err, ECONNRESET) ||
         IsSystemError(err, EPIPE) || IsSystemError(err, EBADF);
}

Metadata ConvertMetadata(const constant::Metadata& metadata) {
  Metadata out;
  out.Protocol = std::string(constant::String(metadata.Type));
  out.Source = Socksaddr::FromAddrPort(AddrPort(metadata.SrcIP, metadata.SrcPort));
  const std::string host = metadata.Host.empty() ? metadata.DstIP.String() : metadata.Host;
  out.Destination = Socksaddr::FromHostPort(host, metadata.DstPort);
  return out;
}

bool ListenerHandler::IsSpecialFqdn(std::string_view fqdn) const {
  return fqdn == transport::mux::kDestinationHost || fqdn == transport::vmess::kMuxDestination ||
         transport::uot::VersionOfMagicAddress(fqdn) != 0;
}

namespace {

Socksaddr SocksaddrOf(const socks5::Addr& a) {
  if (std::optional<AddrPort> ap = a.UDPAddr()) return Socksaddr::FromAddrPort(*ap);
  return Socksaddr{{}, std::string(a.Host()), a.Port()};
}

// What an inner connection of a multiplexed one carries: its source is the
// outer connection's, its destination the stream's; no protocol text.
Metadata UpstreamMetadata(const Socksaddr& source, const socks5::Addr& destination) {
  return Metadata{{}, source, SocksaddrOf(destination)};
}

Socksaddr SocksaddrOf(const net::Addr& a) {
  if (a.IsDomain()) return Socksaddr{{}, a.Host(), a.Port()};
  return Socksaddr::FromAddrPort(a.RawAddr().AddrPortValue());
}

// A flow key no other flow has: the source, then a number of this process.
std::string UniqueFlowKey(const Socksaddr& source) {
  static std::atomic<uint64_t> next{0};
  return source.String() + "/mux/" + std::to_string(next.fetch_add(1, std::memory_order_relaxed));
}

// The key of an XUDP flow: its client's global id (the same for the same
// client socket, also over a new connection, so the flow and its outbound
// port carry on), kept apart per client address.
std::string GlobalFlowKey(const Socksaddr& source, const std::array<uint8_t, 8>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key = (source.IsIP() ? source.Addr.String() : source.Fqdn) + "/xudp/";
  for (uint8_t b : id) {
    key.push_back(kHex[b >> 4]);
    key.push_back(kHex[b & 15]);
  }
  return key;
}

ContextPtr WithFlowKey(const ContextPtr& ctx, std::string key) {
  return WithValue(ctx, &kFlowKeyKey, std::make_shared<const std::string>(std::move(key)));
}

std::shared_ptr<const std::string> FlowKeyOf(const ContextPtr& ctx) {
  if (!ctx) return nullptr;
  const std::any* v = ctx->Value(&kFlowKeyKey);
  if (!v) return nullptr;
  const auto* key = std::any_cast<std::shared_ptr<const std::string>>(v);
  return key ? *key : nullptr;
}

}  // namespace

Task<Error> ListenerHandler::ParseSpecialFqdn(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) const {
  const std::string_view name = metadata.Destination.Fqdn;
  if (name == transport::mux::kDestinationHost) {
    // Inner connections and flows come back here as if the server had
    // handed them over itself.
    const Socksaddr source = metadata.Source;
    transport::mux::ServerHandler mh;
    mh.NewConnection = [this, ctx, source](net::ConnPtr stream, socks5::Addr d) -> Task<Error> {
      Metadata inner = UpstreamMetadata(source, d);
      Error err = co_await NewConnection(ctx, std::move(stream), std::move(inner));
      co_return err;
    };
    mh.NewPacketConnection = [this, ctx, source](net::PacketConnPtr flow, socks5::Addr d) -> Task<Error> {
      Metadata inner = UpstreamMetadata(source, d);
      ContextPtr flow_ctx = WithFlowKey(ctx, UniqueFlowKey(source));
      Error err = co_await NewPacketConnection(std::move(flow_ctx), std::move(flow), std::move(inner));
      co_return err;
    };
    mh.NewError = [this, ctx](const Error& err) { NewError(ctx, err); };
    transport::mux::SessionOptions so;
    so.KeepAliveInterval = std::chrono::nanoseconds(0);  // the client pings; we answer
    Error err = co_await transport::mux::Serve(std::move(conn), std::move(mh), so);
    co_return err;
  }
  if (name == transport::vmess::kMuxDestination) {
    // Mux.Cool: sub-connections and UDP sessions (XUDP among them) come back
    // here with the outer connection's source.
    const Socksaddr source = metadata.Source;
    transport::vmess::MuxServerHandler mh;
    mh.NewConnection = [this, ctx, source](net::ConnPtr stream, net::Addr d) -> Task<Error> {
      Metadata inner{{}, source, SocksaddrOf(d)};
      Error err = co_await NewConnection(ctx, std::move(stream), std::move(inner));
      co_return err;
    };
    mh.NewPacketConnection = [this, ctx, source](net::PacketConnPtr flow, net::Addr d,
                                                 std::optional<std::array<uint8_t, 8>> globalID) -> Task<Error> {
      Metadata inner{{}, source, SocksaddrOf(d)};
      ContextPtr flow_ctx = WithFlowKey(ctx, globalID ? GlobalFlowKey(source, *globalID) : UniqueFlowKey(source));
      Error err = co_await NewPacketConnection(std::move(flow_ctx), std::move(flow), std::move(inner));
      co_return err;
    };
    mh.NewError = [this, ctx](const Error& err) { NewError(ctx, err); };
    Error err = co_await transport::vmess::ServeMux(std::move(conn), std::move(mh));
    co_return err;
  }
  if (const int version = transport::uot::VersionOfMagicAddress(name); version != 0) {
    std::shared_ptr<transport::uot::Conn> pc = transport::uot::Conn::NewServer(conn, version);
    if (version == transport::uot::LegacyVersion) {
      // Every datagram carries its own destination.
      metadata.Destination = Socksaddr::FromAddrPort(AddrPort(IPAddr::V4(0, 0, 0, 0), 0));
    } else {
      Result<transport::uot::Request> req = co_await pc->ReadRequest();  // "read UoT request: <cause>"
      if (!req.ok()) {
        (void)pc->Close();  // refused: the read error is what counts
        co_return req.error();
      }
      const net::Addr& d = req->Destination;
      metadata.Destination =
          d.IsDomain() ? Socksaddr{{}, d.Host(), d.Port()} : Socksaddr::FromAddrPort(d.AddrPortValue());
    }
    Error err = co_await NewPacketConnection(std::move(ctx), std::move(pc), std::move(metadata));
    co_return err;
  }
  co_return ErrNotSpecialFqdn;
}

Task<Error> ListenerHandler::NewConnection(ContextPtr ctx, net::ConnPtr conn, Metadata metadata) const {
  if (metadata.Destination.IsFqdn() && IsSpecialFqdn(metadata.Destination.Fqdn)) {
    Error err = co_await ParseSpecialFqdn(ctx, conn, std::move(metadata));
    co_return err;
  }
  const socks5::Addr target = ParseAddr(metadata.Destination);
  if (target.Empty()) {
    (void)conn->Close();  // refused: the error below is what counts
    co_return Error::New("invalid destination address: " + metadata.Destination.String());
  }
  // Our connections honour read deadlines themselves: no deadline layer.
  auto released = std::make_shared<Event>();
  auto wait = std::make_shared<waitCloseConn>(conn, released, ToNetAddr(metadata.Source, "tcp"));
  const adapter::inbound::AdditionsPtr additions = combineAdditions(ctx, Additions);
  constant::ConnContextPtr connCtx = adapter::inbound::NewSocket(target, wait, Type, *additions);
  // From here on the tunnel owns the wrapper; we keep only the event.
  wait.reset();
  // However the wait ends (closed, dropped unclosed, or our task cancelled
  // because the server closes), the connection ends with this call.
  struct CloseOnExit {
    net::Conn& conn;
    ~CloseOnExit() { (void)conn.Close(); }  // usually closed already: nothing to report
  } close_on_exit{*conn};
  co_await TcpIn->Send(std::move(connCtx));
  const bool done = co_await released->Wait();
  (void)done;  // either way the connection ends with this call
  co_return Error();
}

Task<Error> ListenerHandler::NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, Metadata metadata) const {
  // Our packet connections honour read deadlines themselves: no deadline layer.
  auto cell = std::make_shared<FlowCell>();
  cell->conn = conn;
  // Cancelled (the server closing): later replies fail instead of writing.
  struct EndOnExit {
    FlowCell& cell;
    net::PacketConn& conn;
    ~EndOnExit() {
      cell.Clear();
      (void)conn.Close();  // the flow is over either way
    }
  } end_on_exit{*cell, *conn};
  const net::Addr rAddr = ToNetAddr(metadata.Source, "udp");
  const net::Addr lAddr = conn->LocalAddr();
  const adapter::inbound::AdditionsPtr additions = combineAdditions(ctx, Additions);
  const std::shared_ptr<const std::string> flowKey = FlowKeyOf(ctx);
  Error read_err;
  for (;;) {
    net::WaitReadResult r = co_await conn->WaitReadFrom();
    if (r.err) {
      read_err = r.err;
      break;  // a buffer that came with the error is released with r
    }
    if (r.buffer.IsNull()) continue;
    const net::Addr& dst = r.addr.RawAddr();
    socks5::Addr target;
    if (dst.IsDomain()) {
      target = socks5::AddrFromHostPort(dst.Host(), dst.Port());
    } else if (dst.AddrPortValue().IsValid()) {
      target = socks5::AddrFromAddrPort(dst.AddrPortValue());
    }
    if (target.Empty()) continue;  // dropped; its buffer goes with r
    pool::Buffer buff = std::move(r.buffer);
    auto p = std::make_shared<packet>(cell, rAddr, lAddr, std::move(buff), flowKey);
    constant::PacketAdapterPtr pa = adapter::inbound::NewPacket(target, std::move(p), Type, *additions);
    co_await UdpIn->Send(std::move(pa));
  }
  {
    // Replies under way finish first; later ones see the flow ended.
    AsyncMutex::Guard guard = co_await cell->write_mu.ScopedLock();
    cell->Clear();
  }
  (void)conn->Close();  // the flow is over; the read error is what counts
  if (ShouldIgnorePacketError(read_err)) co_return Error();
  co_return read_err;
}

void ListenerHandler::NewError(const ContextPtr&, const Error& err) const {
  log::Warnln("{} listener get error: {}", constant::String(Type), err.Message());
}

}  // namespace core::listener::sing
