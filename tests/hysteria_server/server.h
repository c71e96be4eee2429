// A Hysteria (version 1) server for tests, on our QUIC listener on
// 127.0.0.1: the control exchange (accept or refuse, granted rates), TCP
// requests relayed to loopback targets, UDP sessions relayed to loopback
// targets with fragmented replies, and the XPlus, wechat-video and
// several-port receive paths.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/conn.h"
#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/transport/hysteria/core/protocol.h"
#include "core/transport/hysteria/obfs/obfs.h"
#include "core/transport/quic/quic.h"

namespace core::test {

class HysteriaServer {
 public:
  struct Options {
    std::string auth = "secret";
    std::string refusal = "wrong password";  // the message of a refused hello
    // The rates the hello grants (RecvBPS: what the client may send).
    transport::hysteria::transmissionRate grant{100 << 20, 100 << 20};
    transport::hysteria::obfs::ObfuscatorPtr obfs;  // XPlus on every port
    bool wechat = false;                             // the wechat-video disguise on every port
    int ports = 1;                                   // UDP ports served, one endpoint behind them
    transport::quic::Config quic;                    // datagrams are switched on
    // Certificates and ALPN; null: a throw-away PKI's leaf and "hysteria".
    std::shared_ptr<tls::Config> tls;
    // Wraps each port's socket first (a lossy path).
    std::function<net::PacketConnPtr(net::PacketConnPtr)> wrap;
  };

  explicit HysteriaServer(Options options);
  ~HysteriaServer();
  void Stop();

  const std::vector<uint16_t>& Ports() const { return ports_; }
  // The hellos clients sent, in order.
  std::vector<transport::hysteria::clientHello> Hellos();
  std::vector<transport::hysteria::clientRequest> Requests();
  int Connections();
  // UDP replies name this host as their source instead of the real one
  // (empty: the real one).
  void SetReplyHost(std::string host);
  // Closes every client connection with code 0x100.
  void DropConnections();

 private:
  class MultiPortConn;
  Task<void> AcceptLoop();
  Task<void> Serve(transport::quic::ConnectionPtr conn);
  Task<void> ServeStream(transport::quic::ConnectionPtr conn, transport::quic::StreamPtr s,
                         std::shared_ptr<void> udp_state);

  Options options_;
  Executor ex_;
  std::vector<uint16_t> ports_;
  transport::quic::ListenerPtr listener_;
  std::mutex mu_;
  std::vector<transport::hysteria::clientHello> hellos_;
  std::vector<transport::hysteria::clientRequest> requests_;
  std::vector<transport::quic::ConnectionPtr> conns_;
  std::string reply_host_;
  TaskGroup tasks_{"hysteria test server"};
};

}  // namespace core::test
