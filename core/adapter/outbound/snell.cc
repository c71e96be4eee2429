#include "core/adapter/outbound/snell.h"

#include <fmt/format.h>

#include "core/common/net/tcp_conn.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/transport/simple-obfs/obfs.h"

namespace core::adapter::outbound {

namespace snell = transport::snell;

void SnellOption::Describe(structure::Fields<SnellOption>& f) {
  f.Embed("BasicOption", &SnellOption::Basic);
  f.Field("Name", &SnellOption::Name, {{"proxy", "name"}});
  f.Field("Server", &SnellOption::Server, {{"proxy", "server"}});
  f.Field("Port", &SnellOption::Port, {{"proxy", "port"}});
  f.Field("Psk", &SnellOption::Psk, {{"proxy", "psk"}});
  f.Field("UDP", &SnellOption::UDP, {{"proxy", "udp,omitempty"}});
  f.Field("Version", &SnellOption::Version, {{"proxy", "version,omitempty"}});
  f.Field("ObfsOpts", &SnellOption::ObfsOpts, {{"proxy", "obfs-opts,omitempty"}});
}

namespace {

// What a Snell stream needs beyond the connection: the disguise, the key and
// the version. Copied into the pool's dial function, which must not hold the
// adapter that owns the pool.
struct SnellLayers {
  simpleObfsOption obfs;
  std::string port;  // the server's, as text (the HTTP disguise's Host)
  std::vector<uint8_t> psk;
  int version = 1;

  snell::SnellPtr Apply(net::ConnPtr c) const {
    if (obfs.Mode == "tls") {
      c = std::make_shared<transport::simple_obfs::TLSObfs>(std::move(c), obfs.Host);
    } else if (obfs.Mode == "http") {
      c = std::make_shared<transport::simple_obfs::HTTPObfs>(std::move(c), obfs.Host, port);
    }
    return snell::StreamConn(std::move(c), psk, version);
  }
};

SnellLayers LayersOf(const SnellOption& option, const simpleObfsOption& obfs, int version) {
  return SnellLayers{obfs, std::to_string(option.Port), std::vector<uint8_t>(option.Psk.begin(), option.Psk.end()),
                     version};
}

// A TCP connection to the server through dialer (or the named dialer proxy
// over it), keep-alive on; errors as they are.
Task<Result<net::ConnPtr>> DialSnellServer(ContextPtr ctx, constant::DialerPtr dialer, std::string dialerProxy,
                                           std::string addr) {
  if (!dialerProxy.empty()) {
    Result<constant::DialerPtr> pd = proxydialer::NewByName(dialerProxy, dialer);
    if (!pd.ok()) co_return pd.error();
    dialer = *pd;
  }
  Task<Result<net::ConnPtr>> dial = dialer->DialContext(ctx, "tcp", addr);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  net::TCPKeepAlive(*c);
  co_return *c;
}

}  // namespace

Result<std::shared_ptr<Snell>> NewSnell(SnellOption option, TimeSourcePtr clock) {
  const std::string addr = JoinServerAddr(option.Server, option.Port);

  simpleObfsOption obfs;
  obfs.Host = std::string(kDefaultObfsHost);
  if (Error e = decodeSimpleObfsOption(option.ObfsOpts, &obfs)) {
    return Error::Wrap(fmt::format("snell {} initialize obfs error: %w", addr), e);
  }
  if (!obfs.Mode.empty() && obfs.Mode != "tls" && obfs.Mode != "http") {
    return Error::New(fmt::format("snell {} obfs mode error: {}", addr, obfs.Mode));
  }

  if (option.Version == 0) option.Version = snell::DefaultSnellVersion;
  if (option.Version != snell::Version1 && option.Version != snell::Version2 && option.Version != snell::Version3) {
    return Error::New(fmt::format("snell version error: {}", option.Version));
  }
  if (option.UDP && option.Version < snell::Version3) {
    return Error::New(fmt::format("snell version {} not support UDP", option.Version));
  }

  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::Snell, option.UDP, option.Basic);
  return std::make_shared<Snell>(std::move(b), std::move(option), std::move(obfs), std::move(clock));
}

Snell::Snell(BaseOption base, SnellOption option, simpleObfsOption obfsOption, TimeSourcePtr clock)
    : Base(std::move(base)),
      option_(std::move(option)),
      psk_(option_.Psk.begin(), option_.Psk.end()),
      obfsOption_(std::move(obfsOption)),
      version_(static_cast<int>(option_.Version)) {
  if (version_ != snell::Version2) return;
  // The pool's streams: the adapter's own dial settings, no caller's.
  const SnellLayers layers = LayersOf(option_, obfsOption_, version_);
  const std::vector<dialer::Option> opts = DialOptions({});
  const std::string dialerProxy = option_.Basic.DialerProxy;
  const std::string addr = Addr();
  pool_ = snell::NewPool(
      [layers, opts, dialerProxy, addr](ContextPtr ctx) -> Task<Result<snell::SnellPtr>> {
        constant::DialerPtr d = dialer::NewDialer(opts);
        Task<Result<net::ConnPtr>> dial = DialSnellServer(ctx, d, dialerProxy, addr);
        Result<net::ConnPtr> c = co_await std::move(dial);
        if (!c.ok()) co_return c.error();
        // A pooled stream is read between requests with nothing to send
        // back: acknowledge at once, or a disguise relay in front of the
        // server (Nagle on) holds each reply behind our delayed ACK.
        net::TCPQuickAck(*c);
        co_return layers.Apply(*c);
      },
      std::move(clock));
}

Task<Result<net::ConnPtr>> Snell::StreamConnContext(ContextPtr ctx, net::ConnPtr c, MetadataPtr metadata) {
  (void)ctx;  // the layers and the header are written without waiting on it
  snell::SnellPtr s = LayersOf(option_, obfsOption_, version_).Apply(std::move(c));
  Error err;
  if (metadata->NetWork == constant::NetWork::UDP) {
    err = co_await snell::WriteUDPHeader(*s, version_);
  } else {
    const std::string host = metadata->String();
    err = co_await snell::WriteHeader(*s, host, metadata->DstPort, version_);
  }
  if (err) co_return err;
  co_return net::ConnPtr(s);
}

Task<Result<constant::ConnPtr>> Snell::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                   std::vector<dialer::Option> opts) {
  if (pool_ && opts.empty()) {
    // The pool's dial is bounded by the dialer's own connect time-out, not
    // by this caller's context: the stream outlives the call.
    Task<Result<net::ConnPtr>> get = pool_->GetContext(Context::Background());
    Result<net::ConnPtr> c = co_await std::move(get);
    if (!c.ok()) co_return c.error();
    const std::string host = metadata->String();
    Error err = co_await snell::WriteHeader(**c, host, metadata->DstPort, version_);
    if (err) {
      (void)(*c)->Close();  // the header's error is the answer
      co_return err;
    }
    co_return NewConn(*c, *this);
  }
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::ConnPtr>> dial = DialContextWithDialer(ctx, d, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::ConnPtr>> Snell::DialContextWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                             MetadataPtr metadata) {
  Task<Result<constant::ConnPtr>> dial = dialStream(ctx, std::move(dialer), option_.Basic.DialerProxy, metadata);
  co_return co_await std::move(dial);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                 std::vector<dialer::Option> opts) {
  constant::DialerPtr d = dialer::NewDialer(DialOptions(std::move(opts)));
  Task<Result<constant::PacketConnPtr>> listen = ListenPacketWithDialer(ctx, d, metadata);
  co_return co_await std::move(listen);
}

Task<Result<constant::PacketConnPtr>> Snell::ListenPacketWithDialer(ContextPtr ctx, constant::DialerPtr dialer,
                                                                    MetadataPtr metadata) {
  (void)metadata;  // every datagram names its own target
  Task<Result<net::ConnPtr>> dial = DialSnellServer(ctx, std::move(dialer), option_.Basic.DialerProxy, Addr());
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  snell::SnellPtr s = LayersOf(option_, obfsOption_, version_).Apply(*c);
  Error err = co_await snell::WriteUDPHeader(*s, version_);
  if (err) {
    (void)s->Close();  // the header's error is the answer
    co_return err;
  }
  co_return newPacketConn(snell::PacketConn(s), *this);
}

}  // namespace core::adapter::outbound
