// The sniffer against real clients: curl (TLS server name and HTTP Host,
// with --resolve) and openssl s_client -servername, each connecting to a
// loopback server that only sniffs and closes.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "core/common/net/buffered_conn.h"
#include "core/component/sniffer/dispatcher.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/testing/wait.h"

namespace core::sniffer {
namespace {

using namespace std::chrono_literals;

class SniffServer {
 public:
  // The dispatcher is complete before the server accepts: its handlers read
  // it from the server's worker.
  SniffServer() : dispatcher_(MakeDispatcher()), server_([this](net::ConnPtr c) { return Handle(std::move(c)); }) {}
  uint16_t Port() const { return server_.Port(); }
  // The name the first connection yielded; empty after the time-out.
  std::string Wait() {
    EXPECT_TRUE(test::WaitUntil([&] { return Done(); }, 20s));
    std::lock_guard lk(mu_);
    return sniffed_;
  }

 private:
  // The destination port the connections' metadata names, sniffed for both
  // kinds (the server's own port is known only once it listens).
  static constexpr uint16_t kSniffedPort = 443;

  static std::shared_ptr<SnifferDispatcher> MakeDispatcher() {
    SnifferConfig ports;
    ports.Ports.push_back(utils::NewRange(kSniffedPort, kSniffedPort));
    auto [d, err] = NewSnifferDispatcher({{constant::sniffer::Type::TLS, ports}, {constant::sniffer::Type::HTTP, ports}},
                                         nullptr, nullptr, false, true);
    EXPECT_FALSE(err);
    return d;
  }
  bool Done() {
    std::lock_guard lk(mu_);
    return done_;
  }
  Task<void> Handle(net::ConnPtr c) {
    auto conn = net::NewBufferedConn(c);
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->DstPort = kSniffedPort;
    co_await dispatcher_->TCPSniff(conn, m);
    {
      std::lock_guard lk(mu_);
      if (!done_) sniffed_ = m->SniffHost;
      done_ = true;
    }
    (void)conn->Close();  // the client only had to send its first bytes
  }

  const std::shared_ptr<SnifferDispatcher> dispatcher_;
  std::mutex mu_;
  bool done_ = false;
  std::string sniffed_;
  test::AcceptServer server_;  // last: its handlers use the members above
};

TEST(SnifferInterop, CurlTLSServerName) {
  REQUIRE_PEER("curl");
  test::TempDir dir;
  SniffServer server;
  const std::string port = std::to_string(server.Port());
  test::Peer curl({"curl", "-sk", "--max-time", "10", "--resolve", "Tls.Example.test:" + port + ":127.0.0.1",
                   "https://Tls.Example.test:" + port + "/"},
                  dir.Path());
  // curl lower-cases the name it sends.
  EXPECT_EQ(server.Wait(), "tls.example.test");
}

TEST(SnifferInterop, CurlHTTPHost) {
  REQUIRE_PEER("curl");
  test::TempDir dir;
  SniffServer server;
  const std::string port = std::to_string(server.Port());
  test::Peer curl({"curl", "-s", "--max-time", "10", "--resolve", "web.example.test:" + port + ":127.0.0.1",
                   "http://web.example.test:" + port + "/path"},
                  dir.Path());
  EXPECT_EQ(server.Wait(), "web.example.test");
}

TEST(SnifferInterop, OpensslServerName) {
  REQUIRE_PEER("openssl");
  test::TempDir dir;
  SniffServer server;
  test::Peer openssl({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(server.Port()), "-servername",
                      "MixedCase.example.test"},
                     dir.Path());
  // The name exactly as sent.
  EXPECT_EQ(server.Wait(), "MixedCase.example.test");
}

}  // namespace
}  // namespace core::sniffer
