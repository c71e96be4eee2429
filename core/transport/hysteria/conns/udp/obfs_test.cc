#include "core/transport/hysteria/conns/udp/obfs.h"

#include <gtest/gtest.h>

#include <set>

#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"

namespace core::transport::hysteria::conns::udp {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Obfuscated(const obfs::Obfuscator& o, std::string_view clear) {
  std::vector<uint8_t> out(clear.size() + 16);
  size_t n = o.Obfuscate(std::span(reinterpret_cast<const uint8_t*>(clear.data()), clear.size()), out);
  return std::string(out.begin(), out.begin() + static_cast<ptrdiff_t>(n));
}

IoResult BlockOnWrite(asio::io_context& io, const net::PacketConnPtr& conn, std::string payload, const net::Addr& to) {
  IoResult out;
  test::RunOn(io, [&]() -> Task<void> { out = co_await conn->WriteTo(Bytes(payload), to); }());
  return out;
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

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// Payloads laid back to back, as a batch carries them.
struct TestBatch {
  explicit TestBatch(std::vector<std::string> payloads) {
    for (const std::string& p : payloads) {
      bytes += p;
      lens.push_back(static_cast<uint16_t>(p.size()));
    }
  }
  net::PacketBatch View() const { return {reinterpret_cast<const uint8_t*>(bytes.data()), lens}; }
  std::string bytes;
  std::vector<uint16_t> lens;
};

// A batched read de-obfuscates each datagram where it lies; one that fails
// de-obfuscation leaves its slot empty without ending the batch, and a
// batch stops at what is queued.
TEST(HysteriaObfsUDPConn, BatchedReadDeobfuscatesInPlace) {
  asio::io_context io;
  auto key = obfs::NewXPlusObfuscator({'k', 'e', 'y'});
  auto script = test::ScriptPacketConn::New(io.get_executor());
  script->Batched(64);
  net::Addr a = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  net::Addr b = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:10"));
  const std::string long_one(1400, 'L');
  script->Receive(Obfuscated(*key, "first"), a)
      .Receive(std::string(16, 'x'), a)  // salt alone: invalid
      .Receive(Obfuscated(*key, long_one), b)
      .Receive(Obfuscated(*key, "x"), b);
  auto conn = NewObfsUDPConn(script, key);
  EXPECT_TRUE(conn->SupportsBatch());
  std::vector<std::vector<uint8_t>> rooms(8, std::vector<uint8_t>(2048));
  net::PacketSlot slots[8];
  for (size_t i = 0; i < 8; i++) slots[i].room = rooms[i];
  ASSERT_EQ(conn->TryReadBatch(slots), 4u);  // a partial batch: four queued, eight slots
  EXPECT_EQ(Text(slots[0].data), "first");
  EXPECT_EQ(slots[0].addr, a);
  EXPECT_TRUE(slots[1].data.empty());
  EXPECT_EQ(Text(slots[2].data), long_one);
  EXPECT_EQ(slots[2].addr, b);
  EXPECT_EQ(Text(slots[3].data), "x");
  for (size_t i : {0, 2, 3}) {
    // In place: the clear bytes follow the salt in the slot's own room.
    EXPECT_EQ(slots[i].data.data(), rooms[i].data() + 16) << i;
  }
  EXPECT_EQ(conn->TryReadBatch(slots), 0u);  // nothing more queued

  // Over an upstream without batched reads nothing is read in batches.
  auto plain = test::ScriptPacketConn::New(io.get_executor());
  plain->Receive(Obfuscated(*key, "first"), a);
  auto over_plain = NewObfsUDPConn(plain, key);
  EXPECT_FALSE(over_plain->SupportsBatch());
  EXPECT_EQ(over_plain->TryReadBatch(slots), 0u);
}

// A batched write obfuscates every datagram (fresh salt each) into the
// upstream's batch and reports how many went; those the upstream did not
// take (a full socket, a write error mid-batch) are the caller's to send
// again by WriteTo, which reports the error. Offload and its refusal pass
// through unchanged.
TEST(HysteriaObfsUDPConn, BatchedWriteObfuscatesWhatTheUpstreamTakes) {
  auto key = obfs::NewXPlusObfuscator({'k'});
  net::Addr to = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:9"));
  const TestBatch batch({std::string(1200, 'a'), std::string(1200, 'b'), "", std::string(700, 'c')});
  struct Case {
    const char* name;
    size_t room;         // datagrams the upstream takes per call
    size_t fail_after;   // its writes fail after this many (0: never)
    bool refuse_offload;
    size_t want_sent;
  };
  const Case cases[] = {
      {"whole batch", 64, 0, false, 4},
      {"upstream full after two", 2, 0, false, 2},
      {"write error after three", 64, 3, false, 3},
      {"offload refused", 64, 0, true, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    auto script = test::ScriptPacketConn::New(io.get_executor());
    script->Batched(tc.room);
    if (tc.fail_after) script->FailWritesAfter(tc.fail_after, ErrClosed);
    if (tc.refuse_offload) script->RefuseOffloadOnce();
    auto conn = NewObfsUDPConn(script, key);
    net::BatchWriteResult r = conn->TryWriteBatch(batch.View(), to, true);
    EXPECT_EQ(r.sent, tc.want_sent);
    EXPECT_EQ(r.offload_refused, tc.refuse_offload);
    EXPECT_EQ(script->BatchWriteCalls(), std::vector<bool>{true});
    auto sent = script->Sent();
    ASSERT_EQ(sent.size(), tc.want_sent);
    size_t off = 0;
    std::set<std::string> salts;
    for (size_t i = 0; i < sent.size(); i++) {
      std::string clear = batch.bytes.substr(off, batch.lens[i]);
      off += batch.lens[i];
      ASSERT_EQ(sent[i].bytes.size(), clear.size() + 16) << i;
      std::vector<uint8_t> back(clear.size() + 1);
      size_t n = key->Deobfuscate(Bytes(sent[i].bytes), back);
      back.resize(n);
      EXPECT_EQ(Text(back), clear) << i;
      EXPECT_EQ(sent[i].addr, to);
      salts.insert(sent[i].bytes.substr(0, 16));
    }
    EXPECT_EQ(salts.size(), sent.size());  // fresh salt for every datagram
    if (tc.fail_after) {
      // The next datagram, sent on its own, gets the upstream's error.
      IoResult w = BlockOnWrite(io, conn, batch.bytes.substr(off, batch.lens[sent.size()]), to);
      EXPECT_TRUE(w.err.Is(ErrClosed));
    }
  }

  // An upstream without batched writes is not asked, and nothing is
  // obfuscated for it.
  asio::io_context io;
  auto plain = test::ScriptPacketConn::New(io.get_executor());
  auto conn = NewObfsUDPConn(plain, key);
  EXPECT_EQ(conn->TryWriteBatch(batch.View(), to, true).sent, 0u);
  EXPECT_TRUE(plain->Sent().empty());
}

}  // namespace
}  // namespace core::transport::hysteria::conns::udp
