/*
 * Turns a proxy entry's options into a Hysteria adapter and carries its TCP and UDP traffic
 * through one shared client. NewHysteria checks the options, fills in defaults, builds the TLS,
 * QUIC and rate settings, and gives them to the client without dialing. Each dial wraps its
 * context and options in a packet dialer, which the client calls back to resolve the server and
 * open sockets. A UDP session is wrapped once more, to translate between address texts and
 * net::Addr. The destructor hands the client's close to a separate task.
 */
#include "core/adapter/outbound/hysteria.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/hostport.h"
#include "core/common/runtime.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/transport/hysteria/congestion/brutal.h"

namespace core::adapter::outbound {

namespace hy = transport::hysteria;
namespace quic = transport::quic;

// The keys without omitempty (name, server, up and down) must be present in the entry: leaving out
// up fails the decode with "key 'up' missing".
void HysteriaOption::Describe(structure::Fields<HysteriaOption>& f) {
  f.Embed("BasicOption", &HysteriaOption::Basic);
  f.Field("Name", &HysteriaOption::Name, {{"proxy", "name"}});
  f.Field("Server", &HysteriaOption::Server, {{"proxy", "server"}});
  f.Field("Port", &HysteriaOption::Port, {{"proxy", "port,omitempty"}});
  f.Field("Ports", &HysteriaOption::Ports, {{"proxy", "ports,omitempty"}});
  f.Field("Protocol", &HysteriaOption::Protocol, {{"proxy", "protocol,omitempty"}});
  f.Field("ObfsProtocol", &HysteriaOption::ObfsProtocol, {{"proxy", "obfs-protocol,omitempty"}});
  f.Field("Up", &HysteriaOption::Up, {{"proxy", "up"}});
  f.Field("UpSpeed", &HysteriaOption::UpSpeed, {{"proxy", "up-speed,omitempty"}});
  f.Field("Down", &HysteriaOption::Down, {{"proxy", "down"}});
  f.Field("DownSpeed", &HysteriaOption::DownSpeed, {{"proxy", "down-speed,omitempty"}});
  f.Field("Auth", &HysteriaOption::Auth, {{"proxy", "auth,omitempty"}});
  f.Field("AuthString", &HysteriaOption::AuthString, {{"proxy", "auth-str,omitempty"}});
  f.Field("Obfs", &HysteriaOption::Obfs, {{"proxy", "obfs,omitempty"}});
  f.Field("SNI", &HysteriaOption::SNI, {{"proxy", "sni,omitempty"}});
  f.Field("SkipCertVerify", &HysteriaOption::SkipCertVerify, {{"proxy", "skip-cert-verify,omitempty"}});
  f.Field("Fingerprint", &HysteriaOption::Fingerprint, {{"proxy", "fingerprint,omitempty"}});
  f.Field("ALPN", &HysteriaOption::ALPN, {{"proxy", "alpn,omitempty"}});
  f.Field("CustomCA", &HysteriaOption::CustomCA, {{"proxy", "ca,omitempty"}});
  f.Field("CustomCAString", &HysteriaOption::CustomCAString, {{"proxy", "ca-str,omitempty"}});
  f.Field("ReceiveWindowConn", &HysteriaOption::ReceiveWindowConn, {{"proxy", "recv-window-conn,omitempty"}});
  f.Field("ReceiveWindow", &HysteriaOption::ReceiveWindow, {{"proxy", "recv-window,omitempty"}});
  f.Field("DisableMTUDiscovery", &HysteriaOption::DisableMTUDiscovery,
          {{"proxy", "disable-mtu-discovery,omitempty"}});
  f.Field("FastOpen", &HysteriaOption::FastOpen, {{"proxy", "fast-open,omitempty"}});
  f.Field("HopInterval", &HysteriaOption::HopInterval, {{"proxy", "hop-interval,omitempty"}});
}

namespace {

// A decimal megabit in bytes: 1000000 / 8. The rate texts use 2^20 instead, so up-speed 100 gives
// 12500000 while up "100" gives 13107200.
constexpr uint64_t kMbpsToBps = 125000;
constexpr uint64_t kDefaultStreamReceiveWindow = 15728640;      // 15 MB / 1.5 MB initial
constexpr uint64_t kDefaultConnectionReceiveWindow = 67108864;  // 64 MB / 6.4 MB initial
constexpr auto kKeepAlivePeriod = std::chrono::seconds(10);
constexpr int64_t kDefaultHopIntervalSeconds = 10;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Unlike std::isspace this leaves out the vertical tab and does not depend on the locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// "<digits><space>*[KMGT]?[Bb]ps", whole.
uint64_t PatternToBps(std::string_view s) {
  // One cursor moves through digits, space, unit letter and suffix; nothing is skipped before the
  // digits, so a leading space or sign gives 0.
  size_t i = 0;
  while (i < s.size() && IsDigit(s[i])) i++;
  if (i == 0) return 0;
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + i, n);
  if (ec != std::errc() || end != s.data() + i) return 0;  // beyond 64 bits
  while (i < s.size() && IsSpace(s[i])) i++;
  int shift = 0;
  // The unit letter is case-sensitive. For "800 kbps" the 'k' is not consumed, shift stays 0, and
  // the test for 'b' or 'B' below then refuses it.
  if (i < s.size()) {
    switch (s[i]) {
      case 'K': shift = 10, i++; break;
      case 'M': shift = 20, i++; break;
      case 'G': shift = 30, i++; break;
      case 'T': shift = 40, i++; break;
      default: break;
    }
  }
  // A text that ends after the number or the unit, such as "100" or "100 M", stops here; a bare
  // number gets its unit from stringToBps.
  if (i >= s.size() || (s[i] != 'b' && s[i] != 'B')) return 0;
  const bool bits = s[i] == 'b';
  // Comparing the whole rest refuses trailing text too: "100 Mbps " leaves "ps " and gives 0.
  if (s.substr(i + 1) != "ps") return 0;
  // Must come before the shift, which would silently drop high bits. For T the limit is 2^24 - 1,
  // so 17592186044416 (2^44) is refused. The test applies to the value before the division by 8.
  if (shift > 0 && n > (UINT64_MAX >> shift)) return 0;
  n <<= shift;
  // "100 Mbps" is 100 << 20 = 104857600 bits, or 13107200 bytes. The division rounds down, so "7
  // bps" gives 0, which Speed then reports as invalid.
  return bits ? n >> 3 : n;
}

// A Hysteria UDP session as a packet connection: datagrams to and from
// "host:port" texts.
class hyPacketConn final : public net::PacketConn {
 public:
  hyPacketConn(hy::UDPConnPtr session, Executor ex) : session_(std::move(session)), ex_(std::move(ex)) {}

  // Gives one datagram per call. If p is shorter than the datagram, the rest is dropped and the
  // next call waits for another datagram; n counts the bytes copied, not the datagram's full size.
  Task<net::PacketResult> ReadFrom(std::span<uint8_t> p) override {
    hy::UDPReadResult r = co_await session_->ReadFrom();
    if (r.Err) co_return net::PacketResult{0, net::Addr(), r.Err};
    const size_t n = std::min(p.size(), r.Data.size());
    // An empty span may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (n > 0) std::memcpy(p.data(), r.Data.data(), n);
    // A sender text that cannot be parsed leaves the address unset, but the data is still
    // delivered without an error.
    co_return net::PacketResult{n, PeerAddr(r.Addr), Error()};
  }

  Task<IoResult> WriteTo(std::span<const uint8_t> p, const net::Addr& addr) override {
    const net::Addr& raw = addr.RawAddr();
    // A domain destination is passed on as a name and not resolved here.
    std::string text = raw.IsDomain() ? JoinHostPort(raw.Host(), raw.Port()) : raw.AddrPortValue().String();
    Error err = co_await session_->WriteTo(p, std::move(text));
    if (err) co_return IoResult{0, err};
    co_return IoResult{p.size(), Error()};
  }

  Error Close() override { return session_->Close(); }
  Error SetDeadline(net::Deadline t) override { return session_->SetDeadline(t); }
  Error SetReadDeadline(net::Deadline t) override { return session_->SetReadDeadline(t); }
  Error SetWriteDeadline(net::Deadline t) override { return session_->SetWriteDeadline(t); }
  net::Addr LocalAddr() const override { return session_->LocalAddr(); }
  Executor GetExecutor() const override { return ex_; }

 private:
  // An IP host gives its UDP address, a name an address that keeps the
  // name and the port.
  static net::Addr PeerAddr(const std::string& text) {
    // The parse runs from the outside in: host and port are split, the port is checked, then the
    // host is tried as an IP. A failure in the first two steps gives an unset address.
    Result<std::pair<std::string, std::string>> hp = SplitHostPort(text);
    if (!hp.ok()) return net::Addr();
    Result<uint16_t> port = ParsePort(hp->second);
    if (!port.ok()) return net::Addr();
    IPAddr ip = IPAddr::ParseOrUnset(hp->first);
    if (ip.IsValid()) return net::Addr::Udp(AddrPort(ip, *port));
    return net::Addr::Domain("udp", hp->first, *port);
  }

  const hy::UDPConnPtr session_;
  const Executor ex_;
};

// Serves the client for one dial. It owns copies of the strings and options and shares the
// context, so it holds no reference to the adapter that made it.
class hyDialerWithContext final : public hy::utils::PacketDialer {
 public:
  hyDialerWithContext(ContextPtr ctx, std::vector<dialer::Option> opts, std::string dialerProxy,
                      std::string serverAddr, DNSPrefer prefer)
      : ctx_(std::move(ctx)),
        opts_(std::move(opts)),
        dialerProxy_(std::move(dialerProxy)),
        serverAddr_(std::move(serverAddr)),
        prefer_(prefer) {}

  // The QUIC handshake is not bounded by the caller's context: the
  // connection outlives the dial that made it. The handshake time-out of
  // the QUIC settings bounds it.
  ContextPtr Context() override { return Context::Background(); }

  // Resolving uses the dial's own context, unlike the handshake, which takes the one from
  // Context().
  Task<Result<net::Addr>> RemoteAddr(std::string address) override {
    return resolveUDPAddrWithPrefer(ctx_, "udp", std::move(address), prefer_);
  }

  Task<Result<net::PacketConnPtr>> ListenPacket(net::Addr remote) override { return hyDialer("udp", remote); }

 private:
  // Builds a fresh dialer for each socket. A failed proxy lookup is returned before any socket is
  // opened.
  Task<Result<net::PacketConnPtr>> hyDialer(std::string network, net::Addr remote) {
    constant::DialerPtr d = dialer::NewDialer(opts_);
    // The proxy is looked up by name at each call, not when the adapter is built. The direct
    // dialer is passed in and then replaced by the proxy's.
    if (!dialerProxy_.empty()) {
      Result<constant::DialerPtr> pd = proxydialer::NewByName(dialerProxy_, d);
      if (!pd.ok()) co_return pd.error();
      d = *pd;
    }
    // The server as IP and port; for a host-name server the address the
    // client resolved, so that a dialer proxy knows where the socket talks to.
    Result<AddrPort> ap = AddrPort::Parse(serverAddr_);
    AddrPort rAddrPort = ap.ok() ? *ap : remote.RawAddr().AddrPortValue();
    Task<Result<net::PacketConnPtr>> listen = d->ListenPacket(ctx_, std::move(network), "", rAddrPort);
    co_return co_await std::move(listen);
  }

  const ContextPtr ctx_;
  const std::vector<dialer::Option> opts_;
  const std::string dialerProxy_;
  const std::string serverAddr_;
  const DNSPrefer prefer_;
};

}  // namespace

uint64_t stringToBps(std::string_view s) {
  // Must precede the calls to front(), which are undefined on an empty view.
  if (s.empty()) return 0;
  // A whole number (an optional sign, then digits) means megabits per
  // second; a negative one matches nothing.
  std::string_view num = s;
  const bool negative = num.front() == '-';
  // The sign is taken off by hand because std::from_chars does not accept a leading '+'.
  if (num.front() == '+' || num.front() == '-') num.remove_prefix(1);
  // The emptiness test matters for a lone "+" or "-": all_of is true for an empty range.
  if (!num.empty() && std::all_of(num.begin(), num.end(), IsDigit)) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), n);
    if (ec == std::errc() && end == num.data() + num.size()) {
      if (negative) return 0;
      // Adding the unit sends plain numbers through the same arithmetic and overflow check as
      // written rates: "100" becomes "100 Mbps" and gives 13107200.
      return PatternToBps(fmt::format("{} Mbps", n));
    }
  }
  // Gets the original text, sign included, so "+100 Mbps" gives 0. A whole number too large for
  // int64_t also ends here and gives 0 for want of a unit.
  return PatternToBps(s);
}

// Zero is the sole sign of failure, so "0" is refused just like a malformed text. Upload is
// checked first and hides a bad download rate.
Result<std::pair<uint64_t, uint64_t>> HysteriaOption::Speed() const {
  const uint64_t up = stringToBps(Up);
  if (up == 0) return Error::New(fmt::format("invaild upload speed: {}", Up));
  const uint64_t down = stringToBps(Down);
  if (down == 0) return Error::New(fmt::format("invaild download speed: {}", Down));
  return std::pair<uint64_t, uint64_t>{up, down};
}

// The option is a private copy that is rewritten along the way, so the adapter's Option() shows
// the effective pin, protocol and hop interval. The first failing check ends the build, in the
// order CA and fingerprint, auth, then rates.
Result<std::shared_ptr<Hysteria>> NewHysteria(HysteriaOption option) {
  hy::transport::ClientTransport transport;
  transport.Dialer = dialer::NewDialer({});
  transport.DialTimeout = std::chrono::seconds(8);

  const std::string addr = JoinServerAddr(option.Server, option.Port);

  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->ServerName = option.SNI.empty() ? option.Server : option.SNI;
  tlsConfig->InsecureSkipVerify = option.SkipCertVerify;
  tlsConfig->MinVersion = tls::VersionTLS13;

  // An explicit fingerprint wins over the one derived from the CA, but a CA that cannot be loaded
  // or is not PEM fails the build even then.
  Result<std::string> pin = pinFromCA(option.Fingerprint, option.CustomCA, option.CustomCAString, "hysteria", addr);
  if (!pin.ok()) return pin.error();
  option.Fingerprint = std::move(*pin);
  if (!option.Fingerprint.empty()) {
    // The result is read just for its error: the check is installed in the tlsConfig object passed
    // in, which the settings take below.
    Result<tls::ConfigPtr> pinned = tls::GetSpecifiedFingerprintTLSConfig(tlsConfig, option.Fingerprint);
    if (!pinned.ok()) return pinned.error();
  } else {
    tlsConfig->RootCAs = tls::getCertPool();
  }
  tlsConfig->NextProtos = option.ALPN.empty() ? std::vector<std::string>{"hysteria"} : option.ALPN;

  HysteriaSettings s;
  quic::Config& q = s.quicConfig;
  if (option.ReceiveWindowConn > 0) {
    // The key recv-window-conn sets the windows of a stream, recv-window those of the connection.
    // A given value becomes both the initial and the maximum size, leaving no room to grow.
    q.InitialStreamReceiveWindow = q.MaxStreamReceiveWindow = static_cast<uint64_t>(option.ReceiveWindowConn);
  } else {
    // Without a value the window starts at a tenth of its maximum: 1572864 of 15728640.
    q.InitialStreamReceiveWindow = kDefaultStreamReceiveWindow / 10;
    q.MaxStreamReceiveWindow = kDefaultStreamReceiveWindow;
  }
  if (option.ReceiveWindow > 0) {
    q.InitialConnectionReceiveWindow = q.MaxConnectionReceiveWindow = static_cast<uint64_t>(option.ReceiveWindow);
  } else {
    q.InitialConnectionReceiveWindow = kDefaultConnectionReceiveWindow / 10;
    q.MaxConnectionReceiveWindow = kDefaultConnectionReceiveWindow;
  }
  q.KeepAlivePeriod = kKeepAlivePeriod;
  q.DisablePathMTUDiscovery = option.DisableMTUDiscovery;
  q.EnableDatagrams = true;

  // The override comes before the default, so obfs-protocol wins over protocol and "udp" is used
  // when both are empty.
  if (!option.ObfsProtocol.empty()) option.Protocol = option.ObfsProtocol;
  if (option.Protocol.empty()) option.Protocol = "udp";
  if (option.HopInterval <= 0) option.HopInterval = kDefaultHopIntervalSeconds;

  // auth is base64 and may carry any bytes; when present, auth-str is ignored. auth-str is used as
  // raw bytes.
  if (!option.Auth.empty()) {
    std::optional<std::vector<uint8_t>> auth = utils::DecodeBase64(option.Auth, utils::kStdEncoding);
    if (!auth) return Error::New("illegal base64 data in auth");
    s.auth = std::move(*auth);
  } else {
    s.auth.assign(option.AuthString.begin(), option.AuthString.end());
  }

  if (!option.Obfs.empty()) {
    s.obfuscator = hy::obfs::NewXPlusObfuscator(std::vector<uint8_t>(option.Obfs.begin(), option.Obfs.end()));
  }

  // Called even when up-speed and down-speed replace both results, so up and down must hold valid
  // rates in any case.
  Result<std::pair<uint64_t, uint64_t>> speed = option.Speed();
  if (!speed.ok()) return speed.error();
  s.sendBPS = option.UpSpeed != 0 ? static_cast<uint64_t>(option.UpSpeed) * kMbpsToBps : speed->first;
  s.recvBPS = option.DownSpeed != 0 ? static_cast<uint64_t>(option.DownSpeed) * kMbpsToBps : speed->second;

  s.protocol = option.Protocol;
  s.tlsConfig = tlsConfig;
  s.hopInterval = std::chrono::seconds(option.HopInterval);

  // The rate is an argument, not a capture of s.sendBPS: the client supplies it when it asks for a
  // controller.
  hy::CongestionFactory factory = [](uint64_t refBPS) -> std::shared_ptr<quic::CongestionController> {
    return hy::congestion::NewBrutalSender(refBPS);
  };
  // s and option are passed without moving here because both are still needed; they are moved into
  // the adapter at the end.
  hy::ClientPtr client =
      hy::NewClient(transport, addr, option.Ports, s.protocol, s.sendBPS, s.recvBPS, s.auth, std::move(factory),
                    s.obfuscator, s.tlsConfig, s.quicConfig, s.hopInterval, option.FastOpen);

  BaseOption b = ProxyBaseOption(option.Name, addr, AdapterType::Hysteria, true, option.Basic);
  b.TFO = option.FastOpen;
  b.MPTCP = false;
  return std::make_shared<Hysteria>(std::move(b), std::move(option), std::move(s), std::move(client));
}

Hysteria::Hysteria(BaseOption base, HysteriaOption option, HysteriaSettings settings, hy::ClientPtr client)
    : Base(std::move(base)), option_(std::move(option)), settings_(std::move(settings)), client_(std::move(client)) {}

// The task captures its own reference to the client and not this, since the adapter may be gone
// before the task runs.
Hysteria::~Hysteria() {
  // The close waits on the client's lock: it runs as a task of its own.
  SpawnFn(Runtime::Default().NextExecutor(), [client = client_]() -> Task<void> { (void)co_await client->Close(); });
}

hy::utils::PacketDialerPtr Hysteria::genHdc(ContextPtr ctx, std::vector<dialer::Option> opts) {
  return std::make_shared<hyDialerWithContext>(std::move(ctx), DialOptions(std::move(opts)),
                                               option_.Basic.DialerProxy, Addr(), Prefer());
}

// A packet dialer is made for each call, although the client may already have a connection;
// whether it is needed is the client's decision.
Task<Result<constant::ConnPtr>> Hysteria::DialContext(ContextPtr ctx, MetadataPtr metadata,
                                                      std::vector<dialer::Option> opts) {
  hy::utils::PacketDialerPtr hdc = genHdc(ctx, std::move(opts));
  Task<Result<net::ConnPtr>> dial = client_->DialTCP(metadata->RemoteAddress(), std::move(hdc));
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return c.error();
  co_return NewConn(*c, *this);
}

Task<Result<constant::PacketConnPtr>> Hysteria::ListenPacketContext(ContextPtr ctx, MetadataPtr metadata,
                                                                    std::vector<dialer::Option> opts) {
  (void)metadata;  // one session serves every destination
  hy::utils::PacketDialerPtr hdc = genHdc(ctx, std::move(opts));
  Task<Result<hy::UDPConnPtr>> dial = client_->DialUDP(std::move(hdc));
  Result<hy::UDPConnPtr> u = co_await std::move(dial);
  if (!u.ok()) co_return u.error();
  // The packet connection reports the executor on which this coroutine runs.
  const Executor ex = co_await asio::this_coro::executor;
  co_return newPacketConn(std::make_shared<hyPacketConn>(*u, ex), *this);
}

}  // namespace core::adapter::outbound
