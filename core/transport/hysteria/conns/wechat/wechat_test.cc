/*
 * Runs the wrapper over a scripted packet connection that records what is sent and plays back what
 * it is given. The tests compare the raw bytes with the expected header layout, then check which
 * received datagrams reach the caller and which vanish. The last one mixes batched and single
 * writes to show that they share one run of numbers, and feeds some of its own output back through
 * a batched read.
 */
#include "core/transport/hysteria/conns/wechat/wechat.h"

#include <gtest/gtest.h>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::transport::hysteria::conns::wechat {
namespace {

const uint8_t kFixedTail[] = {0x00, 0x10, 0x11, 0x18, 0x30, 0x22, 0x30};

// Each char goes through uint8_t first: where char is signed, a byte such as 0x80 would otherwise
// widen to 0xffffff80 and spoil the higher bytes.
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
  // The closure is a temporary that lives until the end of this statement, so its captures are
  // usable only while RunOn is running the task.
  test::RunOn(io, [&]() -> Task<void> {
    // The empty payload in the middle must still produce a datagram of 13 bytes and use up a
    // number, so "xyz" carries first + 2.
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
  // Three datagrams serve two reads: the 13-byte one ends the first read with 0 bytes, the 29-byte
  // one is skipped inside the second, and that same read goes on to return "q".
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
    // The wait ends with neither a buffer nor an error, so callers of this interface must accept
    // that pair as a normal outcome.
    net::WaitReadResult w = co_await conn->WaitReadFrom();
    EXPECT_FALSE(w.buffer);
    EXPECT_FALSE(w.err);
  }());
}

// Batches: each written datagram gets the next sequence number; numbers of
// datagrams the upstream did not take are given again to the next ones, so
// the numbers on the wire stay consecutive. Reads unwrap in place; short
// and invalid datagrams leave their slots empty.
TEST(HysteriaWeChat, BatchesKeepSequenceNumbersConsecutive) {
  asio::io_context io;
  auto x = obfs::NewXPlusObfuscator({'k'});
  auto script = test::ScriptPacketConn::New(io.get_executor());
  script->Batched(2);  // the upstream takes two per call
  auto conn = NewObfsWeChatUDPConn(script, x);
  const uint32_t first = conn->NextSequence();
  net::Addr to = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  const std::string payloads = "aaabbc";
  const uint16_t lens[] = {3, 2, 1};
  net::PacketBatch batch{reinterpret_cast<const uint8_t*>(payloads.data()), lens};
  // Three datagrams are offered and two are taken, so the number prepared for the third, first +
  // 2, is free again.
  EXPECT_EQ(conn->TryWriteBatch(batch, to, false).sent, 2u);
  EXPECT_EQ(conn->NextSequence(), first + 2);
  // The one left over goes on its own, then a batch again.
  test::RunOn(io, [&]() -> Task<void> {
    IoResult r = co_await conn->WriteTo(std::span(reinterpret_cast<const uint8_t*>("c"), 1), to);
    EXPECT_FALSE(r.err);
  }());
  // Only the first length is passed, so "aaa" goes out again, now numbered first + 3.
  EXPECT_EQ(conn->TryWriteBatch(net::PacketBatch{batch.data, std::span(lens).first(1)}, to, false).sent, 1u);
  auto sent = script->Sent();
  ASSERT_EQ(sent.size(), 4u);
  const char* clear[] = {"aaa", "bb", "c", "aaa"};
  for (size_t i = 0; i < sent.size(); i++) {
    SCOPED_TRACE(i);
    const std::string& b = sent[i].bytes;
    // For "aaa" this is 13 + 16 + 3 = 32 bytes.
    ASSERT_EQ(b.size(), 13 + 16 + std::string(clear[i]).size());
    EXPECT_EQ(BigEndian32(b, 2), first + i);
    EXPECT_EQ(b.substr(6, 7), std::string(reinterpret_cast<const char*>(kFixedTail), 7));
    std::vector<uint8_t> back(64);
    size_t n = Unwrap(*x, std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()), back);
    EXPECT_EQ(std::string(back.begin(), back.begin() + static_cast<ptrdiff_t>(n)), clear[i]);
  }

  // Reading back what was sent, plus a short datagram and a bare salt.
  net::Addr from = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:10"));
  // The two unusable datagrams sit between good ones, to show that an emptied slot does not shift
  // or end the rest of the batch.
  script->Receive(sent[0].bytes, from)
      .Receive(std::string(13, 'h'), from)
      .Receive(std::string(13, 'h') + std::string(16, 's'), from)
      .Receive(sent[1].bytes, from);
  std::vector<std::vector<uint8_t>> rooms(4, std::vector<uint8_t>(256));
  net::PacketSlot slots[4];
  for (size_t i = 0; i < 4; i++) slots[i].room = rooms[i];
  ASSERT_EQ(conn->TryReadBatch(slots), 4u);
  EXPECT_EQ(std::string(slots[0].data.begin(), slots[0].data.end()), "aaa");
  // The payload starts 29 bytes into the slot's own room, past the header and the salt, which
  // proves that it was not copied elsewhere.
  EXPECT_EQ(slots[0].data.data(), rooms[0].data() + 13 + 16);
  EXPECT_TRUE(slots[1].data.empty());
  EXPECT_TRUE(slots[2].data.empty());
  EXPECT_EQ(std::string(slots[3].data.begin(), slots[3].data.end()), "bb");
  EXPECT_EQ(slots[3].addr, from);
}

}  // namespace
}  // namespace core::transport::hysteria::conns::wechat
