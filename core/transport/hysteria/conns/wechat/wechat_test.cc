#include "core/transport/hysteria/conns/wechat/wechat.h"

#include <gtest/gtest.h>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::transport::hysteria::conns::wechat {
namespace {

const uint8_t kFixedTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

uint32_t BigEndian32(const std::string& b, size_t at) {
  return uint32_t{static_cast<uint8_t>(b[at])} << 24 | uint32_t{static_cast<uint8_t>(b[at + 1])} << 16 |
         uint32_t{static_cast<uint8_t>(b[at + 2])} << 8 | static_cast<uint8_t>(b[at + 3]);
}

TEST(HysteriaWeChat, HeadersCarryConsecutiveSequenceNumbers) {
  asio::io_context io;
  auto script = test::ScriptPacketConn::New(io.get_executor());
  auto conn = NewObfsWeChatUDPConn(script, obfs::NewDummyObfuscator());
  const uint32_t first = conn->NextSequence();
  EXPECT_LT(first, 65536u);
  net::Addr to = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  test::RunOn(io, [&]() -> Task<void> {
    for (std::string p : {"a", "", "xyz"}) {
      IoResult r = co_await conn->WriteTo(std::span(reinterpret_cast<const uint8_t*>(p.data()), p.size()), to);
      EXPECT_FALSE(r.err);
      EXPECT_EQ(r.n, p.size());
    }
  }());
  auto sent = script->Sent();
  ASSERT_EQ(sent.size(), 3u);
  const char* payloads[] = {"a", "", "xyz"};
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    const std::string& b = sent[i].bytes;
    ASSERT_EQ(b.size(), 13 + std::string(payloads[i]).size());
    EXPECT_EQ(static_cast<uint8_t>(b[0]), 0xa1);
    EXPECT_EQ(static_cast<uint8_t>(b[1]), 0x08);
    EXPECT_EQ(BigEndian32(b, 2), first + i);
    EXPECT_EQ(b.substr(6, 7), std::string(reinterpret_cast<const char*>(kFixedTail), 7));
    EXPECT_EQ(b.substr(13), payloads[i]);
    EXPECT_EQ(sent[i].addr, to);
  }
}

TEST(HysteriaWeChat, ShortDatagramsReadAsNothing) {
  asio::io_context io;
  auto script = test::ScriptPacketConn::New(io.get_executor());
  auto x = obfs::NewXPlusObfuscator({'k'});
  net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  std::vector<uint8_t> body(17);
  std::string clear = "q";
  ASSERT_EQ(x->Obfuscate(std::span(reinterpret_cast<const uint8_t*>(clear.data()), 1), body), 17u);
  std::string header(13, '\x55');  // not checked on receipt
  script->Receive(std::string(13, 'h'), from)
      .Receive(header + std::string(16, 's'), from)  // header and bare salt: invalid, skipped
      .Receive(header + std::string(body.begin(), body.end()), from);
  auto conn = NewObfsWeChatUDPConn(script, x);
  test::RunOn(io, [&]() -> Task<void> {
    std::vector<uint8_t> buf(64);
    net::PacketResult r = co_await conn->ReadFrom(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.addr, from);
    r = co_await conn->ReadFrom(buf);
    EXPECT_EQ(r.n, 1u);
    EXPECT_EQ(buf[0], 'q');
    // Through the packet interface the short one is simply no datagram.
    script->Receive(std::string(5, 'h'), from);
    net::WaitReadResult w = co_await conn->WaitReadFrom();
    EXPECT_FALSE(w.buffer);
    EXPECT_FALSE(w.err);
  }());
}

}  // namespace
}  // namespace core::transport::hysteria::conns::wechat
