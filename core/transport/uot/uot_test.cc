/*
 * Checks the UDP-over-TCP codec and connection against hand-written wire bytes. Encoders are
 * compared byte for byte, the Decoder is fed whole and cut inputs through FeedAll, and Conn is run
 * as a client and server pair over an in-memory stream or alone against a scripted one. Coroutines
 * are driven to completion with BlockOn, so each test body reads as plain sequential code.
 */
#include "core/transport/uot/uot.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/testing/memory_conn.h"
#include "core/testing/script_conn.h"

namespace core::transport::uot {
namespace {

// Appends value by value so that zero bytes are kept; a string built from a C literal would stop
// at the first one.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s.push_back(static_cast<char>(v));
  return s;
}

// The parse result is dereferenced unchecked, so text must be a valid address with a port.
net::Addr Udp(const char* text) { return net::Addr::Udp(*AddrPort::Parse(text)); }

TEST(Uot, MagicNames) {
  EXPECT_EQ(MagicAddressFor(0), "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(MagicAddressFor(2), "sp.v2.udp-over-tcp.arpa");
  EXPECT_EQ(MagicAddressFor(1), "sp.udp-over-tcp.arpa");
  EXPECT_EQ(VersionOfMagicAddress("sp.v2.udp-over-tcp.arpa"), 2);
  EXPECT_EQ(VersionOfMagicAddress("sp.udp-over-tcp.arpa"), 1);
  EXPECT_EQ(VersionOfMagicAddress("example.com"), 0);
}

TEST(Uot, EncodingTable) {
  struct Case {
    const char* name;
    net::Addr addr;
    std::string payload;
    bool with_addr;
    std::string want;
  };
  // Ports and lengths are big-endian: 443 appears as 1, 0xbb. The mapped case expects the 4-byte
  // IPv4 form, and the connected case has an address that must not show up in the output.
  const Case cases[] = {
      {"ipv4", Udp("1.2.3.4:53"), "hi", true, Bytes({0, 1, 2, 3, 4, 0, 53, 0, 2, 'h', 'i'})},
      {"ipv4-mapped", Udp("[::ffff:1.2.3.4]:53"), "", true, Bytes({0, 1, 2, 3, 4, 0, 53, 0, 0})},
      {"ipv6", Udp("[2001:db8::1]:443"), "x", true,
       Bytes({1, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0xbb, 0, 1, 'x'})},
      {"name", net::Addr::Domain("udp", "ab.c", 80), "z", true, Bytes({2, 4, 'a', 'b', '.', 'c', 0, 80, 0, 1, 'z'})},
      {"connected", Udp("1.2.3.4:53"), "hi", false, Bytes({0, 2, 'h', 'i'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    ASSERT_FALSE(AppendPacket(out, c.addr, std::span(reinterpret_cast<const uint8_t*>(c.payload.data()), c.payload.size()),
                              c.with_addr));
    EXPECT_EQ(std::string(out.begin(), out.end()), c.want);
  }
  std::vector<uint8_t> out;
  // One byte over what the 16-bit length can express. The two checks after it cover an address
  // that holds nothing and a name one byte longer than its length byte allows.
  std::vector<uint8_t> big(kMaxPayload + 1);
  EXPECT_TRUE(AppendPacket(out, Udp("1.2.3.4:53"), big, true).Is(ErrNotEncodable));
  EXPECT_TRUE(AppendPacket(out, net::Addr(), {}, true).Is(ErrNotEncodable));
  EXPECT_TRUE(AppendPacket(out, net::Addr::Domain("udp", std::string(256, 'a'), 1), {}, true).Is(ErrNotEncodable));

  // Flag, then address: the first 0 is "not connected" and the second is the IPv4 type.
  Result<std::vector<uint8_t>> req = EncodeRequest(Request{false, Udp("9.9.9.9:53")});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(std::string(req->begin(), req->end()), Bytes({0, 0, 9, 9, 9, 9, 0, 53}));
  req = EncodeRequest(Request{true, net::Addr::Domain("udp", "a", 1)});
  ASSERT_TRUE(req.ok());
  EXPECT_EQ(std::string(req->begin(), req->end()), Bytes({1, 2, 1, 'a', 0, 1}));
}

// Everything a decoder gives for an input fed in the given pieces.
struct Decoded {
  // Kept as text because a packet's payload points into the decoder and is overwritten by later
  // frames.
  std::vector<std::string> items;  // "req c=<0|1> <addr>" or "<addr>|<payload>"
  Error err;
};

Decoded FeedAll(Decoder::Framing framing, const std::vector<std::string>& chunks) {
  Decoder dec(framing);
  Decoded out;
  for (const std::string& chunk : chunks) {
    std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    // Feed stops at the end of each piece, so one chunk may need many calls. The loop advances
    // because a decoder that has not failed needs at least one byte.
    while (!in.empty()) {
      Decoder::Out o = dec.Feed(in);
      in = in.subspan(o.used);
      if (o.err) {
        out.err = o.err;
        // Returns before EndOfStream, which would answer ErrUnexpectedEOF for a failed decoder and
        // hide the real error.
        return out;
      }
      if (o.request) {
        out.items.push_back("req c=" + std::to_string(o.request->IsConnect) + " " +
                            o.request->Destination.String());
      }
      if (o.packet) {
        out.items.push_back((o.packet->addr ? o.packet->addr->String() : "-") + "|" +
                            std::string(o.packet->payload.begin(), o.packet->payload.end()));
      }
    }
  }
  out.err = dec.EndOfStream();
  return out;
}

TEST(Uot, DecoderAnyCut) {
  // The three frames take 8, 12 and 21 bytes, 41 in all, which gives the boundaries 8, 20 and 41
  // below. The last has an empty payload and must still come out as a datagram.
  const std::string input = Bytes({0, 2, 3, 'a', '.', 'b', 0, 53}) +           // request: not connected, a.b:53
                            Bytes({0, 1, 2, 3, 4, 0, 53, 0, 3, 'o', 'n', 'e'}) +  // from 1.2.3.4:53
                            Bytes({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 7, 0, 0});  // [::1]:7, empty
  const std::vector<std::string> want = {"req c=0 a.b:53", "1.2.3.4:53|one", "[::1]:7|"};
  // The offsets at which a frame ends: a stream cut there ends cleanly.
  const std::set<size_t> boundaries = {0, 8, 20, input.size()};
  test::ForEachDelivery(input, [&](const test::Delivery& d) {
    Decoded got = FeedAll(Decoder::Framing::kRequest, d.chunks);
    // Bytes delivered in total; for a cut input this is the offset of the cut, which decides
    // between a clean and an unexpected end.
    size_t fed = 0;
    for (const std::string& c : d.chunks) fed += c.size();
    if (d.complete) {
      EXPECT_EQ(got.items, want);
      EXPECT_TRUE(got.err.Is(ErrEOF));
    } else {
      // Offset 0 counts as clean even though the request has not arrived: nothing of a frame was
      // held.
      EXPECT_TRUE(got.err.Is(boundaries.count(fed) ? ErrEOF : ErrUnexpectedEOF)) << fed;
    }
  });
}

// After a request with flag 1 the frames are just length and payload, so the items show "-" for
// the address. The final two zero bytes are a whole, empty datagram.
TEST(Uot, DecoderConnectedAfterRequest) {
  const std::string input = Bytes({1, 0, 8, 8, 8, 8, 0, 53}) + Bytes({0, 2, 'h', 'i'}) + Bytes({0, 0});
  Decoded got = FeedAll(Decoder::Framing::kRequest, {input});
  EXPECT_EQ(got.items, (std::vector<std::string>{"req c=1 8.8.8.8:53", "-|hi", "-|"}));
  EXPECT_TRUE(got.err.Is(ErrEOF));
}

// Each input fails at a different state: the type byte, the name's length, the connect flag before
// its address is looked at, and the type byte inside a request, at offset 1.
TEST(Uot, DecoderRejects) {
  struct Case {
    const char* name;
    Decoder::Framing framing;
    std::string input;
  };
  const Case cases[] = {
      {"unknown address type", Decoder::Framing::kAddressed, Bytes({3, 0, 0})},
      {"empty name", Decoder::Framing::kAddressed, Bytes({2, 0, 0, 1})},
      {"connect flag 2", Decoder::Framing::kRequest, Bytes({2, 0, 1, 2, 3, 4, 0, 1})},
      {"request address type", Decoder::Framing::kRequest, Bytes({0, 9})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded got = FeedAll(c.framing, {c.input});
    EXPECT_TRUE(got.err.Is(ErrBadFrame)) << got.err.Message();
  }
}

struct Pair {
  std::shared_ptr<Conn> client, server;
};

// Parameters are taken by value so that they live in the coroutine's frame across its suspensions.
// A failure comes back as text naming the step, so the caller's comparison prints it.
Task<std::string> RoundTrip(Pair p, net::Addr dest, std::string payload) {
  IoResult w = co_await p.client->WriteTo(std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()),
                                          dest);
  if (w.err) co_return "write: " + w.err.Message();
  std::vector<uint8_t> buf(100);
  net::PacketResult r = co_await p.server->ReadFrom(buf);
  if (r.err) co_return "server read: " + r.err.Message();
  // Copied out now, since the client's read below reuses buf.
  std::string seen = r.addr.String() + "|" + std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
  const std::string reply = "re:" + payload;
  // Replies to the address the datagram was read with; in connect mode that is the request's
  // destination and is not written to the stream.
  w = co_await p.server->WriteTo(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()), r.addr);
  if (w.err) co_return "server write: " + w.err.Message();
  r = co_await p.client->ReadFrom(buf);
  if (r.err) co_return "client read: " + r.err.Message();
  co_return seen + " / " + r.addr.String() + "|" + std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
}

// The same result is wanted for each version and mode, since callers should not see which framing
// is in use.
TEST(Uot, ClientAndServerEachVersion) {
  struct Case {
    const char* name;
    int version;
    Request request;
    std::string want;
  };
  const net::Addr dns = Udp("10.0.0.1:53");
  const Case cases[] = {
      {"version 1", 1, Request{false, dns}, "10.0.0.1:53|q / 10.0.0.1:53|re:q"},
      {"version 2", 2, Request{false, dns}, "10.0.0.1:53|q / 10.0.0.1:53|re:q"},
      {"version 2 connected", 2, Request{true, dns}, "10.0.0.1:53|q / 10.0.0.1:53|re:q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Executor ex = Runtime::Default().NextExecutor();
    // Short reads split the frames: the first version 2 write is 18 bytes (8 for the request, 10
    // for the datagram), so the decoder has to resume in the middle of pieces.
    auto [a, b] = test::MemoryConnPair(ex, {.max_read = 3});
    Pair p{Conn::NewClient(a, c.version, c.request), Conn::NewServer(b, c.version)};
    std::string got = BlockOn(ex, RoundTrip(p, dns, "q"));
    EXPECT_EQ(got, c.want);
    // ReadFrom has already taken the request in, so this must answer from the stored copy rather
    // than wait for more bytes. Version 1 has no request to compare.
    if (c.version == 2) {
      Result<Request> req = BlockOn(ex, p.server->ReadRequest());
      ASSERT_TRUE(req.ok());
      EXPECT_EQ(req->IsConnect, c.request.IsConnect);
      EXPECT_EQ(req->Destination, dns);
    }
    (void)p.client->Close();  // teardown
    (void)p.server->Close();  // teardown
  }
}

// The request must appear once, ahead of the first datagram. The second write goes to another
// address, which shows that without connect mode each frame carries its own destination.
TEST(Uot, ClientFirstWriteCarriesRequest) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto script = std::make_shared<test::ScriptConn>(ex);
  auto c = Conn::NewClient(script, 2, Request{false, Udp("1.1.1.1:53")});
  const std::string q = "q";
  std::span<const uint8_t> qs(reinterpret_cast<const uint8_t*>(q.data()), 1);
  ASSERT_FALSE(BlockOn(ex, c->WriteTo(qs, Udp("1.1.1.1:53"))).err);
  ASSERT_FALSE(BlockOn(ex, c->WriteTo(qs, Udp("2.2.2.2:53"))).err);
  EXPECT_EQ(script->Written(), Bytes({0, 0, 1, 1, 1, 1, 0, 53}) + Bytes({0, 1, 1, 1, 1, 0, 53, 0, 1, 'q'}) +
                                   Bytes({0, 2, 2, 2, 2, 0, 53, 0, 1, 'q'}));
}

TEST(Uot, ServerBadRequestNamesIt) {
  const Executor ex = Runtime::Default().NextExecutor();
  auto [a, b] = test::MemoryConnPair(ex);
  auto server = Conn::NewServer(b, 2);
  // One byte is enough: the decoder asks for the connect flag alone first, and 7 is neither 0 nor
  // 1.
  const std::string bad = Bytes({7});
  ASSERT_FALSE(BlockOn(ex, a->Write(std::span(reinterpret_cast<const uint8_t*>(bad.data()), 1))).err);
  std::vector<uint8_t> buf(10);
  net::PacketResult r = BlockOn(ex, server->ReadFrom(buf));
  EXPECT_EQ(r.err.Message(), "read UoT request: uot: bad frame");
  // The wrapped error must still match its cause, so callers can test for a bad frame without
  // parsing the message.
  EXPECT_TRUE(r.err.Is(ErrBadFrame));
  (void)a->Close();       // teardown
  (void)server->Close();  // teardown
}

}  // namespace
}  // namespace core::transport::uot
