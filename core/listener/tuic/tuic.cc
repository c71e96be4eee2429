#include "core/listener/tuic/tuic.h"

#include <fmt/format.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "core/common/net/cert.h"
#include "core/common/utils/strings.h"
#include "core/common/utils/uuid.h"
#include "core/component/tls/config.h"
#include "core/listener/sing/sing.h"
#include "core/log/log.h"
#include "core/transport/tuic/tuic.h"
#include "core/transport/tuic/v4/protocol.h"

namespace core::listener::tuic {
namespace {

namespace tt = transport::tuic;

// No QUIC datagram frame is made larger than this.
constexpr int64_t kMaxDatagramFrameSize = 1400;
constexpr int64_t kDefaultRelayPacketSize = 1500;
constexpr int64_t kDefaultCwnd = 32;

transport::quic::Config QuicSettings(const config::TuicServer& c, int64_t frameSize) {
  transport::quic::Config q;
  // 0 leaves the QUIC default: a zero idle time-out would keep a silent
  // client's connection for ever.
  if (c.MaxIdleTime > 0) q.MaxIdleTimeout = std::chrono::milliseconds(c.MaxIdleTime);
  q.MaxIncomingStreams = std::numeric_limits<uint32_t>::max();
  q.MaxIncomingUniStreams = std::numeric_limits<uint32_t>::max();
  q.EnableDatagrams = true;
  q.InitialStreamReceiveWindow = 1572864;
  q.MaxStreamReceiveWindow = 15728640;
  q.InitialConnectionReceiveWindow = 6710886;
  q.MaxConnectionReceiveWindow = 67108864;
  q.MaxDatagramFrameSize = static_cast<uint64_t>(frameSize);
  return q;
}

// What the servers hand over goes to the tunnel, or to the bridge for its
// reserved names. Shared by every server of one listener and by the tasks
// serving reserved names; fixed once made.
struct Handoff {
  adapter::inbound::AdditionsPtr additions;
  constant::TCPQueue tcpIn;
  constant::UDPQueue udpIn;
  sing::ListenerHandler bridge;

  // The listener's additions, then the server's.
  adapter::inbound::Additions With(const adapter::inbound::Additions& server) const {
    adapter::inbound::Additions all = *additions;
    all.insert(all.end(), server.begin(), server.end());
    return all;
  }
};
using HandoffPtr = std::shared_ptr<const Handoff>;

// One reserved-name stream, served by the bridge until its session or flow
// ends.
Task<void> ServeSpecial(HandoffPtr h, ContextPtr ctx, net::ConnPtr conn, sing::Metadata md) {
  Error err = co_await h->bridge.ParseSpecialFqdn(ctx, conn, std::move(md));
  if (err) h->bridge.NewError(ctx, err);
  (void)conn->Close();  // usually closed already: nothing to report
}

Task<Error> HandleTcp(HandoffPtr h, net::ConnPtr conn, transport::socks5::Addr target,
                      adapter::inbound::Additions server) {
  adapter::inbound::Additions all = h->With(server);
  constant::ConnContextPtr connCtx = adapter::inbound::NewSocket(target, conn, constant::Type::Tuic, all);
  if (target.Type() == transport::socks5::kAtypDomainName && h->bridge.IsSpecialFqdn(target.Host())) {
    // The bridge keeps the stream as long as the session or flow lasts: a
    // task of its own, so the server's stream task is not held.
    ContextPtr ctx = sing::WithAdditions(Context::Background(), std::move(all));
    sing::Metadata md = sing::ConvertMetadata(*connCtx->Metadata());
    ProcessTasks().Spawn(conn->GetExecutor(), ServeSpecial(std::move(h), std::move(ctx), conn, std::move(md)));
    co_return Error();
  }
  co_await h->tcpIn->Send(std::move(connCtx));  // waits while the queue is full
  co_return Error();
}

Task<Error> HandleUdp(HandoffPtr h, transport::socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                      adapter::inbound::Additions server) {
  constant::PacketAdapterPtr pa =
      adapter::inbound::NewPacket(target, std::move(packet), constant::Type::Tuic, h->With(server));
  co_await h->udpIn->Send(std::move(pa));  // never waits: a full queue drops it
  co_return Error();
}

Task<Error> CloseSocket(net::PacketConnPtr pc) { co_return pc->Close(); }

}  // namespace

Listener::~Listener() = default;

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const net::PacketConnPtr& pc : udpListeners_) out.push_back(pc->LocalAddr());
  return out;
}

Task<Error> Listener::Close() {
  closed_ = true;
  Error last;
  for (const std::shared_ptr<tt::Server>& s : servers_) {
    Error err = co_await s->Close();
    if (err) last = err;
  }
  for (const net::PacketConnPtr& pc : udpListeners_) {
    // On the socket's own thread the descriptor is released before Close
    // returns: the port is free once this does.
    Error err = co_await asio::co_spawn(pc->GetExecutor(), CloseSocket(pc), asio::use_awaitable);
    if (err) last = err;
  }
  co_await tasks_.Close();
  co_return last;
}

Task<Result<std::unique_ptr<Listener>>> New(config::TuicServer config, constant::TCPQueue tcpIn,
                                            constant::UDPQueue udpIn, adapter::inbound::Additions additions,
                                            TimeSourcePtr clock) {
  auto h = std::make_shared<Handoff>();
  h->additions = adapter::inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-TUIC");
  h->tcpIn = std::move(tcpIn);
  h->udpIn = std::move(udpIn);
  h->bridge.TcpIn = h->tcpIn;
  h->bridge.UdpIn = h->udpIn;
  h->bridge.Type = constant::Type::Tuic;
  h->bridge.Additions = h->additions;

  Result<net::CertificatePair> pair = net::ParseCert(config.Certificate, config.PrivateKey);
  if (!pair.ok()) co_return pair.error();
  Result<tls::Certificate> cert = tls::CertificateOf(*pair);
  if (!cert.ok()) co_return cert.error();
  auto tlsConfig = std::make_shared<tls::Config>();
  tlsConfig->MinVersion = TLS1_3_VERSION;
  tlsConfig->Certificates.push_back(*cert);
  tlsConfig->NextProtos = config.ALPN.empty() ? std::vector<std::string>{"h3"} : config.ALPN;

  if (config.CWND < 0) co_return Error::New(fmt::format("tuic: cwnd {} is negative", config.CWND));
  if (config.MaxUdpRelayPacketSize < 0) {
    co_return Error::New(
        fmt::format("tuic: max-udp-relay-packet-size {} is negative", config.MaxUdpRelayPacketSize));
  }
  // The largest relayed payload and its header fill one datagram frame.
  const int64_t overhead = static_cast<int64_t>(config.Token.empty() ? tt::PacketOverheadV5 : tt::PacketOverheadV4);
  if (config.CWND == 0) config.CWND = kDefaultCwnd;
  if (config.MaxUdpRelayPacketSize == 0) config.MaxUdpRelayPacketSize = kDefaultRelayPacketSize;
  const int64_t frameSize = std::min(config.MaxUdpRelayPacketSize + overhead, kMaxDatagramFrameSize);
  config.MaxUdpRelayPacketSize = frameSize - overhead;

  auto option = std::make_shared<tt::ServerOption>();
  option->HandleTcpFn = [h](net::ConnPtr conn, transport::socks5::Addr target,
                            adapter::inbound::Additions server) -> Task<Error> {
    return HandleTcp(h, std::move(conn), target, std::move(server));
  };
  option->HandleUdpFn = [h](transport::socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                            adapter::inbound::Additions server) -> Task<Error> {
    return HandleUdp(h, target, std::move(packet), std::move(server));
  };
  option->TlsConfig = std::move(tlsConfig);
  option->QuicConfig = QuicSettings(config, frameSize);
  option->CongestionController = config.CongestionController;
  option->AuthenticationTimeout = std::chrono::milliseconds(config.AuthenticationTimeout);
  option->MaxUdpRelayPacketSize = config.MaxUdpRelayPacketSize;
  option->CWND = config.CWND;
  for (const std::string& token : config.Token) option->Tokens.push_back(tt::v4::GenTKN(token));
  for (const auto& [key, password] : config.Users) {
    Result<utils::UUID> uuid = utils::UUID::FromString(key);
    if (!uuid.ok()) log::Warnln("[TUIC] user key \"{}\" is not a UUID: it stands for the all-zero UUID", key);
    option->Users[uuid.ok() ? uuid->Bytes() : utils::UUID().Bytes()] = password;
  }

  auto l = std::make_unique<Listener>(Listener::Private{});
  l->config_ = config;
  l->option_ = option;
  for (std::string_view addr : utils::Split(config.Listen, ',')) {
    Result<net::PacketConnPtr> pc = adapter::inbound::ListenUDP(addr);
    Result<std::shared_ptr<tt::Server>> server = pc.error();
    if (pc.ok()) server = tt::NewServer(option, *pc, clock);
    if (!server.ok()) {
      if (pc.ok()) {
        Error closeErr = co_await asio::co_spawn((*pc)->GetExecutor(), CloseSocket(*pc), asio::use_awaitable);
        (void)closeErr;  // never served: nothing to report
      }
      // A later address failing closes what the earlier ones opened.
      Error closeErr = co_await l->Close();
      (void)closeErr;  // the failure that stopped New is the one to report
      co_return server.error();
    }
    l->udpListeners_.push_back(*pc);
    l->servers_.push_back(*server);
    l->tasks_.SpawnFn((*pc)->GetExecutor(), [s = *server]() -> Task<void> {
      Error err = co_await s->Serve();
      (void)err;  // ends with the server's close; not reported
    });
  }
  co_return std::move(l);
}

}  // namespace core::listener::tuic
