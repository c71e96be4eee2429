#include "core/component/dhcp/dhcp.h"

#include <sys/socket.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>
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

}  // namespace

Task<Result<net::PacketConnPtr>> ListenDHCPClient(ContextPtr ctx, std::string ifaceName) {
  std::vector<dialer::Option> opts = {dialer::WithInterface(ifaceName), dialer::WithAddrReuse(true)};
  auto listening = dialer::ListenPacket(ctx, "udp4", "0.0.0.0:68", std::move(opts));
  Result<net::PacketConnPtr> pc = co_await std::move(listening);
  if (!pc.ok()) co_return pc.error();
  // The dialer leaves a wildcard address unbound from the interface, and
  // the broadcast has no route but the interface: bind it here, with
  // broadcasts allowed.
  const int fd = (*pc)->NativeHandle();
  const int on = 1;
  if (fd < 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, ifaceName.c_str(), static_cast<socklen_t>(ifaceName.size())) != 0 ||
      setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on)) != 0) {
    const Error e = Error::FromCode(std::error_code(errno, std::system_category()));
    (void)(*pc)->Close();  // of no use unbound or without broadcasts
    co_return Error::Wrap(fmt::format("dhcp: socket on {}: %w", ifaceName), e);
  }
  co_return pc;
}

Task<Result<std::vector<IPAddr>>> ResolveDNSFromDHCP(ContextPtr ctx, std::string ifaceName) {
  auto listening = ListenDHCPClient(ctx, ifaceName);
  Result<net::PacketConnPtr> opened = co_await std::move(listening);
  if (!opened.ok()) co_return opened.error();
  // The socket lives only during this exchange, whatever way it ends.
  struct Closer {
    net::PacketConnPtr pc;
    ~Closer() { (void)pc->Close(); }
  } closer{*opened};
  const net::PacketConnPtr& pc = closer.pc;

  auto resolving = iface::ResolveInterface(ifaceName);
  Result<iface::InterfacePtr> ifi = co_await std::move(resolving);
  if (!ifi.ok()) co_return ifi.error();
  const uint32_t xid = uint32_t(utils::FastRand64());
  Result<std::vector<uint8_t>> discover = BuildDiscover((*ifi)->HardwareAddr, xid);
  if (!discover.ok()) co_return discover.error();
  const net::Addr broadcast = net::Addr::Udp(AddrPort(IPAddr::V4(255, 255, 255, 255), kServerPort));
  IoResult sent = co_await pc->WriteTo(*discover, broadcast);
  if (sent.err) co_return sent.err;

  // The first OFFER for our transaction decides; anything else is passed over.
  std::vector<uint8_t> buf(kMaxReply);
  for (;;) {
    auto which = co_await (pc->ReadFrom(buf) || ctx->Done());
    if (which.index() == 1) co_return ErrNotResponding;
    const net::PacketResult r = std::get<0>(which);
    if (r.err) co_return ErrNoDNSOption;
    Result<Reply> reply = ParseReply(std::span<const uint8_t>(buf.data(), r.n));
    if (!reply.ok() || reply->type != kTypeOffer || reply->xid != xid) continue;
    if (reply->dns.empty()) co_return ErrNoDNSOption;
    co_return std::move(reply->dns);
  }
}

}  // namespace core::dhcp
