#include "core/common/net/wrapper.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

#include "core/common/net/bind_packet_conn.h"
#include "core/common/net/buffered_conn.h"
#include "core/common/net/deadline_conn.h"
#include "core/common/net/ref_conn.h"
#include "core/testing/loopback.h"
#include "core/common/net/udp_conn.h"

namespace core::net {
namespace {

using ::core::test::RunOn;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A layer that changes the bytes both ways and overrides nothing else but
// Close (to count it).
class XorConn final : public WrapperConn {
 public:
  XorConn(ConnPtr up, uint8_t key) : WrapperConn(std::move(up)), key_(key) {}

  Task<IoResult> Read(std::span<uint8_t> p) override {
    IoResult r = co_await up_->Read(p);
    for (size_t i = 0; i < r.n; i++) p[i] ^= key_;
    co_return r;
  }
  Task<IoResult> Write(std::span<const uint8_t> p) override {
    std::vector<uint8_t> x(p.begin(), p.end());
    for (uint8_t& c : x) c ^= key_;
    co_return co_await up_->Write(x);
  }
  Error Close() override {
    ++closes;
    return WrapperConn::Close();
  }

  int closes = 0;

 private:
  uint8_t key_;
};

// A transparent layer that asks writers for header room.
class HeadroomConn final : public WrapperConn {
 public:
  using WrapperConn::WrapperConn;
  size_t FrontHeadroom() const override { return 16; }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

std::string Xor(std::string s, uint8_t key) {
  for (char& c : s) c = static_cast<char>(c ^ key);
  return s;
}

// What a layer forwards follows what it declares about its two directions.
TEST(WrapperConn, ForwardsByDeclaredTransparency) {
  struct Case {
    const char* name;
    ConnPtr (*wrap)(ConnPtr up);
    bool read_transparent, write_transparent;
    uint8_t key;  // what the layer XORs the bytes with
  } cases[] = {
      {"ref", [](ConnPtr up) -> ConnPtr { return NewRefConn(up, nullptr); }, true, true, 0},
      {"buffered", [](ConnPtr up) -> ConnPtr { return NewBufferedConn(up); }, true, true, 0},
      {"deadline", [](ConnPtr up) -> ConnPtr { return NewDeadlineConn(up); }, false, true, 0},
      {"transforming", [](ConnPtr up) -> ConnPtr { return std::make_shared<XorConn>(up, 0x5a); }, false, false, 0x5a},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [tcp, peer] = core::test::TcpPair(ctx);
    auto mid = std::make_shared<HeadroomConn>(tcp);
    ConnPtr layer = c.wrap(mid);
    EXPECT_EQ(layer->Upstream(), mid);
    EXPECT_EQ(layer->LocalAddr(), tcp->LocalAddr());
    EXPECT_EQ(layer->RemoteAddr(), tcp->RemoteAddr());
    EXPECT_TRUE(layer->GetExecutor() == tcp->GetExecutor());
    EXPECT_TRUE(layer->SupportsCloseWrite());
    EXPECT_EQ(layer->FrontHeadroom(), c.write_transparent ? 16u : 0u);
    const bool both = c.read_transparent && c.write_transparent;
    EXPECT_EQ(layer->NativeHandle(), both ? tcp->NativeHandle() : -1);
    RunOn(ctx, [](const Case* c, ConnPtr layer, ConnPtr peer) -> Task<void> {
      uint8_t buf[64];
      const std::vector<uint8_t> one = {'x'};
      // Deadlines reach the socket (or the layer's own reader) per direction.
      EXPECT_TRUE(layer->SetReadDeadline(Clock::now() - 1s).IsNil());
      IoResult r = co_await layer->Read(buf);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      EXPECT_TRUE(layer->SetReadDeadline({}).IsNil());
      EXPECT_TRUE(layer->SetWriteDeadline(Clock::now() - 1s).IsNil());
      r = co_await layer->Write(one);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      EXPECT_TRUE(layer->SetDeadline(Clock::now() - 1s).IsNil());
      r = co_await layer->Read(buf);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      r = co_await layer->Write(one);
      EXPECT_TRUE(r.err.Is(ErrDeadlineExceeded)) << r.err.Message();
      EXPECT_TRUE(layer->SetDeadline({}).IsNil());

      // Buffer operations see the layer's bytes, not the wire's.
      pool::Buffer out = pool::Buffer::New(64, layer->FrontHeadroom());
      out.Write(std::span(reinterpret_cast<const uint8_t*>("hello"), 5));
      Error e = co_await layer->WriteBuffer(std::move(out));
      EXPECT_FALSE(e) << e.Message();
      r = co_await peer->Read(buf);
      EXPECT_EQ(Text(std::span(buf).first(r.n)), Xor("hello", c->key));
      const std::string wire = Xor("world", c->key);
      co_await peer->Write(std::span(reinterpret_cast<const uint8_t*>(wire.data()), wire.size()));
      pool::Buffer in = pool::Buffer::New(64);
      e = co_await layer->ReadBuffer(in);
      EXPECT_FALSE(e) << e.Message();
      EXPECT_EQ(Text(in.Bytes()), "world");
      (void)layer->Close();  // teardown: the test is over
      (void)peer->Close();  // teardown: the test is over
    }(&c, layer, peer));
  }
}

// CloseWrite half-closes when the upstream can, and closes the layer (through
// its own Close) when it cannot.
TEST(WrapperConn, HalfClosesOnlyWhenTheUpstreamCan) {
  for (bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "tcp upstream" : "datagram upstream");
    asio::io_context ctx;
    ConnPtr up, peer;
    if (stream) {
      std::tie(up, peer) = core::test::TcpPair(ctx);
    } else {
      asio::ip::udp::socket s1(ctx, {asio::ip::make_address("127.0.0.1"), 0});
      asio::ip::udp::socket s2(ctx, {asio::ip::make_address("127.0.0.1"), 0});
      auto a = UdpConn::New(std::move(s1));
      auto b = UdpConn::New(std::move(s2));
      up = NewBindPacketConn(a, b->LocalAddr());
      peer = NewBindPacketConn(b, a->LocalAddr());
    }
    auto layer = std::make_shared<XorConn>(up, 0);
    EXPECT_EQ(layer->SupportsCloseWrite(), stream);
    RunOn(ctx, [](std::shared_ptr<XorConn> layer, ConnPtr peer, bool stream) -> Task<void> {
      uint8_t buf[8];
      EXPECT_FALSE(layer->CloseWrite());
      if (stream) {
        IoResult r = co_await peer->Read(buf);
        EXPECT_TRUE(r.err.Is(ErrEOF)) << r.err.Message();
        const uint8_t back[] = {'b'};
        co_await peer->Write(back);
        r = co_await layer->Read(buf);  // the other direction goes on
        EXPECT_EQ(r.n, 1u);
        EXPECT_EQ(layer->closes, 0);
      } else {
        EXPECT_EQ(layer->closes, 1);
        IoResult r = co_await layer->Read(buf);
        EXPECT_TRUE(r.err.Is(ErrClosed)) << r.err.Message();
      }
      (void)layer->Close();  // teardown: the test is over
      (void)peer->Close();  // teardown: the test is over
    }(layer, peer, stream));
  }
}

// A packet layer that passes datagrams unchanged in the directions it says.
class PassPacketConn final : public WrapperPacketConn {
 public:
  PassPacketConn(PacketConnPtr up, bool reads, bool writes)
      : WrapperPacketConn(std::move(up)), reads_(reads), writes_(writes) {}
  bool ReaderReplaceable() const override { return reads_; }
  bool WriterReplaceable() const override { return writes_; }

 private:
  bool reads_, writes_;
};

// Collects batched reads until `want` slots are filled, waiting for the
// socket between calls (bounded).
size_t ReadBatches(PacketConn& c, std::span<PacketSlot> slots, size_t want) {
  size_t got = 0;
  for (int tries = 0; got < want && tries < 50; tries++) {
    pollfd p{c.NativeHandle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    got += c.TryReadBatch(slots.subspan(got));
  }
  return got;
}

// Batched reads and writes on a UDP socket: a batch reads what is queued
// (a datagram longer than its slot leaves the slot empty, the others are
// intact, with their sources); a written batch arrives datagram by
// datagram, runs sent with offload or not; layers pass batches only in the
// directions they leave unchanged; a closed socket moves nothing.
TEST(UdpConnBatch, MovesDatagramsInBatches) {
  asio::io_context ctx;
  auto a = UdpConn::New(asio::ip::udp::socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}));
  auto b = UdpConn::New(asio::ip::udp::socket(ctx, {asio::ip::make_address("127.0.0.1"), 0}));
  EXPECT_TRUE(a->SupportsBatch());
  const std::string big(3000, 'B');
  const std::string payloads = "one" + big + "three" + "four4" + "x";
  const uint16_t lens[] = {3, 3000, 5, 5, 1};
  for (bool offload : {true, false}) {
    SCOPED_TRACE(offload ? "offload" : "no offload");
    BatchWriteResult w = b->TryWriteBatch(PacketBatch{reinterpret_cast<const uint8_t*>(payloads.data()), lens},
                                          a->LocalAddr(), offload);
    EXPECT_EQ(w.sent, 5u);
    EXPECT_FALSE(w.offload_refused);
    EXPECT_EQ(w.segmented > 0, offload);  // "three" and "four4" form a run
    std::vector<std::vector<uint8_t>> rooms(8, std::vector<uint8_t>(2048));
    PacketSlot slots[8];
    for (size_t i = 0; i < 8; i++) slots[i].room = rooms[i];
    ASSERT_EQ(ReadBatches(*a, slots, 5), 5u);
    const char* want[] = {"one", "", "three", "four4", "x"};
    for (size_t i = 0; i < 5; i++) {
      EXPECT_EQ(Text(slots[i].data), want[i]) << i;
      EXPECT_EQ(slots[i].addr, b->LocalAddr()) << i;
    }
    EXPECT_EQ(a->TryReadBatch(slots), 0u);  // nothing more queued
  }

  // Only through layers that leave that direction unchanged.
  const uint16_t one[] = {3};
  PacketBatch batch{reinterpret_cast<const uint8_t*>(payloads.data()), one};
  PassPacketConn opaque(b, false, false), reads_only(b, true, false), writes_only(b, false, true);
  EXPECT_FALSE(opaque.SupportsBatch());
  EXPECT_EQ(opaque.TryWriteBatch(batch, a->LocalAddr(), false).sent, 0u);
  EXPECT_EQ(reads_only.TryWriteBatch(batch, a->LocalAddr(), false).sent, 0u);
  EXPECT_EQ(writes_only.TryWriteBatch(batch, a->LocalAddr(), false).sent, 1u);
  PassPacketConn a_reads(a, true, false), a_opaque(a, false, false);
  PacketSlot slot[1];
  std::vector<uint8_t> room(64);
  slot[0].room = room;
  {
    pollfd p{a->NativeHandle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 3000), 1);
  }
  EXPECT_EQ(a_opaque.TryReadBatch(slot), 0u);
  ASSERT_EQ(a_reads.TryReadBatch(slot), 1u);
  EXPECT_EQ(Text(slot[0].data), "one");

  // A destination that is no IP address is left to WriteTo (which refuses it).
  EXPECT_EQ(b->TryWriteBatch(batch, Addr::Domain("udp", "example.com", 53), false).sent, 0u);
  (void)b->Close();  // the end of this check
  RunOn(ctx, []() -> Task<void> { co_return; }());  // let the close run
  EXPECT_FALSE(b->TryWriteBatch(batch, a->LocalAddr(), false).sent);
  EXPECT_EQ(b->TryReadBatch(slot), 0u);
  (void)a->Close();  // teardown
}

}  // namespace
}  // namespace core::net
