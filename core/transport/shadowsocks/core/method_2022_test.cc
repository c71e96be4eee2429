// The 2022 methods end to end over loopback, against a server half written
// here from the same framing (no packaged peer speaks these methods).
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

namespace core::transport::shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace s22 = shadowaead_2022;
using udp = asio::ip::udp;

std::string KeyText(size_t n) {
  std::vector<uint8_t> k(n);
  for (size_t i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0xA0 + i);
  return utils::EncodeBase64(k);
}
std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The server's stream side: reads the request (the destination must be
// want_dest) and echoes every byte, the first ones in the response header.
Task<void> ServeStream(net::ConnPtr conn, s22::CipherPtr cipher, std::string want_dest) {
  s22::StreamDecoder in(cipher, {});
  std::array<uint8_t, 32> salt{};
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i * 7 + 1);
  const auto s = std::span(salt).first(cipher->SaltSize());
  std::optional<shadowaead::Writer> w;
  std::vector<uint8_t> first;
  for (;;) {
    IoResult r = co_await conn->Read(in.Space());
    s22::StreamDecoder::Out o = in.Commit(r.n);
    if (o.err) break;
    std::span<const uint8_t> data = o.plain;
    if (o.head) {
      Result<s22::RequestHead> h = s22::ParseRequestHead(o.plain);
      if (!h.ok() || h->destination.String() != want_dest) break;
      data = h->payload;
    }
    if (!data.empty()) {
      if (!w) {
        s22::AEADPtr aead = cipher->SessionAEAD(s);
        first.resize(s22::ResponseHeaderSize(s.size(), data.size()));
        s22::SealResponseHeader(*aead, s, cipher->UnixNow(), in.PeerSalt().first(cipher->SaltSize()), data,
                                first.data());
        w.emplace(*conn, std::move(aead));
        w->SkipNonces(2);
        if ((co_await conn->Write(first)).err) break;
      } else if ((co_await w->Write(data)).err) {
        break;
      }
    }
    if (r.err) break;
  }
  (void)conn->Close();
}

// The server's datagram side on a thread of its own: answers each datagram
// with its address and "re:" + payload, sending every answer twice (the
// second must be refused as a replay).
class PacketServer {
 public:
  explicit PacketServer(s22::CipherPtr cipher) : codec_(std::move(cipher)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    timeval tv{0, 50'000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] { Run(); });
  }
  ~PacketServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  uint16_t Port() const { return port_; }
  int Refused() const { return refused_; }

 private:
  void Run() {
    std::vector<uint8_t> buf(65536), out(65536 + 2048);
    for (int i = 0; i < 400 && !stop_; ++i) {  // bounded: 400 x 50 ms
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Result<s22::PacketCodec::Opened> o = codec_.Open(std::span(buf).first(static_cast<size_t>(n)));
      if (!o.ok() || o->header.type != s22::HeaderTypeClient || !codec_.GetCipher().TimestampOK(o->header.timestamp)) {
        ++refused_;
        continue;
      }
      const std::span<const uint8_t> body(buf.data() + o->body_offset, o->body_size);
      const socks5::Addr addr = socks5::SplitAddr(body);
      const std::string answer = Str(addr.Bytes()) + "re:" + Str(body.subspan(addr.Size()));
      s22::PacketHeader h;
      h.session_id = 0x5e55;
      h.packet_id = packet_id_++;
      h.type = s22::HeaderTypeServer;
      h.timestamp = codec_.GetCipher().UnixNow();
      h.client_session_id = o->header.session_id;
      Result<std::span<uint8_t>> sealed = codec_.Seal(h, AsBytes(answer), out);
      for (int k = 0; k < 2; ++k) sendto(fd_, sealed->data(), sealed->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  s22::PacketCodec codec_;
  int fd_ = -1;
  uint16_t port_ = 0;
  uint64_t packet_id_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread thread_;
};

class Method2022Test : public ::testing::TestWithParam<std::pair<const char*, size_t>> {};

// TCP: 10 MiB both ways through the immediate wrap, a round trip through the
// early wrap; UDP: a DNS query and its answer, twice, each answer arriving
// twice of which the copy is dropped.
TEST_P(Method2022Test, ThroughOurServer) {
  const auto [name, key_size] = GetParam();
  Result<MethodPtr> m = CreateMethod(name, KeyText(key_size));
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ((*m)->Name(), name);
  s22::CipherPtr server_cipher = *s22::Cipher::New(name, KeyText(key_size));
  const std::string dest = "127.0.0.1:9";
  test::AcceptServer server([&](net::ConnPtr c) { return ServeStream(std::move(c), server_cipher, dest); });
  PacketServer packets(server_cipher);

  const Executor ex = Runtime::Default().NextExecutor();
  Error err = BlockOn(ex, [&]() -> Task<Error> {
    Result<net::ConnPtr> raw = co_await test::DialLoopback(server.Port());
    if (!raw.ok()) co_return raw.error();
    Result<net::ConnPtr> c = co_await (*m)->DialConn(*raw, socks5::ParseAddr(dest));
    if (!c.ok()) co_return c.error();
    Error e = co_await test::EchoBothWays(*c, 10 << 20);
    (void)(*c)->Close();
    co_return e;
  }());
  EXPECT_FALSE(err) << err.Message();

  std::string early = BlockOn(ex, [&]() -> Task<std::string> {
    Result<net::ConnPtr> raw = co_await test::DialLoopback(server.Port());
    if (!raw.ok()) co_return raw.error().Message();
    net::ConnPtr c = (*m)->DialEarlyConn(*raw, socks5::ParseAddr(dest));
    std::string got = co_await test::RoundTrip(c, "hello early");
    (void)c->Close();
    co_return got;
  }());
  EXPECT_EQ(early, "hello early");

  udp::socket s(ex, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  net::PacketConnPtr pc = (*m)->DialPacketConn(
      net::NewBindPacketConn(net::UdpConn::New(std::move(s)), net::Addr::Udp(*AddrPort::Parse(
                                                                   "127.0.0.1:" + std::to_string(packets.Port())))));
  const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("10.53.0.1:53"));
  for (const std::string q : {"\x12\x34 query one", "\x56\x78 query two"}) {
    ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes(q), dns)).err);
    std::vector<uint8_t> buf(2048);
    net::PacketResult r = BlockOn(ex, pc->ReadFrom(buf));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(Str(std::span(buf).first(r.n)), "re:" + q) << "the copy of the previous answer is dropped";
    EXPECT_EQ(r.addr, dns);
  }
  EXPECT_EQ(packets.Refused(), 0);
  (void)pc->Close();
}

INSTANTIATE_TEST_SUITE_P(Methods, Method2022Test,
                         ::testing::Values(std::pair<const char*, size_t>{"2022-blake3-aes-128-gcm", 16},
                                           std::pair<const char*, size_t>{"2022-blake3-aes-256-gcm", 32},
                                           std::pair<const char*, size_t>{"2022-blake3-chacha20-poly1305", 32}),
                         [](const auto& info) {
                           std::string n = info.param.first;
                           for (char& ch : n) {
                             if (ch == '-') ch = '_';
                           }
                           return n;
                         });

TEST(Method2022, BadKeysFailConstruction) {
  EXPECT_EQ(CreateMethod("2022-blake3-aes-128-gcm", KeyText(32)).error().Message(), "key size error: need 16 bytes");
  EXPECT_EQ(CreateMethod("2022-blake3-aes-256-gcm", "password").error().Message(), "key size error: need 32 bytes");
}

}  // namespace
}  // namespace core::transport::shadowsocks
