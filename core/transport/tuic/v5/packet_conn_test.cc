// The association's packet paths against a fault-injecting QUIC connection:
// NATIVE fragmentation, the one re-fragmentation after a size refusal, the
// refusals we make ourselves, the dissociated reply path, the connection-
// error check; the reassembler's table of arrivals; reading whole packets
// back from the association's pipe.
#include "core/transport/tuic/v5/packet_conn.h"

#include <gtest/gtest.h>

#include "core/common/net/pipe.h"
#include "core/common/task_group.h"
#include "core/testing/fake_clock.h"
#include "core/transport/tuic/v5/defragger.h"
#include "core/transport/tuic/v5/fake_connection.h"

namespace core::transport::tuic::v5 {
namespace tuic_v5_packet_conn_test {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Byte i is i * 13 + 1 modulo 256. As 13 is odd the pattern repeats only every 256 bytes, so
// fragments of 1200 bytes joined in the wrong order or with a gap do not compare equal.
Bytes Data(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + 1);
  return b;
}

// Reads one datagram back as a Packet: the head parser reports in used how many bytes it took, and
// the rest is parsed as the body. A body that does not parse fails the test but still returns an
// empty Packet, so the caller's checks go on.
Packet Decode(const Bytes& d) {
  size_t used = 0;
  auto h = ParseCommandHead(d, &used);
  EXPECT_TRUE(h.ok());
  auto p = ParsePacketWithHead(*h, std::span(d).subspan(used));
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Packet{};
}

struct Sent {
  IoResult result;
  std::vector<Bytes> datagrams;
  std::vector<Error> checked;  // what went through the connection-error check
};

// One WriteTo on a packet connection over a fake connection.
Sent WriteOnce(int64_t max_size, std::optional<uint64_t> limit, const Bytes& p, net::Addr to,
               std::function<void(QuicStreamPacketConn::Options&, test::FakeConnection&)> tweak = nullptr) {
  Executor ex = Runtime::Default().Worker(0);
  auto conn = std::make_shared<test::FakeConnection>(ex);
  conn->datagram_limit = limit;
  auto checked = std::make_shared<std::vector<Error>>();
  QuicStreamPacketConn::Options o;
  o.connId = 77;
  o.quicConn = conn;
  o.udpRelayMode = UdpRelayMode::NATIVE;
  o.maxUdpRelayPacketSize = max_size;
  o.deferQuicConnFn = [checked](const Error& e) { checked->push_back(e); };
  // Runs after the defaults and before the options are moved away, so a test can replace any of
  // them or inject errors into the connection.
  if (tweak) tweak(o, *conn);
  auto pc = NewQuicStreamPacketConn(std::move(o));
  Sent out;
  // The lambda captures nothing and takes parameters, because a coroutine copies its parameters
  // into its frame but not its captures. The pointer to p stays valid as BlockOn returns only when
  // the write is done.
  out.result = BlockOn(ex, [](std::shared_ptr<QuicStreamPacketConn> pc, const Bytes* p, net::Addr to) -> Task<IoResult> {
    IoResult r = co_await pc->WriteTo(*p, to);
    co_return r;
  }(pc, &p, to));
  out.datagrams = conn->Sent();
  out.checked = *checked;
  return out;
}

net::Addr V4() { return net::Addr::Udp(*AddrPort::Parse("1.2.3.4:53")); }
net::Addr V6() { return net::Addr::Udp(*AddrPort::Parse("[2001:db8::1]:53")); }

TEST(TuicV5PacketConn, NativeFragmentsAtTheConfiguredSize) {
  Bytes p = Data(3000);
  Sent s = WriteOnce(1200, std::nullopt, p, V4());
  ASSERT_FALSE(s.result.err) << s.result.err.Message();
  // The result counts payload bytes only, without the headers of the three datagrams.
  EXPECT_EQ(s.result.n, 3000u);
  ASSERT_EQ(s.datagrams.size(), 3u);
  Bytes joined;
  const uint16_t sizes[] = {1200, 1200, 600};
  uint16_t pkt_id = Decode(s.datagrams[0]).PKT_ID;
  for (size_t i = 0; i < 3; i++) {
    Packet f = Decode(s.datagrams[i]);
    EXPECT_EQ(f.ASSOC_ID, 77);
    EXPECT_EQ(f.PKT_ID, pkt_id);
    EXPECT_EQ(f.FRAG_TOTAL, 3);
    EXPECT_EQ(f.FRAG_ID, i);
    EXPECT_EQ(f.SIZE, sizes[i]);
    // Only the first fragment names the address; the later ones carry the empty type, which makes
    // their headers shorter.
    EXPECT_EQ(f.ADDR.TYPE, i == 0 ? AtypIPv4 : AtypNone);
    joined.insert(joined.end(), f.DATA.begin(), f.DATA.end());
  }
  EXPECT_EQ(joined, p);
  EXPECT_TRUE(s.checked.empty());
}

// In these cases the retry cuts the data at the limit less 29 bytes, the header size with an IPv6
// address: 1229 gives 1200. The header takes 17 bytes with IPv4 and 11 with no address, so 2000
// bytes to IPv4 become 1200 + 17 = 1217 and 800 + 11 = 811.
TEST(TuicV5PacketConn, SizeRefusalsAreRetriedOnceAtTheReportedLimit) {
  struct Case {
    const char* name;
    int64_t max_size;
    uint64_t limit;
    size_t len;
    net::Addr to;
    bool ok;
    // Sizes of whole datagrams, header included, that the connection accepted; refused ones are
    // not recorded.
    std::vector<size_t> datagram_sizes;
  };
  // With a 20-byte name the header takes 34 bytes, so a first fragment of 1200 makes 1234 and is
  // refused again at 1229. There is no second retry.
  const std::string long_name(20, 'd');
  const Case cases[] = {
      {"IPv6, one datagram refused at 1229: fragments of 1200", 65535, 1229, 2000, V6(), true, {1229, 811}},
      {"IPv4, fragments refused at 1229: again at 1200", 1300, 1229, 2000, V4(), true, {1217, 811}},
      {"fits: sent as it is", 65535, 1229, 1000, V6(), true, {1029}},
      {"a long name still too large after the retry", 65535, 1229, 2000,
       net::Addr::Domain("udp", long_name, 53), false, {}},
      {"a limit not above the overhead leaves no room", 65535, 29, 100, V6(), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sent s = WriteOnce(c.max_size, c.limit, Data(c.len), c.to);
    EXPECT_EQ(!s.result.err, c.ok) << s.result.err.Message();
    std::vector<size_t> sizes;
    for (auto& d : s.datagrams) sizes.push_back(d.size());
    EXPECT_EQ(sizes, c.datagram_sizes);
    if (!c.ok) {
      EXPECT_TRUE(s.result.err.Is(quic::ErrDatagramTooLarge));
      EXPECT_EQ(s.result.n, 0u);
    }
  }
}

TEST(TuicV5PacketConn, PacketsThatCannotBeDescribedAreRefusedUnsent) {
  struct Case {
    const char* name;
    int64_t max_size;
    size_t len;
    std::string text;
  };
  // The last case needs 30000 / 100 = 300 fragments, but FRAG_TOTAL is one byte, so the largest
  // payload at that size is 255 * 100 = 25500, the maximum the error names.
  const Case cases[] = {
      {"over 65535 bytes", 1200, 65536, "message too large (maximum: 65535 bytes)"},
      {"a fragment size below 1", 0, 10, "message too large (maximum: 0 bytes)"},
      {"more than 255 fragments", 100, 30000, "message too large (maximum: 25500 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake has no limit here, so a refusal can only come from the packet connection itself.
    Sent s = WriteOnce(c.max_size, std::nullopt, Data(c.len), V4());
    EXPECT_TRUE(s.result.err.Is(quic::ErrDatagramTooLarge));
    EXPECT_EQ(s.result.err.Message(), c.text);
    EXPECT_TRUE(s.datagrams.empty());
  }
  // 255 fragments of 100 bytes are still fine.
  Sent s = WriteOnce(100, std::nullopt, Data(25500), V4());
  EXPECT_FALSE(s.result.err);
  EXPECT_EQ(s.datagrams.size(), 255u);
}

TEST(TuicV5PacketConn, ErrorsGoThroughTheConnectionCheck) {
  Sent s = WriteOnce(1200, std::nullopt, Data(10), V4(), [](auto&, test::FakeConnection& c) {
    c.datagram_error = quic::ErrIdleTimeout;
  });
  EXPECT_TRUE(s.result.err.Is(quic::ErrIdleTimeout));
  // The error is returned to the caller and also handed to the check function, exactly once.
  ASSERT_EQ(s.checked.size(), 1u);
  EXPECT_TRUE(s.checked[0].Is(quic::ErrIdleTimeout));
}

// The flag is set before the write, as if the Dissociate had come first. The write must fail as
// closed without touching the connection, and a null check function must be accepted.
TEST(TuicV5PacketConn, ARepliesAfterDissociateFailClosed) {
  auto closed = std::make_shared<std::atomic<bool>>(true);
  Sent s = WriteOnce(1200, std::nullopt, Data(10), V4(), [closed](QuicStreamPacketConn::Options& o, auto&) {
    o.writeClosed = closed;
    o.deferQuicConnFn = nullptr;  // the server side has no check
  });
  EXPECT_TRUE(s.result.err.Is(ErrClosed));
  EXPECT_EQ(s.result.err.Message(), "use of closed network connection");
  EXPECT_TRUE(s.datagrams.empty());
}

// --- reassembly ---

Packet Frag(uint16_t pkt_id, uint8_t total, uint8_t id, Bytes data, bool with_addr) {
  // Without an address the packet gets the default one, like the later fragments that a NATIVE
  // write sends.
  Address a = with_addr ? NewAddressAddrPort(*AddrPort::Parse("9.9.9.9:99")) : Address{};
  return NewPacket(1, pkt_id, total, id, static_cast<uint16_t>(data.size()), a, std::move(data));
}

TEST(TuicV5deFragger, ArrivalsInAnyOrder) {
  // This clock is never advanced, so no fragment ages during the test.
  deFragger d(std::make_shared<core::test::FakeClock>());
  // Whole packets pass at once.
  EXPECT_TRUE(d.Feed(Frag(1, 1, 0, {1}, true)));
  // A total of 0 counts as a whole packet, just like 1.
  EXPECT_TRUE(d.Feed(Frag(1, 0, 0, {1}, true)));
  // An id not below the total is dropped.
  EXPECT_FALSE(d.Feed(Frag(2, 2, 2, {1}, false)));
  EXPECT_EQ(d.PartialPackets(), 0u);

  // 2, 0, a repeated 1 (first copy wins), with a restart by another total on the way.
  EXPECT_FALSE(d.Feed(Frag(5, 3, 2, {'c'}, false)));
  EXPECT_FALSE(d.Feed(Frag(5, 3, 0, {'a'}, true)));
  EXPECT_FALSE(d.Feed(Frag(5, 4, 3, {'z'}, false)));  // another total: starts over
  EXPECT_FALSE(d.Feed(Frag(5, 3, 2, {'C'}, false)));  // and starts over again
  EXPECT_FALSE(d.Feed(Frag(5, 3, 0, {'A'}, true)));
  EXPECT_FALSE(d.Feed(Frag(5, 3, 0, {'X'}, true)));  // duplicate: ignored
  auto whole = d.Feed(Frag(5, 3, 1, {'B'}, false));
  ASSERT_TRUE(whole);
  // The capital letters show that both restarts threw away the earlier fragments, and A in place
  // of X that the duplicate changed nothing.
  EXPECT_EQ(whole->DATA, Bytes({'A', 'B', 'C'}));
  EXPECT_EQ(whole->SIZE, 3);
  EXPECT_EQ(whole->FRAG_TOTAL, 1);
  EXPECT_EQ(whole->FRAG_ID, 0);
  EXPECT_EQ(whole->ADDR.String(), "9.9.9.9:99");
  EXPECT_EQ(d.PartialPackets(), 0u);
}

TEST(TuicV5deFragger, ForgetsOldFragmentsAndStaysBounded) {
  auto clock = std::make_shared<core::test::FakeClock>();
  deFragger d(clock);
  EXPECT_FALSE(d.Feed(Frag(1, 2, 0, {'a'}, true)));
  // Exactly 10 seconds is already too old, since the age check includes its bound.
  clock->Advance(10s);
  EXPECT_FALSE(d.Feed(Frag(1, 2, 1, {'b'}, false)));  // the old half is forgotten: nothing completes
  auto whole = d.Feed(Frag(1, 2, 0, {'a'}, true));  // the restarted bag completes
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->DATA, Bytes({'a', 'b'}));

  deFragger bounded(clock);
  for (uint32_t k = 0; k < deFragger::kMaxPartialPackets + 10; k++) {
    // Each key gets its own touch time, so which bag is oldest is never a tie. The 266 steps add
    // up to 266 ms, far below the 10 seconds after which bags are forgotten.
    clock->Advance(1ms);
    EXPECT_FALSE(bounded.Feed(k, Frag(static_cast<uint16_t>(k), 2, 0, {1}, true)));
  }
  // Of the keys 0 to 265, the first ten were evicted and 10 to 265 remain.
  EXPECT_EQ(bounded.PartialPackets(), deFragger::kMaxPartialPackets);
  // The oldest went first: key 0 starts over, the newest still completes.
  EXPECT_FALSE(bounded.Feed(0, Frag(0, 2, 1, {2}, false)));
  // The key passed in decides, here 265; the packet id 1 inside the fragment plays no part.
  EXPECT_TRUE(bounded.Feed(deFragger::kMaxPartialPackets + 9, Frag(1, 2, 1, {2}, false)));

  // Fragments adding up to more than a UDP packet are dropped.
  deFragger big(clock);
  // Two fragments hold 60000 bytes and stay; the third makes 90000, above 65535, so the whole bag
  // goes.
  for (uint8_t i = 0; i < 3; i++) EXPECT_FALSE(big.Feed(Frag(3, 4, i, Bytes(30000, 1), i == 0)));
  EXPECT_EQ(big.PartialPackets(), 0u);
}

// --- reading whole packets from the association's pipe ---

TEST(TuicV5PacketConn, ReadFromReassemblesAndCutsToTheBuffer) {
  Executor ex = Runtime::Default().Worker(0);
  BlockOn(ex, []() -> Task<void> {
    Executor ex = co_await asio::this_coro::executor;
    auto conn = std::make_shared<test::FakeConnection>(ex);
    auto [reader, writer] = net::Pipe(ex);
    QuicStreamPacketConn::Options o;
    o.connId = 3;
    o.quicConn = conn;
    o.inputConn = net::NewBufferedConn(reader);
    auto pc = NewQuicStreamPacketConn(std::move(o));
    TaskGroup tasks;
    // Writing runs as a task of its own so that this coroutine can read the pipe meanwhile.
    tasks.SpawnFn(ex, [writer]() -> Task<void> {
      Bytes d = Data(100);
      // The second fragment, bytes 60 to 99, goes first and has no address, so both the order of
      // the data and the sender must come from the reassembly.
      Packet a = NewPacket(3, 8, 2, 1, 40, Address{}, Bytes(d.begin() + 60, d.end()));
      Packet b = NewPacket(3, 8, 2, 0, 60, NewAddressAddrPort(*AddrPort::Parse("[::1]:5353")),
                           Bytes(d.begin(), d.begin() + 60));
      for (const Packet* p : {&a, &b}) {
        pool::Buffer buf = Encode(*p);
        IoResult w = co_await writer->Write(buf.Bytes());
        EXPECT_FALSE(w.err);
      }
      pool::Buffer last = Encode(NewPacket(3, 9, 1, 0, 5, NewAddressAddrPort(*AddrPort::Parse("1.1.1.1:1")), Data(5)));
      IoResult w = co_await writer->Write(last.Bytes());
      EXPECT_FALSE(w.err);
    });
    uint8_t small[10];
    net::PacketResult r = co_await pc->ReadFrom(small);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.n, 10u);  // the other 90 bytes are lost
    EXPECT_EQ(Bytes(small, small + 10), Bytes(Data(10)));
    EXPECT_EQ(r.addr.String(), "[::1]:5353");
    // Getting packet 9 here shows that the cut-off rest of packet 8 is not handed out by the next
    // read.
    net::WaitReadResult w = co_await pc->WaitReadFrom();
    EXPECT_FALSE(w.err);
    EXPECT_EQ(Bytes(w.Data().begin(), w.Data().end()), Data(5));
    // Both sends must have finished before the close, so that their own checks have run.
    co_await tasks.Join();
    // The close clears the input: later reads fail closed. (The Dissociate it
    // tries to send fails on the fake connection and is the close's result.)
    Error ce = co_await pc->AsyncClose();
    EXPECT_TRUE(ce);
    net::PacketResult after = co_await pc->ReadFrom(small);
    EXPECT_TRUE(after.err.Is(ErrClosed));
    net::Addr somewhere = net::Addr::Udp(*AddrPort::Parse("1.1.1.1:1"));
    // Writing must fail as closed too, not with the fake's own error.
    IoResult wafter = co_await pc->WriteTo(small, somewhere);
    EXPECT_TRUE(wafter.err.Is(ErrClosed));
    (void)writer->Close();
  }());
}

}  // namespace tuic_v5_packet_conn_test
}  // namespace core::transport::tuic::v5
