// Test support: a TUIC server of both versions on loopback (token "tk";
// user kUuid, password "pw"; certificate of the QUIC test PKI, ALPN h3).
// TCP relays echo, a relay to a UDP-over-TCP magic name is served as UDP
// over the stream (echoing), UDP packets echo. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "core/common/net/udp_conn.h"
#include "core/common/task_group.h"
#include "core/common/utils/uuid.h"
#include "core/transport/quic/test_tls.h"
#include "core/transport/tuic/server.h"
#include "core/transport/tuic/v4/protocol.h"
#include "core/transport/uot/uot.h"

namespace core::test {

namespace quic = transport::quic;
namespace tuic = transport::tuic;
using namespace std::chrono_literals;

// A TUIC server of both versions on loopback: TCP relays echo, a relay to a
// UDP-over-TCP magic name is served as UDP over the stream (echoing), UDP
// packets echo. It records the targets and the connections' 0-RTT use.
struct TuicEchoServer {
  static constexpr const char* kUuid = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";

  Executor ex = Runtime::Default().Worker(0);
  net::PacketConnPtr pc;
  std::shared_ptr<tuic::Server> server;
  TaskGroup tasks{"tuic adapter test server"};
  std::mutex mu;
  std::vector<std::string> tcp_targets;
  std::atomic<int> udp_packets{0};

  TuicEchoServer() {
    auto so = std::make_shared<tuic::ServerOption>();
    so->TlsConfig = quic::test_tls::ServerTls({"h3"});
    quic::Config q;
    q.EnableDatagrams = true;
    so->QuicConfig = q;
    so->Tokens.push_back(tuic::v4::GenTKN("tk"));
    so->Users[utils::UUID::FromString(kUuid)->Bytes()] = "pw";
    so->HandleTcpFn = [this](net::ConnPtr conn, transport::socks5::Addr target, adapter::inbound::Additions) -> Task<Error> {
      const std::string host = target.String();
      {
        std::lock_guard lk(mu);
        tcp_targets.push_back(host);
      }
      int uot = 0;
      if (host.rfind(std::string(transport::uot::LegacyMagicAddress), 0) == 0) uot = transport::uot::LegacyVersion;
      if (host.rfind(std::string(transport::uot::MagicAddress), 0) == 0) uot = transport::uot::Version;
      tasks.SpawnFn(conn->GetExecutor(), [conn, uot]() -> Task<void> {
        (void)conn->SetDeadline(std::chrono::steady_clock::now() + 20s);
        if (uot) {
          auto pc = transport::uot::Conn::NewServer(conn, uot);
          std::vector<uint8_t> buf(65536);
          for (;;) {
            net::PacketResult r = co_await pc->ReadFrom(buf);
            if (r.err) break;
            IoResult w = co_await pc->WriteTo(std::span(buf).first(r.n), r.addr);
            if (w.err) break;
          }
          (void)pc->Close();
          co_return;
        }
        std::vector<uint8_t> buf(65536);
        for (;;) {
          IoResult r = co_await conn->Read(buf);
          if (r.n) {
            IoResult w = co_await conn->Write(std::span(buf).first(r.n));
            if (w.err) break;
          }
          if (r.err) break;
        }
        (void)conn->Close();
      });
      co_return Error();
    };
    so->HandleUdpFn = [this](transport::socks5::Addr target, std::shared_ptr<constant::UDPPacket> packet,
                             adapter::inbound::Additions) -> Task<Error> {
      udp_packets++;
      std::vector<uint8_t> data(packet->Data().begin(), packet->Data().end());
      IoResult w = co_await packet->WriteBack(data, net::Addr::Udp(*target.UDPAddr()));
      co_return w.err;
    };
    asio::ip::udp::socket s(ex, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    pc = net::UdpConn::New(std::move(s));
    auto srv = tuic::NewServer(so, pc);
    EXPECT_TRUE(srv.ok()) << srv.error().Message();
    server = *srv;
    tasks.SpawnFn(ex, [srv = server]() -> Task<void> { (void)co_await srv->Serve(); });
  }
  ~TuicEchoServer() {
    BlockOn(ex, [](TuicEchoServer* s) -> Task<void> {
      Error e = co_await s->server->Close();
      (void)e;
      co_await s->tasks.Close();
    }(this));
    (void)pc->Close();
  }
  uint16_t Port() const { return server->Addr().AddrPortValue().Port(); }
};

}  // namespace core::test
