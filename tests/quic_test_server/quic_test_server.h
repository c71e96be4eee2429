// What the QUIC test servers share: a listener on 127.0.0.1, an accept loop
// that numbers connections from 1 and hands each to the server's own serve
// task, and a stop that closes every connection and joins every task.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/transport/quic/quic.h"

namespace core::test {

class QuicTestListener {
 public:
  using Serve = std::function<Task<void>(transport::quic::ConnectionPtr conn, int index)>;
  using Wrap = std::function<net::PacketConnPtr(net::PacketConnPtr)>;

  // Serves on 127.0.0.1:port (0: a fresh port); early hands connections out
  // before their handshake completes; wrap may put a layer over the socket.
  QuicTestListener(std::shared_ptr<const tls::Config> tls, transport::quic::Config cfg, bool early, Serve serve,
                   uint16_t port = 0, const Wrap& wrap = nullptr)
      : serve_(std::move(serve)) {
    ex_ = Runtime::Default().Worker(0);
    asio::ip::udp::socket s(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    net::PacketConnPtr pc = net::UdpConn::New(std::move(s));
    if (wrap) pc = wrap(pc);
    auto l = early ? transport::quic::ListenEarly(pc, std::move(tls), cfg)
                   : transport::quic::Listen(pc, std::move(tls), cfg);
    if (!l.ok()) throw std::runtime_error(l.error().Message());
    listener_ = *l;
    port_ = listener_->Addr().Port();
    tasks_.SpawnFn(ex_, [this]() -> Task<void> { co_await AcceptLoop(); });
  }
  ~QuicTestListener() { Stop(); }

  // Closes the listener and every connection (code 0x100), then joins.
  void Stop() {
    if (!listener_) return;
    (void)listener_->Close();  // teardown
    {
      std::lock_guard lk(mu_);
      for (auto& c : conns_) c->CloseWithError(0x100, "");
    }
    tasks_.Cancel();
    (void)BlockOn(ex_, tasks_.Join());
    listener_ = nullptr;
  }

  uint16_t Port() const { return port_; }
  std::vector<transport::quic::ConnectionPtr> Conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  // For the server's own tasks, which Stop joins too.
  TaskGroup& Tasks() { return tasks_; }

 private:
  Task<void> AcceptLoop() {
    for (;;) {
      auto c = co_await listener_->Accept(nullptr);
      if (!c.ok()) co_return;
      transport::quic::ConnectionPtr qc = *c;
      int index;
      {
        std::lock_guard lk(mu_);
        conns_.push_back(qc);
        index = static_cast<int>(conns_.size());
      }
      tasks_.SpawnFn(qc->GetExecutor(), [this, qc, index]() -> Task<void> { co_await serve_(qc, index); });
    }
  }

  Serve serve_;
  Executor ex_;
  transport::quic::ListenerPtr listener_;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards conns_
  std::vector<transport::quic::ConnectionPtr> conns_;
  TaskGroup tasks_;
};

}  // namespace core::test
