/*
 * Gives outbound adapters their common behaviour: turning settings into dial options, reaching a
 * proxy server, and wrapping the result with its chain and remote host. A stream dial runs from
 * dialStream through dialProxyServer, then the adapter's StreamConnContext, and ends in NewConn,
 * with errors passed back at each step. The remaining functions serve protocols that need a
 * destination IP, SOCKS address bytes, a UDP peer or a certificate pin. Asynchronous work is
 * written as coroutines that take strings and pointers by value, so their arguments survive
 * suspension. The lazily made identifier is the one piece of adapter state that changes after
 * construction.
 */
#include "core/adapter/outbound/base.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/common/hostport.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/uuid.h"
#include "core/component/dialer/dialer.h"
#include "core/component/proxydialer/proxydialer.h"
#include "core/component/resolver/resolver.h"

namespace core::adapter::outbound {

void BasicOption::Describe(structure::Fields<BasicOption>& f) {
  f.Field("TFO", &BasicOption::TFO, {{"proxy", "tfo,omitempty"}, {"group", "tfo,omitempty"}});
  f.Field("MPTCP", &BasicOption::MPTCP, {{"proxy", "mptcp,omitempty"}, {"group", "mptcp,omitempty"}});
  f.Field("Interface", &BasicOption::Interface,
          {{"proxy", "interface-name,omitempty"}, {"group", "interface-name,omitempty"}});
  f.Field("RoutingMark", &BasicOption::RoutingMark,
          {{"proxy", "routing-mark,omitempty"}, {"group", "routing-mark,omitempty"}});
  f.Field("IPVersion", &BasicOption::IPVersion, {{"proxy", "ip-version,omitempty"}, {"group", "ip-version,omitempty"}});
  // Named for the proxy family alone, so this table offers groups no key for it.
  f.Field("DialerProxy", &BasicOption::DialerProxy, {{"proxy", "dialer-proxy,omitempty"}});
}

std::string JoinServerAddr(const std::string& server, int64_t port) {
  return JoinHostPort(server, std::to_string(port));
}

BaseOption BuiltinOption(std::string name, AdapterType tp) {
  // Addr stays empty, which parseRemoteDestination later turns into an empty remote destination.
  BaseOption o;
  o.Name = std::move(name);
  o.Type = tp;
  o.UDP = true;
  return o;
}

// XUDP keeps its default of false, so an adapter that offers it must set the field on the result.
// DialerProxy is not carried over either; dialStream takes it as an argument of its own.
BaseOption ProxyBaseOption(std::string name, std::string addr, AdapterType tp, bool udp, const BasicOption& basic) {
  BaseOption b;
  b.Name = std::move(name);
  b.Addr = std::move(addr);
  b.Type = tp;
  b.UDP = udp;
  b.TFO = basic.TFO;
  b.MPTCP = basic.MPTCP;
  b.Interface = basic.Interface;
  b.RoutingMark = basic.RoutingMark;
  // The text becomes an enum once, here, so DialOptions can switch on it for each dial.
  b.Prefer = constant::NewDNSPrefer(basic.IPVersion);
  return b;
}

// Takes the options by value and moves the strings out. The identifier starts empty, which Id()
// reads as not made yet.
Base::Base(BaseOption o)
    : name_(std::move(o.Name)),
      addr_(std::move(o.Addr)),
      iface_(std::move(o.Interface)),
      tp_(o.Type),
      udp_(o.UDP),
      xudp_(o.XUDP),
      tfo_(o.TFO),
      mpTcp_(o.MPTCP),
      rmark_(o.RoutingMark),
      prefer_(o.Prefer) {}

std::string Base::Id() const {
  // Id() is const but writes the cached text, so concurrent first calls must be serialised or they
  // could produce different identifiers. The lock is held until the returned copy has been built.
  std::lock_guard lock(id_mu_);
  if (id_.empty()) id_ = utils::NewUUIDV6().String();
  return id_;
}

Task<Result<constant::ConnPtr>> Base::DialContext(ContextPtr, MetadataPtr, std::vector<dialer::Option>) {
  // The default for adapters that do not override it; the arguments are ignored and nothing is
  // opened.
  co_return constant::ErrNotSupport;
}

Task<Result<constant::PacketConnPtr>> Base::ListenPacketContext(ContextPtr, MetadataPtr,
                                                                std::vector<dialer::Option>) {
  co_return constant::ErrNotSupport;
}

Result<std::string> Base::MarshalJSON() const {
  nlohmann::json j;  // std::map underneath: keys come out sorted
  j["type"] = std::string(constant::String(tp_));
  j["id"] = Id();
  return j.dump();
}

std::vector<dialer::Option> Base::DialOptions(std::vector<dialer::Option> opts) const {
  // Order matters: options are applied front to back, so these must be appended, not inserted. An
  // unset value (empty, 0 or false) adds nothing, because adding it would overwrite what the
  // caller passed. With a caller's mark of 7, a mark of 9 here gives 9, and a mark of 0 leaves 7.
  if (!iface_.empty()) opts.push_back(dialer::WithInterface(iface_));
  if (rmark_ != 0) opts.push_back(dialer::WithRoutingMark(static_cast<int32_t>(rmark_)));
  switch (prefer_) {
    case DNSPrefer::IPv4Only:
      // The flag selects the family: true restricts the dial to IPv4, false to IPv6.
      opts.push_back(dialer::WithOnlySingleStack(true));
      break;
    case DNSPrefer::IPv6Only:
      opts.push_back(dialer::WithOnlySingleStack(false));
      break;
    case DNSPrefer::IPv4Prefer:
      opts.push_back(dialer::WithPreferredStack(4));
      break;
    case DNSPrefer::IPv6Prefer:
      opts.push_back(dialer::WithPreferredStack(6));
      break;
    // DualStack adds no option, so a group's IPv4Only still applies to a member without a
    // preference.
    default:
      break;
  }
  if (tfo_) opts.push_back(dialer::WithTFO(true));
  if (mpTcp_) opts.push_back(dialer::WithMPTCP(true));
  return opts;
}

std::string parseRemoteDestination(const std::string& addr) {
  if (addr.empty()) return "";  // DIRECT and the like: no error to build and drop
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(addr);
  // A malformed address is not an error here, since the result only labels the connection:
  // "noport" gives "", "example.com:443" gives "example.com".
  if (!hp.ok()) return "";
  return hp->first;
}

// The identifier is drawn once per wrapper, so LocalAddr() reports the same text for the whole
// life of the connection.
packetConn::packetConn(net::PacketConnPtr up, constant::Chain chain, std::string adapterName, std::string remote)
    : WrapperPacketConnOf(std::move(up)),
      chain_(std::move(chain)),
      adapterName_(std::move(adapterName)),
      connID_(utils::NewUUIDV4().String()),
      actualRemoteDestination_(std::move(remote)) {}

// The real local address is kept inside the custom one and stays reachable through RawAddr().
net::Addr packetConn::LocalAddr() const { return net::NewCustomAddr(adapterName_, connID_, up_->LocalAddr()); }

constant::ConnPtr NewConn(net::ConnPtr c, const constant::ProxyAdapter& a) {
  // The chain starts with the adapter's own name; AppendToChains adds further names behind it.
  return std::make_shared<conn>(std::move(c), constant::Chain{a.Name()}, parseRemoteDestination(a.Addr()));
}

constant::PacketConnPtr newPacketConn(net::PacketConnPtr pc, const constant::ProxyAdapter& a) {
  return std::make_shared<packetConn>(std::move(pc), constant::Chain{a.Name()}, a.Name(),
                                      parseRemoteDestination(a.Addr()));
}

void safeConnClose(const net::ConnPtr& c, const Error& err) {
  // Does nothing on a null connection or an unset error, so it can be called without checking
  // either first. The result of Close is dropped because the caller already has an error to
  // report.
  if (c && err) (void)c->Close();  // the dial failed: nobody else holds it
}

Task<Result<constant::ConnPtr>> Base::dialStream(ContextPtr ctx, constant::DialerPtr dialer, std::string dialerProxy,
                                                 MetadataPtr metadata) {
  // An empty dialerProxy means the server is dialed directly through dialer. The coroutine uses
  // this object after each suspension, so the adapter must outlive the task.
  Task<Result<net::ConnPtr>> dial = dialProxyServer(ctx, std::move(dialer), std::move(dialerProxy), Addr());
  Result<net::ConnPtr> c = co_await std::move(dial);
  // There is no connection to close yet, and dialProxyServer has already put the address into a
  // dial error.
  if (!c.ok()) co_return c.error();
  Task<Result<net::ConnPtr>> stream = StreamConnContext(ctx, *c, metadata);
  Result<net::ConnPtr> s = co_await std::move(stream);
  if (!s.ok()) {
    // Closes the raw server connection *c, not *s, which holds no stream when the set-up failed.
    safeConnClose(*c, s.error());
    co_return s.error();
  }
  co_return NewConn(*s, *this);
}

Task<Error> resolveDstIP(ContextPtr ctx, MetadataPtr m) {
  // A destination IP already present is kept, and no lookup is made.
  if (m->DstIP.IsValid()) co_return Error();
  Task<Result<IPAddr>> resolve = resolver::ResolveIPWithResolver(ctx, m->Host, resolver::DefaultResolver.Load());
  Result<IPAddr> ip = co_await std::move(resolve);
  // The resolver's own error is replaced by this fixed text, and DstIP is left as it was.
  if (!ip.ok()) co_return Error::New("can't resolve ip");
  m->DstIP = *ip;
  co_return Error();
}

std::array<uint8_t, 8> xudpGlobalID(const constant::Metadata& m) {
  std::array<uint8_t, 8> id{};
  // Both a port and a valid IP are required; a source with only one of them keeps the zero-filled
  // array.
  if (m.SrcPort != 0 && m.SrcIP.IsValid()) id = utils::GlobalID(m.SourceAddress());
  return id;
}

Error connectError(const std::string& addr, const Error& err) {
  // fmt fills only the braces; "%w" passes through as the place where Error::Wrap puts err.
  return Error::Wrap(fmt::format("{} connect error: %w", addr), err);
}

Task<Result<net::ConnPtr>> dialProxyServer(ContextPtr ctx, constant::DialerPtr dialer, std::string dialerProxy,
                                           std::string addr) {
  if (!dialerProxy.empty()) {
    // The named proxy is built on top of the given dialer and then takes its place for the dial
    // below. A failure here is returned without the "connect error" prefix, because no dial to
    // addr was attempted.
    Result<constant::DialerPtr> pd = proxydialer::NewByName(dialerProxy, dialer);
    if (!pd.ok()) co_return pd.error();
    dialer = *pd;
  }
  Task<Result<net::ConnPtr>> dial = dialer->DialContext(ctx, "tcp", addr);
  Result<net::ConnPtr> c = co_await std::move(dial);
  if (!c.ok()) co_return connectError(addr, c.error());
  net::TCPKeepAlive(*c);
  co_return *c;
}

transport::socks5::Addr ParseAddrToSocksAddr(const net::Addr& a) {
  // Looks through a custom address, such as the one packetConn reports, to the address underneath.
  const net::Addr& raw = a.RawAddr();
  if (raw.IsDomain()) return transport::socks5::AddrFromHostPort(raw.Host(), raw.Port());
  if (raw.AddrPortValue().IsValid()) return transport::socks5::AddrFromAddrPort(raw.AddrPortValue());
  return transport::socks5::Addr();
}

bool sameUDPPeer(const net::Addr& a, const net::Addr& b) {
  const AddrPort& x = a.RawAddr().AddrPortValue();
  const AddrPort& y = b.RawAddr().AddrPortValue();
  return x.IsValid() && y.IsValid() && x.Port() == y.Port() && x.Addr().Unmap() == y.Addr().Unmap();
}

std::vector<uint8_t> serializesSocksAddr(const constant::Metadata& m) {
  std::vector<uint8_t> out;
  // The host wins over the IP: with both set, the name is sent and DstIP is ignored. The layout is
  // a type byte, the address, then two port bytes.
  if (m.Host.empty() && m.DstIP.Is4()) {
    out.push_back(1);
    const auto b = m.DstIP.As4();
    out.insert(out.end(), b.begin(), b.end());
  } else if (m.Host.empty() && m.DstIP.Is6()) {
    out.push_back(4);
    const auto& b = m.DstIP.Bytes();
    out.insert(out.end(), b.begin(), b.end());
  } else {
    // A name longer than the length byte holds is cut to 255 bytes.
    const size_t n = std::min<size_t>(m.Host.size(), 255);
    // Also reached with neither host nor IP, which writes type 3 and length 0.
    out.push_back(3);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), m.Host.begin(), m.Host.begin() + static_cast<ptrdiff_t>(n));
  }
  // High byte first, so port 443 becomes 1, 187.
  out.push_back(static_cast<uint8_t>(m.DstPort >> 8));
  out.push_back(static_cast<uint8_t>(m.DstPort));
  return out;
}

namespace {

Result<net::Addr> JoinUDP(const std::string& network, const IPAddr& ip, const std::string& port) {
  Result<AddrPort> ap = AddrPort::Parse(JoinHostPort(ip.String(), port));
  if (!ap.ok()) return ap.error();
  // Any network starting with "udp", such as "udp4" or "udp6", is reported as plain "udp"; the
  // family is already settled by the IP.
  return net::Addr(network.rfind("udp", 0) == 0 ? "udp" : network, *ap);
}

}  // namespace

Task<Result<net::Addr>> resolveUDPAddr(ContextPtr ctx, std::string network, std::string address) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  // An address without a port fails here, before any lookup is started.
  if (!hp.ok()) co_return hp.error();
  Task<Result<IPAddr>> resolve = resolver::ResolveProxyServerHost(ctx, hp->first);
  Result<IPAddr> ip = co_await std::move(resolve);
  if (!ip.ok()) co_return ip.error();
  co_return JoinUDP(network, *ip, hp->second);
}

Task<Result<net::Addr>> resolveUDPAddrWithPrefer(ContextPtr ctx, std::string network, std::string address,
                                                 DNSPrefer prefer) {
  Result<std::pair<std::string, std::string>> hp = SplitHostPort(address);
  if (!hp.ok()) co_return hp.error();
  IPAddr ip;
  // The strict modes ask for one family and fail if that lookup fails; they never fall back to the
  // other.
  if (prefer == DNSPrefer::IPv4Only || prefer == DNSPrefer::IPv6Only) {
    Task<Result<IPAddr>> resolve = prefer == DNSPrefer::IPv4Only
                                       ? resolver::ResolveIPv4ProxyServerHost(ctx, hp->first)
                                       : resolver::ResolveIPv6ProxyServerHost(ctx, hp->first);
    Result<IPAddr> r = co_await std::move(resolve);
    if (!r.ok()) co_return r.error();
    ip = *r;
  } else {
    Task<Result<resolver::IPList>> lookup = resolver::LookupIPProxyServerHost(ctx, hp->first);
    Result<resolver::IPList> list = co_await std::move(lookup);
    if (!list.ok()) co_return list.error();
    if (list->empty()) co_return Error::New("couldn't find ip");
    const bool want4 = prefer != DNSPrefer::IPv6Prefer;
    // The fallback when no address has the wanted family; the empty-list check above makes front()
    // valid.
    ip = list->front();
    for (const IPAddr& a : *list) {
      if (a.Is4() == want4) {
        ip = a;
        break;
      }
    }
  }
  co_return JoinUDP(network, ip, hp->second);
}

namespace {
bool IsPemSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
}  // namespace

std::optional<std::vector<uint8_t>> firstPEMBlock(std::string_view text) {
  size_t from = 0;
  while (true) {
    const size_t begin = text.find("-----BEGIN ", from);
    if (begin == std::string_view::npos) return std::nullopt;
    // Moving on by one character guarantees progress, so each continue below resumes the search
    // after this BEGIN.
    from = begin + 1;
    // The marker counts only at the start of the text or of a line.
    if (begin > 0 && text[begin - 1] != '\n') continue;
    const size_t label_end = text.find('\n', begin);
    // Without a newline there is no later line that could begin a block, so the search ends.
    if (label_end == std::string_view::npos) return std::nullopt;
    std::string_view head = text.substr(begin, label_end - begin);
    while (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    // 16 is the 11 characters of "-----BEGIN " plus five closing dashes, so the label length below
    // cannot wrap around. For "-----BEGIN CERTIFICATE-----", 27 characters long, the label has 27
    // - 16 = 11.
    if (head.size() < 16 || head.substr(head.size() - 5) != "-----") continue;
    const std::string_view type = head.substr(11, head.size() - 16);
    const std::string end_marker = fmt::format("-----END {}-----", type);
    // The END label must equal the BEGIN label; a block without its partner is skipped.
    const size_t end = text.find(end_marker, label_end);
    if (end == std::string_view::npos) continue;
    std::string body;
    for (char c : text.substr(label_end + 1, end - label_end - 1)) {
      // Line breaks and blanks are dropped, so the decoder gets one unbroken base64 string.
      if (!IsPemSpace(c)) body.push_back(c);
    }
    std::optional<std::vector<uint8_t>> der = utils::DecodeBase64(body, utils::kStdEncoding);
    // A body that does not decode is passed over, and the next block is tried.
    if (der) return der;
  }
}

std::string sha256Hex(const std::vector<uint8_t>& der) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(der.data(), der.size(), digest);
  std::string out;
  out.reserve(2 * sizeof(digest));
  // Two digits per byte, zero-padded, so 0x0a gives "0a" and the text is always 64 characters.
  for (uint8_t b : digest) out += fmt::format("{:02x}", b);
  return out;
}


Result<std::string> readCAFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Error::New(fmt::format("read {}: {}", path, std::strerror(errno)));
  return text.str();
}

Result<std::string> pinFromCA(std::string fingerprint, const std::string& caFile, const std::string& caText,
                              std::string_view kind, std::string_view addr) {
  std::string ca = caText;
  // A file takes precedence over inline text, and a failed read does not fall back to that text.
  if (!caFile.empty()) {
    Result<std::string> text = readCAFile(caFile);
    if (!text.ok()) return Error::Wrap(fmt::format("{} {} load ca error: %w", kind, addr), text.error());
    ca = std::move(*text);
  }
  // With no CA text the fingerprint is returned as given, which may be empty.
  if (ca.empty()) return fingerprint;
  std::optional<std::vector<uint8_t>> der = firstPEMBlock(ca);
  // Checked even when a fingerprint is given, so a CA without a usable block fails in either case.
  if (!der) return Error::New("CA cert is not PEM");
  // An explicit fingerprint outranks the CA's hash.
  if (fingerprint.empty()) fingerprint = sha256Hex(*der);
  return fingerprint;
}

}  // namespace core::adapter::outbound
