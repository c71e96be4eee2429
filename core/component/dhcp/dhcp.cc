#include "core/component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <mutex>
#include <optional>

#include "core/common/sync.h"
#include "core/common/task_group.h"
#include "core/common/utils/fastrand.h"
#include "core/component/dhcp/message.h"
#include "core/component/dialer/dialer.h"
#include "core/component/iface/iface.h"

namespace core::dhcp {

using namespace asio::experimental::awaitable_operators;

const Error ErrNotResponding = Error::New("DHCP not responding");
const Error ErrNoDNSOption = Error::New("DNS option not found");

namespace {

constexpr size_t kMaxReply = 576;  // what every DHCP client must take

// Where the receiver leaves its one result; done once it has ended.
struct Outcome {
  std::mutex mu;
  std::optional<std::vector<IPAddr>> servers;
  Event done;
};

Task<void> Receive(net::PacketConnPtr pc, uint32_t xid, std::shared_ptr<Outcome> out) {
  std::vector<uint8_t> buf(kMaxReply);
  for (;;) {
    net::PacketResult r = co_await pc->ReadFrom(buf);
    if (r.err) break;
    Result<Reply> reply = ParseReply(std::span<const uint8_t>(buf.data(), r.n));
    if (!reply.ok() || reply->type != kTypeOffer || reply->xid != xid) continue;
    if (!reply->dns.empty()) {
      std::lock_guard lk(out->mu);
      out->servers = std::move(reply->dns);
    }
    break;
  }
  out->done.Set();
}

}  // namespace

Task<Result<net::PacketConnPtr>> ListenDHCPClient(ContextPtr ctx, std::string ifaceName) {
  std::vector<dialer::Option> opts = {dialer::WithInterface(std::move(ifaceName)), dialer::WithAddrReuse(true)};
  auto listening = dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", std::move(opts));
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return pc.error();
  const int fd = (*pc)->NativeHandle();
  const int on = 1;
  if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    (void)(*pc)->Close();  // of no use without broadcasts
    co_return Error::New("dhcp: cannot allow broadcasts on the socket");
  }
  co_return pc;
}

Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName) {
  auto listening = ListenDHCPClient(ctx, ifaceName);
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return pc.error();
  auto resolving = iface::ResolveInterface(ifaceName);
  Result<iface::InterfacePtr> ifi = co_await std::move(resolving);
  if (!ifi.ok()) {
    (void)(*pc)->Close();  // the exchange ends here
    co_return ifi.error();
  }
  const uint32_t xid = uint32_t(utils::FastRand64());
  Result<std::vector<uint8_t>> discover = BuildDiscover((*ifi)->HardwareAddr, xid);
  if (!discover.ok()) {
    (void)(*pc)->Close();  // the exchange ends here
    co_return discover.error();
  }
  auto out = std::make_shared<Outcome>();
  TaskGroup receiver("dhcp receiver");
  receiver.Spawn((*pc)->GetExecutor(), Receive(*pc, xid, out));
  const net::Addr broadcast = net::Addr::Udp(AddrPort(IPAddr::V4(255, 255, 255, 255), kServerPort));
  IoResult sent = co_await (*pc)->WriteTo(*discover, broadcast);
  Error err = sent.err;
  std::optional<std::vector<IPAddr>> servers;
  if (!err) {
    auto which = co_await (out->done.Wait() || ctx->Done());
    if (which.index() == 1) {
      err = ErrNotResponding;
    } else {
      std::lock_guard lk(out->mu);
      servers = std::move(out->servers);
      if (!servers) err = ErrNoDNSOption;
    }
  }
  // Closing the socket ends a receiver still reading.
  (void)(*pc)->Close();
  co_await receiver.JoinOrCancel();
  if (err) co_return err;
  co_return std::move(*servers);
}

}  // namespace core::dhcp
