// The 2022 methods end to end over loopback, against the tests' server half
// (no packaged peer speaks these methods).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/udp.hpp>
#include <thread>

#include "core/common/net/udp_conn.h"
#include "core/common/utils/base64.h"
#include "core/testing/loopback.h"
#include "core/transport/shadowsocks/core/method.h"
#include "core/transport/shadowsocks/shadowaead_2022/shadowaead_2022.h"
#include "tests/interop/ss2022_server_half.h"

namespace core::transport::shadowsocks {
namespace method_2022_test {
namespace {

using namespace std::chrono_literals;
namespace s22 = shadowaead_2022;
using udp = asio::ip::udp;

// The bytes count up from 0xA0 (to 0xBF for n = 32), so equal sizes give equal keys. That is how
// client and server agree on one.
std::string KeyText(size_t n) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return utils::EncodeBase64(k);
}
using test::ss2022::AsBytes;
using test::ss2022::PacketServer;
using test::ss2022::ServeStream;
using test::ss2022::Str;

// The parameter is the method name and its key length in bytes before base64.
class Method2022Test : public ::testing::TestWithParam<std::pair<const char*, size_t>> {};

// TCP: 10 MiB both ways through the immediate wrap, a round trip through the
// early wrap; UDP: a DNS query and its answer, twice, each answer arriving
// twice of which the copy is dropped.
TEST_P(Method2022Test, ThroughOurServer) {
  const auto [name, key_size] = GetParam();
  Result<MethodPtr> m = CreateMethod(name, KeyText(key_size));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->Name(), name);
  // Dereferenced unchecked: the client method above was already built from the same name and key
  // text.
  s22::CipherPtr server_cipher = *s22::Cipher::New(name, KeyText(key_size));
  const std::string dest = "127.0.0.1:9";
  // The handler holds server_cipher and dest by reference, so both must be declared before the
  // server and so be destroyed after it.
  test::AcceptServer server([&](net::ConnPtr c) { return ServeStream(std::move(c), server_cipher, dest); });
  PacketServer packets(server_cipher);

  const Executor ex = Runtime::Default().NextExecutor();
  Error err = BlockOn(ex, [&]() -> Task<Error> {
    Result<net::ConnPtr> raw = co_await test::DialLoopback(server.Port());
    if (!raw.ok()) co_return raw.error();
    // dest has to be the same text the server half was given above.
    Result<net::ConnPtr> c = co_await (*m)->DialConn(*raw, socks5::ParseAddr(dest));
    if (!c.ok()) co_return c.error();
    // 10 << 20 is 10485760 bytes.
    Error e = co_await test::EchoBothWays(*c, 10 << 20);
    (void)(*c)->Close();
    co_return e;
  }());
  EXPECT_FALSE(err) << err.Message();

  std::string early = BlockOn(ex, [&]() -> Task<std::string> {
    Result<net::ConnPtr> raw = co_await test::DialLoopback(server.Port());
    // A failed dial returns its message as the result, so the comparison below prints the reason.
    if (!raw.ok()) co_return raw.error().Message();
    // Needs no error check, since the early wrap sends nothing yet and cannot fail.
    net::ConnPtr c = (*m)->DialEarlyConn(*raw, socks5::ParseAddr(dest));
    std::string got = co_await test::RoundTrip(c, "hello early");
    (void)c->Close();
    co_return got;
  }());
  EXPECT_EQ(early, "hello early");

  // Port 0 lets the system choose a free local port.
  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  net::PacketConnPtr pc = (*m)->DialPacketConn(
      net::NewBindPacketConn(net::UdpConn::New(std::move(s)), net::Addr::Udp(*AddrPort::Parse(
                                                                   "127.0.0.1:" + std::to_string(packets.Port())))));
  const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("10.53.0.1:53"));
  // The two queries differ, so a late copy of the first answer cannot pass for the second.
  for (const std::string q : {"\x12\x34 query one", "\x56\x78 query two"}) {
    // q is only viewed, not copied, here; BlockOn returns after the write has finished, while q is
    // still alive.
    ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes(q), dns)).err);
    std::vector<uint8_t> buf(2048);
    net::PacketResult r = BlockOn(ex, pc->ReadFrom(buf));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "re:" + q) << "the copy of the previous answer is dropped";
    // The source is the address the query was meant for, carried inside the reply, and not the
    // loopback address of the server half.
    EXPECT_EQ(r.addr, dns);
  }
  // The client's datagrams must all have been accepted, so the server half's count of refusals
  // stays at zero.
  EXPECT_EQ(packets.Refused(), 0);
  (void)pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Methods, Method2022Test,
                         ::testing::Values(std::pair<const char*, size_t>{"2022-blake3-aes-128-gcm", 16},
                                           std::pair<const char*, size_t>{"2022-blake3-aes-256-gcm", 32},
                                           std::pair<const char*, size_t>{"2022-blake3-chacha20-poly1305", 32}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these
                           // names, so "2022-blake3-aes-128-gcm" becomes
                           // "2022_blake3_aes_128_gcm".
                           std::string n = info.param.first;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

// A wrong key is reported by CreateMethod itself, before a connection exists. The first key is
// well formed but has 32 bytes where 16 are needed. The second, "password", happens to be valid
// base64, but its 8 characters decode to 6 bytes, so it too fails on size.
TEST(Method2022, BadKeysFailConstruction) {
  EXPECT_EQ(CreateMethod("2022-blake3-aes-128-gcm", KeyText(32)).error().Message(), "key size error: need 16 bytes");
  EXPECT_EQ(CreateMethod("2022-blake3-aes-256-gcm", "password").error().Message(), "key size error: need 32 bytes");
}

}  // namespace
}  // namespace method_2022_test
}  // namespace core::transport::shadowsocks
