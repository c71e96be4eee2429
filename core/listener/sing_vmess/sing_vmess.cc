#include "core/listener/sing_vmess/sing_vmess.h"

#include <mutex>
#include <utility>

#include "core/common/net/tcp_conn.h"
#include "core/common/utils/strings.h"
#include "core/component/http/url.h"
#include "core/log/log.h"
#include "core/ntp/service.h"

namespace core::listener::sing_vmess {
namespace {

namespace vm = transport::vmess;

std::mutex g_clock_mu;
TimeSourcePtr g_clock;  // the hook's; null: network time

TimeSourcePtr ServiceClock() {
  std::lock_guard lock(g_clock_mu);
  return g_clock ? g_clock : ntp::NetworkTime();
}

sing::Socksaddr ToSocksaddr(const net::Addr& a) {
  if (a.IsDomain()) return {{}, a.Host(), a.Port()};
  return sing::Socksaddr::FromAddrPort(a.RawAddr().AddrPortValue());
}

// What the service hands over goes to the bridge, the user in the context.
class Handler final : public vm::ServerHandler {
 public:
  explicit Handler(sing::ListenerHandler bridge) : bridge_(std::move(bridge)) {}

  Task<Error> NewConnection(ContextPtr ctx, net::ConnPtr conn, vm::ServerMetadata md) override {
    ctx = sing::WithUser(ctx, std::move(md.User));
    Error err = co_await bridge_.NewConnection(std::move(ctx), std::move(conn), Convert(md));
    co_return err;
  }
  Task<Error> NewPacketConnection(ContextPtr ctx, net::PacketConnPtr conn, vm::ServerMetadata md) override {
    ctx = sing::WithUser(ctx, std::move(md.User));
    Error err = co_await bridge_.NewPacketConnection(std::move(ctx), std::move(conn), Convert(md));
    co_return err;
  }

 private:
  static sing::Metadata Convert(const vm::ServerMetadata& md) {
    return sing::Metadata{md.Protocol, ToSocksaddr(md.Source), ToSocksaddr(md.Destination)};
  }
  const sing::ListenerHandler bridge_;
};

// One accepted connection. It holds the service, not the listener: it may
// outlive both.
Task<void> handleConn(std::shared_ptr<vm::Service> service, net::ConnPtr conn) {
  // The per-listener additions of the bridge's context: none here.
  ContextPtr ctx = sing::WithAdditions(Context::Background(), {});
  const net::Addr source = conn->RemoteAddr();
  Error err = co_await service->NewConnection(std::move(ctx), conn, source, "vmess");
  if (err) {
    (void)conn->Close();  // the service has closed it already on a refusal
    log::Debugln("[Vmess] connection from {} ended: {}", source.String(), err.Message());
  }
}

}  // namespace

void SetClockHook(TimeSourcePtr clock) {
  std::lock_guard lock(g_clock_mu);
  g_clock = std::move(clock);
}

Listener::~Listener() = default;

std::vector<net::Addr> Listener::AddrList() const {
  std::vector<net::Addr> out;
  for (const auto& l : listeners_) out.push_back(net::Addr::Tcp(l->Addr()));
  return out;
}

Task<void> Listener::HandleConn(net::ConnPtr conn) const {
  Task<void> t = handleConn(service_, std::move(conn));
  co_await std::move(t);
}

Task<Error> Listener::Close() {
  closed_ = true;
  for (const auto& l : listeners_) co_await l->Close();
  if (service_) co_await service_->Close();
  co_return Error();  // closing an acceptor does not fail
}

Task<Result<std::unique_ptr<Listener>>> New(config::VmessServer config, constant::TCPQueue tcpIn,
                                            constant::UDPQueue udpIn, adapter::inbound::Additions additions) {
  sing::ListenerHandler bridge;
  bridge.TcpIn = std::move(tcpIn);
  bridge.UdpIn = std::move(udpIn);
  bridge.Type = constant::Type::Vmess;
  bridge.Additions = adapter::inbound::AdditionsOrDefault(std::move(additions), "DEFAULT-VMESS");

  vm::ServiceOptions options;
  options.Clock = ServiceClock();
  options.HeaderProtection = false;
  std::shared_ptr<vm::Service> service = vm::Service::New(std::make_shared<Handler>(std::move(bridge)), options);
  std::vector<std::string> names, uuids;
  std::vector<int> alterIds;
  for (const config::VmessUser& u : config.Users) {
    names.push_back(u.Username);
    uuids.push_back(u.UUID);
    alterIds.push_back(static_cast<int>(u.AlterID));
  }
  if (Error err = service->UpdateUsers(names, uuids, alterIds)) co_return err;
  if (Error err = service->Start()) {
    co_await service->Close();
    co_return err;
  }

  std::unique_ptr<Listener> l(new Listener());
  l->config_ = config;
  l->service_ = service;
  net::AcceptorOptions accept;
  accept.connections = &ProcessTasks();  // accepted connections outlive the listener
  for (std::string_view addr : utils::Split(config.Listen, ',')) {
    Task<Result<adapter::inbound::ListenAddress>> resolving =
        adapter::inbound::ResolveListenAddress(std::string(addr));
    Result<adapter::inbound::ListenAddress> where = co_await std::move(resolving);
    Result<std::vector<std::unique_ptr<net::Acceptor>>> opened = where.error();
    if (where.ok()) {
      opened = adapter::inbound::ListenAll(
          *where,
          [service](net::ConnPtr c) -> Task<void> {
            net::TCPKeepAlive(c);
            return handleConn(service, std::move(c));
          },
          accept);
    }
    if (!opened.ok()) {
      // A later address failing closes what the earlier ones opened.
      Error close_err = co_await l->Close();
      (void)close_err;  // the failure that stopped New is the one to report
      co_return opened.error();
    }
    for (auto& a : *opened) l->listeners_.push_back(std::move(a));
  }
  co_return std::move(l);
}

Result<VmessURL> ParseVmessURL(std::string_view text) {
  Result<http::URL> u = http::ParseURL(text);
  if (!u.ok()) return u.error();
  return VmessURL{u->Host, u->User, u->Password};
}

}  // namespace core::listener::sing_vmess
