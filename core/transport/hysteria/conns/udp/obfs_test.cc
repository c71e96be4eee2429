#include "core/transport/hysteria/conns/udp/obfs.h"

#include <gtest/gtest.h>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::transport::hysteria::conns::udp {
namespace {

std::string Obfuscated(const obfs::Obfuscator& o, std::string_view clear) {
  std::vector<uint8_t> out(clear.size() + 16);
  size_t n = o.Obfuscate(std::span(reinterpret_cast<const uint8_t*>(clear.data()), clear.size()), out);
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
}

TEST(HysteriaObfsUDPConn, SkipsInvalidDatagramsAndObfuscatesWrites) {
  asio::io_context io;
  auto key = obfs::NewXPlusObfuscator({'k'});
  auto script = test::ScriptPacketConn::New(io.get_executor());
  net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  script->Receive(std::string(16, 'x'), from)  // salt alone: dropped
      .Receive(Obfuscated(*key, "ping"), from)
      .Receive("", from)                        // an empty read ends nothing either
      .ReadError(ErrDeadlineExceeded);
  auto conn = NewObfsUDPConn(script, key);
  std::vector<net::PacketResult> reads;
  IoResult wrote;
  test::RunOn(io, [&]() -> Task<void> {
    std::vector<uint8_t> buf(100);
    net::PacketResult r = co_await conn->ReadFrom(buf);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)), "ping");
    reads.push_back(std::move(r));
    reads.push_back(co_await conn->ReadFrom(buf));
    reads.push_back(co_await conn->ReadFrom(buf));
    std::string payload = "pong!";
    wrote = co_await conn->WriteTo(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()), from);
  }());
  ASSERT_EQ(reads.size(), 3u);
  EXPECT_EQ(reads[0].n, 4u);
  EXPECT_EQ(reads[0].addr, from);
  EXPECT_EQ(reads[1].n, 0u);  // the empty datagram, passed on
  EXPECT_FALSE(reads[1].err);
  EXPECT_TRUE(reads[2].err.Is(ErrDeadlineExceeded));
  EXPECT_EQ(wrote.n, 5u);  // the caller's length
  auto sent = script->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].bytes.size(), 21u);
  std::vector<uint8_t> back(5);
  ASSERT_EQ(key->Deobfuscate(std::span(reinterpret_cast<const uint8_t*>(sent[0].bytes.data()), 21), back), 5u);
  EXPECT_EQ(std::string(back.begin(), back.end()), "pong!");
}

}  // namespace
}  // namespace core::transport::hysteria::conns::udp
