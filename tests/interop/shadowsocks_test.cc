// Shadowsocks methods against shadowsocks-libev: our client through
// ss-server to a local echo (TCP both ways and a UDP datagram), and
// ss-tunnel's client side sending to our own stream and datagram side.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/common/net/full_reader.h"
#include "core/common/net/tcp_conn.h"
#include "core/common/net/udp_conn.h"
#include "core/common/socks5_addr.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/shadowsocks/core/cipher.h"

namespace core::transport::shadowsocks {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

// Each name goes both to PickCipher and to the peer's -m flag, so an entry has to be one that both
// sides know.
const char* const kAeadMethods[] = {"aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                                    "xchacha20-ietf-poly1305"};
// The stream methods ss-server offers (it has no xchacha20 stream method).
const char* const kStreamMethods[] = {"rc4-md5",     "aes-128-cfb", "aes-192-cfb", "aes-256-cfb", "aes-128-ctr",
                                      "aes-192-ctr", "aes-256-ctr", "chacha20",    "chacha20-ietf"};
constexpr char kPassword[] = "interop-secret";
constexpr size_t kTransfer = 10 << 20;

// The byte depends on its offset, so lost, repeated or shifted data shows up as a mismatch. The
// product alone repeats every 256 bytes; the shifted term changes every 2048, so offset 0 gives 0
// and offset 2048 gives 0 ^ 1 = 1. The whole pattern repeats after 512 KiB.
uint8_t PatternAt(size_t i) { return static_cast<uint8_t>((i * 131) ^ (i >> 11)); }

// Writes the target address and kTransfer bytes through the cipher, and
// reads the echo back at the same time; true when every byte came back.
Error TransferThroughServer(const CipherPtr& cipher, uint16_t server_port, uint16_t echo_port) {
  return BlockOn([&]() -> Task<Error> {
    auto raw = co_await core::test::DialLoopback(server_port);
    if (!raw.ok()) co_return raw.error();
    net::ConnPtr conn = cipher->StreamConn(*raw);
    // The server takes the target from the start of the decrypted stream and does not pass it on.
    // The echo therefore begins with the first pattern byte, and both loops below count from
    // offset 0.
    const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo_port));
    std::vector<uint8_t> first(target.Bytes().begin(), target.Bytes().end());
    IoResult hr = co_await conn->Write(first);
    if (hr.err) co_return hr.err;
    // Writing and reading have to overlap: with nobody reading the echo, 10 MiB would fill the
    // socket buffers along the path and stall every hop.
    auto writer = [&]() -> Task<Error> {
      std::vector<uint8_t> buf(65536);
      for (size_t sent = 0; sent < kTransfer;) {
        const size_t n = std::min(buf.size(), kTransfer - sent);
        for (size_t i = 0; i < n; ++i) buf[i] = PatternAt(sent + i);
        IoResult r = co_await conn->Write(std::span(buf).first(n));
        if (r.err) co_return r.err;
        sent += n;
      }
      co_return Error();
    };
    auto reader = [&]() -> Task<Error> {
      std::vector<uint8_t> buf(65536);
      for (size_t got = 0; got < kTransfer;) {
        // A read may return any part of the stream, so the check goes by the running offset rather
        // than by the writer's 64 KiB blocks.
        IoResult r = co_await conn->Read(buf);
        if (r.err) co_return Error::Wrap("echo read: %w", r.err);
        for (size_t i = 0; i < r.n; ++i) {
          if (buf[i] != PatternAt(got + i)) co_return Error::New("echo differs at " + std::to_string(got + i));
        }
        got += r.n;
      }
      co_return Error();
    };
    // Completes once both have returned. An Error is an ordinary return value here, not an
    // exception, so a failure on one side does not cancel the other.
    auto [werr, rerr] = co_await (writer() && reader());
    (void)conn->Close();  // teardown
    co_return werr ? werr : rerr;
  }());
}

// Port 0 lets the system choose a free port, which suits a client; the server side passes a fixed
// one. The socket is bound on construction, so datagrams arriving before the first read wait in
// the kernel.
std::shared_ptr<net::UdpConn> LoopbackUdp(const Executor& ex, uint16_t port = 0) {
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  return net::UdpConn::New(std::move(s));
}

// One datagram through ss-server to the UDP echo and back.
Error DatagramThroughServer(const CipherPtr& cipher, uint16_t server_port, uint16_t echo_port) {
  return BlockOn([&]() -> Task<Error> {
    auto pc = cipher->PacketConn(LoopbackUdp(co_await asio::this_coro::executor));
    const socks5::Addr target = socks5::ParseAddr("127.0.0.1:" + std::to_string(echo_port));
    // Each datagram carries its own target, since there is no stream to remember it: 7 address
    // bytes for IPv4, then the 28 payload bytes.
    std::vector<uint8_t> msg(target.Bytes().begin(), target.Bytes().end());
    const std::string payload = "a datagram through the relay";
    msg.insert(msg.end(), payload.begin(), payload.end());
    const net::Addr server = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(server_port)));
    // UDP may drop on a loaded machine: a few tries, each bounded.
    for (int attempt = 0; attempt < 5; ++attempt) {
      IoResult w = co_await pc->WriteTo(msg, server);
      if (w.err) co_return w.err;
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a read error ends the try
      net::WaitReadResult r = co_await pc->WaitReadFrom();
      // Only a timeout leads to another try, so five silent tries take about 10 seconds. Every try
      // sends the same bytes, so a late answer to an earlier one is just as good.
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) co_return r.err;
      auto data = r.Data();
      const std::string got(data.begin(), data.end());
      (void)pc->Close();  // teardown
      // The reply starts with the address it came from. That is the echo's own, the same as the
      // target, so the whole message has to match and not just the payload.
      if (got != std::string(msg.begin(), msg.end())) co_return Error::New("datagram differs: " + got);
      co_return Error();
    }
    (void)pc->Close();  // teardown
    co_return Error::New("no datagram came back");
  }());
}

// gtest builds a new fixture for each method. The members outlive the peers and servers local to a
// test body, so the echoes and the directory are still there while those shut down.
class ShadowsocksPeers : public ::testing::TestWithParam<std::string> {
 protected:
  test::AcceptServer echo_{test::Echo};
  test::UdpEcho udp_echo_;
  test::TempDir dir_;
};

TEST_P(ShadowsocksPeers, ClientThroughSsServer) {
  REQUIRE_PEER("ss-server", "shadowsocks-libev");
  const std::string method = GetParam();
  // With -u the server uses one port number for TCP and UDP, so it must be free for both.
  const uint16_t port = test::FreeUdpTcpPort();
  test::Peer server({"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kPassword, "-m", method, "-u",
                     "-t", "30"},
                    dir_.Path());
  ASSERT_TRUE(server.WaitForTcpPort(port, 5s)) << server.Output();
  Result<CipherPtr> cipher = PickCipher(method, {}, kPassword);
  ASSERT_TRUE(cipher.ok()) << cipher.error().Message();
  Error tcp_err = TransferThroughServer(*cipher, port, echo_.Port());
  EXPECT_TRUE(tcp_err.IsNil()) << tcp_err.Message() << "\n" << server.Output();
  Error udp_err = DatagramThroughServer(*cipher, port, udp_echo_.Port());
  EXPECT_TRUE(udp_err.IsNil()) << udp_err.Message() << "\n" << server.Output();
}

// Our side as the server: reads the target address and echoes the stream;
// answers each datagram with the address it named and its payload.
TEST_P(ShadowsocksPeers, SsTunnelToOurSide) {
  REQUIRE_PEER("ss-tunnel", "shadowsocks-libev");
  const std::string method = GetParam();
  Result<CipherPtr> picked = PickCipher(method, {}, kPassword);
  ASSERT_TRUE(picked.ok());
  const CipherPtr cipher = *picked;
  const uint16_t target_port = 9;  // named in the header only: our side answers itself

  test::AcceptServer server([cipher](net::ConnPtr raw) -> Task<void> {
    net::ConnPtr conn = cipher->StreamConn(raw);
    uint8_t addr[7];  // ss-tunnel sends the IPv4 target it was given
    // The address may arrive in pieces. ReadFull takes exactly its 7 bytes and leaves the payload
    // for the echo loop.
    Error err = co_await net::ReadFull(*conn, addr);
    // This also checks the key for the stream methods: they carry no authentication, so a wrong
    // key yields a garbled address instead of a read error.
    if (err || socks5::SplitAddr(addr).String() != "127.0.0.1:9") co_return;
    std::vector<uint8_t> buf(65536);
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      if (r.err) break;
      IoResult w = co_await conn->Write(std::span(buf).first(r.n));
      if (w.err) break;
    }
    (void)conn->Close();  // teardown
  });

  // Our datagram side on the same port number as the TCP side.
  asio::io_context udp_ctx;
  auto our_udp = cipher->PacketConn(LoopbackUdp(udp_ctx.get_executor(), server.Port()));
  // The datagram side needs its own thread because BlockOn occupies the test's thread. The
  // 20-second limit ends it even if no datagram comes.
  std::thread udp_thread([&] {
    asio::co_spawn(
        udp_ctx,
        [&]() -> Task<void> {
          net::WaitReadResult r = co_await our_udp->WaitReadFrom();
          if (r.err) co_return;
          // The data still begins with the address, which is also the layout of a reply, so it
          // goes back unchanged.
          std::vector<uint8_t> reply(r.Data().begin(), r.Data().end());
          (void)co_await our_udp->WriteTo(reply, r.addr);  // the client checks the reply
        },
        [](std::exception_ptr) {});
    udp_ctx.run_for(20s);
  });

  const uint16_t local = test::FreeUdpTcpPort();
  test::Peer tunnel({"ss-tunnel", "-s", "127.0.0.1", "-p", std::to_string(server.Port()), "-l", std::to_string(local),
                     "-b", "127.0.0.1", "-k", kPassword, "-m", method, "-u", "-L",
                     "127.0.0.1:" + std::to_string(target_port)},
                    dir_.Path());
  ASSERT_TRUE(tunnel.WaitForTcpPort(local, 5s)) << tunnel.Output();

  Error err = BlockOn([&]() -> Task<Error> {
    auto conn = co_await core::test::DialLoopback(local);
    if (!conn.ok()) co_return conn.error();
    // More than one AEAD chunk can hold (at most 16383 bytes), so the data spans at least 19
    // chunks. It is all written before any is read, so it must stay small enough for the path to
    // buffer.
    std::vector<uint8_t> data(300000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = PatternAt(i);
    IoResult w = co_await (*conn)->Write(data);
    if (w.err) co_return w.err;
    std::vector<uint8_t> got(data.size());
    Error rerr = co_await net::ReadFull(**conn, got);
    (void)(*conn)->Close();  // teardown
    if (rerr) co_return rerr;
    if (got != data) co_return Error::New("stream echo differs");
    co_return Error();
  }());
  EXPECT_TRUE(err.IsNil()) << err.Message() << "\n" << tunnel.Output();

  Error uerr = BlockOn([&]() -> Task<Error> {
    // A plain socket: ss-tunnel adds the address and encryption and strips them from the reply, so
    // the bare payload is compared.
    auto pc = LoopbackUdp(co_await asio::this_coro::executor);
    const std::string payload = "datagram via ss-tunnel";
    const net::Addr to = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:" + std::to_string(local)));
    for (int attempt = 0; attempt < 5; ++attempt) {
      IoResult w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), to);
      if (w.err) co_return w.err;
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 2s);  // a read error ends the try
      uint8_t buf[256];
      net::PacketResult r = co_await pc->ReadFrom(buf);
      if (r.err.Is(ErrDeadlineExceeded)) continue;
      if (r.err) co_return r.err;
      if (std::string(reinterpret_cast<char*>(buf), r.n) != payload) co_return Error::New("datagram differs");
      co_return Error();
    }
    co_return Error::New("no datagram came back");
  }());
  EXPECT_TRUE(uerr.IsNil()) << uerr.Message() << "\n" << tunnel.Output();
  // Stopping first spares the join a wait for the time limit; closing only after the join keeps
  // the socket from being touched by two threads.
  udp_ctx.stop();
  udp_thread.join();
  (void)our_udp->Close();  // teardown
}

std::vector<std::string> AllMethods() {
  std::vector<std::string> v(std::begin(kAeadMethods), std::end(kAeadMethods));
  v.insert(v.end(), std::begin(kStreamMethods), std::end(kStreamMethods));
  return v;
}

INSTANTIATE_TEST_SUITE_P(Methods, ShadowsocksPeers, ::testing::ValuesIn(AllMethods()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // gtest accepts only letters, digits and underscores in these names, so
                           // aes-128-gcm becomes aes_128_gcm. Methods differing only in
                           // punctuation would collide.
                           std::string n = info.param;
                           for (char& c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return n;
                         });

}  // namespace
}  // namespace core::transport::shadowsocks
