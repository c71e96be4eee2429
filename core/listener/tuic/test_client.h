// Test support: our TUIC client (version 5, or 4) against one address of a
// TUIC listener, on one executor of its own where every use of its QUIC
// connection runs (Run). Tests only.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/common/net/udp_conn.h"
#include "core/common/utils/uuid.h"
#include "core/transport/quic/test_tls.h"
#include "core/transport/tuic/tuic.h"
#include "core/transport/tuic/v4/protocol.h"

namespace core::listener::tuic::test {

inline constexpr const char* kUser = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
inline constexpr const char* kPassword = "correct horse";

struct ClientSettings {
  // 4: the token; 5: the UUID and password.
  int version = 5;
  std::string token = "";
  std::string uuid = kUser;
  std::string password = kPassword;
  std::vector<std::string> alpn = {"h3"};
  transport::tuic::UdpRelayMode mode = transport::tuic::UdpRelayMode::NATIVE;
};

class Client {
 public:
  explicit Client(net::Addr server, ClientSettings s = {}) : server_(std::move(server)) {
    asio::ip::udp::socket sock(ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    auto t = transport::quic::NewTransport(net::UdpConn::New(std::move(sock)));
    transport_ = *t;  // a loopback socket: never fails
    auto tlsConfig = transport::quic::test_tls::ClientTls();  // trusts the test PKI, names "localhost"
    tlsConfig->NextProtos = std::move(s.alpn);
    if (s.version == 4) {
      auto o = std::make_shared<transport::tuic::v4::ClientOption>();
      o->TlsConfig = tlsConfig;
      o->QuicConfig.EnableDatagrams = true;
      o->Token = transport::tuic::v4::GenTKN(s.token);
      o->UdpRelayMode = s.mode;
      o->RequestTimeout = std::chrono::seconds(20);
      client_ = transport::tuic::NewClientV4(o, true, nullptr);
    } else {
      auto o = std::make_shared<transport::tuic::v5::ClientOption>();
      o->TlsConfig = tlsConfig;
      o->QuicConfig.EnableDatagrams = true;
      o->Uuid = utils::UUID::FromString(s.uuid)->Bytes();
      o->Password = std::move(s.password);
      o->UdpRelayMode = s.mode;
      client_ = transport::tuic::NewClientV5(o, true, nullptr);
    }
    dial_ = [this](ContextPtr, constant::DialerPtr)
        -> Task<Result<std::pair<transport::quic::TransportPtr, net::Addr>>> {
      co_return std::make_pair(transport_, server_);
    };
  }
  ~Client() {
    client_->Close();
    client_.reset();
    (void)transport_->Close();  // teardown
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Executor& GetExecutor() const { return ex_; }

  // Runs task on the client's executor and returns its result.
  template <class T>
  T Run(Task<T> task) {
    return BlockOn(ex_, std::move(task));
  }

  // A TCP relay to host:port (on the client's executor).
  Task<Result<net::ConnPtr>> Dial(std::string host, uint16_t port) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = std::move(host);
    m->DstPort = port;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    Result<net::ConnPtr> c = co_await client_->DialContextWithDialer(ctx, m, nullptr, dial_);
    cancel();
    co_return c;
  }
  // A UDP association (on the client's executor).
  Task<Result<net::PacketConnPtr>> Listen() {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(20));
    Result<net::PacketConnPtr> pc = co_await client_->ListenPacketWithDialer(ctx, m, nullptr, dial_);
    cancel();
    co_return pc;
  }

 private:
  Executor ex_ = Runtime::Default().NextExecutor();
  net::Addr server_;
  transport::quic::TransportPtr transport_;
  std::shared_ptr<transport::tuic::Client> client_;
  transport::tuic::DialFunc dial_;
};

}  // namespace core::listener::tuic::test
