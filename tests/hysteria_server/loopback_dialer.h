// A PacketDialer for tests: resolves every server text to 127.0.0.1 with the
// text's port, opens plain UDP sockets on 127.0.0.1 and counts them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/hostport.h"
#include "core/common/net/udp_conn.h"
#include "core/transport/hysteria/utils/utils.h"

namespace core::test {

class LoopbackPacketDialer final : public transport::hysteria::utils::PacketDialer {
 public:
  ContextPtr Context() override { return ctx; }
  Task<Result<net::PacketConnPtr>> ListenPacket(net::Addr) override {
    if (fail_listen.load()) co_return Error::New("listen refused by the test");
    const Executor ex = co_await asio::this_coro::executor;
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto pc = net::UdpConn::New(std::move(s));
    std::lock_guard lk(mu);
    opened.push_back(pc);
    if (wrap) co_return wrap(pc);
    co_return net::PacketConnPtr(pc);
  }
  Task<Result<net::Addr>> RemoteAddr(std::string address) override {
    auto split = SplitHostPort(address);
    if (!split.ok()) co_return split.error();
    auto port = ParsePort(split->second);
    if (!port.ok()) co_return port.error();
    co_return net::Addr::Udp(AddrPort(*IPAddr::Parse("127.0.0.1"), *port));
  }

  std::vector<std::shared_ptr<net::UdpConn>> Opened() {
    std::lock_guard lk(mu);
    return opened;
  }

  ContextPtr ctx = Context::Background();
  // Wraps each socket opened (a lossy path); null: none.
  std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
  std::atomic<bool> fail_listen{false};
  std::mutex mu;
  std::vector<std::shared_ptr<net::UdpConn>> opened;
};

}  // namespace core::test
