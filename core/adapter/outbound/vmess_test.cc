/*
 * Checks the VMess adapter from its options down to the bytes it sends. The table tests vary one
 * baseline option set and read back what NewVmess made of it. The wire tests stand a loopback
 * server in for the proxy: its coroutine appends what it reads to a shared Capture under a mutex
 * and sets done last, while the test body dials, polls done for up to five seconds and then
 * inspects a copy of the bytes. The UDP test has a working server half instead, which relays
 * datagrams to an echo socket, so replies and their source addresses make the full round trip.
 */
#include "core/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mutex>

#include "core/common/utils/base64.h"
#include "core/common/utils/uuid.h"
#include "core/common/net/udp_conn.h"
#include "core/common/utils/hash.h"
#include "core/component/dialer/dialer.h"
#include "core/testing/loopback.h"
#include "tests/reality_server/server.h"
#include "core/transport/vmess/test_server.h"
#include "core/transport/vmess/xudp.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace vm = transport::vmess;

// The client options and the server-side key derivations both start from this ID; an auth ID opens
// in these tests because the two agree.
constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

// Baseline for the tests. It sets no Network, so unchanged it gives plain TCP, and the preset http
// path "/" is what the disguise case below expects. Tests that dial must replace the port with
// that of their own server.
VmessOption Basic() {
  VmessOption o = VmessOption::WithPresets();
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = std::string(kUser);
  o.Cipher = "auto";
  return o;
}

// Names must match whatever their letter case, as "AES-128-GCM" and "ZERO" show, and a refused
// name must give the library's own error value, not just some failure.
TEST(Vmess, CipherNames) {
  struct Case {
    std::string cipher;
    bool ok;
  } cases[] = {{"AES-128-GCM", true}, {"Chacha20-Poly1305", true}, {"none", true}, {"ZERO", true},
               {"auto", true},        {"aes-128-cfb", true},       {"rc4", false}, {"", false}};
  for (const Case& c : cases) {
    VmessOption o = Basic();
    o.Cipher = c.cipher;
    Result<std::shared_ptr<Vmess>> v = NewVmess(o);
    EXPECT_EQ(v.ok(), c.ok) << c.cipher;
    if (!c.ok) {
      EXPECT_TRUE(v.error().Is(vm::ErrUnknownSecurity)) << v.error().Message();
    }
  }
}

// The expected columns fix the precedence. XUDP wins whenever it is asked for together with
// packet-addr: "packet" with xudp set ends as XUDP with PacketAddr cleared. An unknown encoding
// name turns nothing on.
TEST(Vmess, UdpModes) {
  struct Case {
    std::string encoding;
    bool packet_addr, xudp;
    bool want_xudp, want_packet_addr;
  } cases[] = {
      {"xudp", false, false, true, false},       {"packet", false, false, false, true},
      {"packetaddr", false, false, false, true}, {"packet", false, true, true, false},
      {"", false, false, false, false},          {"", true, false, false, true},
      {"", true, true, true, false},             {"other", false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + (c.packet_addr ? " packet-addr" : "") + (c.xudp ? " xudp" : ""));
    VmessOption o = Basic();
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packet_addr;
    o.XUDP = c.xudp;
    std::shared_ptr<Vmess> v = *NewVmess(o);
    EXPECT_EQ(v->SupportXUDP(), c.want_xudp);
    // This reads the adapter's stored options, which NewVmess has normalised; the local o still
    // holds the flags as the table gave them.
    EXPECT_EQ(v->Option().PacketAddr, c.want_packet_addr);
  }
}

TEST(Vmess, BaseFacts) {
  VmessOption o = Basic();
  o.Server = "::1";
  o.Network = "h2";
  o.UDP = true;
  std::shared_ptr<Vmess> v = *NewVmess(o);
  EXPECT_EQ(v->Type(), AdapterType::Vmess);
  // An IPv6 server needs the brackets, or the port could not be told from the address's own
  // colons.
  EXPECT_EQ(v->Addr(), "[::1]:443");
  EXPECT_TRUE(v->SupportUDP());
  EXPECT_TRUE(v->SupportUOT());
  EXPECT_EQ(v->SupportWithDialer(), constant::NetWork::All);
  // The test sets no h2 host, so the value found here is the default filled in while the adapter
  // was built.
  EXPECT_EQ(v->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kDefaultH2Host)});
}

TEST(Vmess, GrpcSharedTransportIgnoresReality) {
  VmessOption o = Basic();
  o.Network = "grpc";
  o.TLS = true;
  o.ClientFingerprint = "chrome";
  o.RealityOpts.PublicKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";
  std::shared_ptr<Vmess> v = *NewVmess(o);
  EXPECT_TRUE(v->HasSharedTransport());
  // Set-ups on their own connections use it.
  EXPECT_TRUE(v->Reality().has_value());
  // The short ID is the one change from the build that succeeded above, so the failure must come
  // from it; "z" is not a hex digit.
  o.RealityOpts.ShortID = "zz";
  Result<std::shared_ptr<Vmess>> bad = NewVmess(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid REALITY short ID");
}

// What reaches the server first, by transport: the bytes the first reads of
// an accepted connection see before it is closed.
struct Capture {
  // Guards bytes, which the server's coroutine appends to while the test may be reading.
  std::mutex mu;
  std::string bytes;
  // Set before the server starts and not changed afterwards, so it is read under no special rule.
  size_t want;
  // Atomic because the test polls it without taking mu. It is set after the last append, so once
  // it is true the capture no longer grows.
  std::atomic<bool> done{false};
};

TEST(Vmess, FirstBytesOnTheWire) {
  struct Case {
    std::string name;
    std::function<void(VmessOption&)> set;
    std::function<void(const std::string&)> check;
  };
  // The key the server would derive for this user; the first case opens the captured auth ID with
  // it.
  const vm::Key16 cmd = vm::CmdKey(utils::UUIDMap(kUser)->Bytes());
  const std::vector<Case> cases = {
      {"tcp: an AEAD auth ID with the current time", [](VmessOption&) {},
       [&](const std::string& b) {
         // The auth ID is the first 16 bytes, so a shorter capture must stop the check before the
         // copy below.
         ASSERT_GE(b.size(), 16u);
         vm::Key16 id{};
         std::memcpy(id.data(), b.data(), 16);
         std::optional<int64_t> t = vm::OpenAuthID(cmd, id);
         ASSERT_TRUE(t.has_value());
         const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
         // The difference may go either way. An ID sealed at second 1000 and checked at second
         // 1003 gives 3, which passes; the margin allows for the wait between dialing and
         // checking.
         EXPECT_LE(std::abs(*t - now), 5);
       }},
      {"h2 without tls still runs TLS", [](VmessOption& o) { o.Network = "h2"; },
       [](const std::string& b) {
         // A TLS record header takes five bytes, so the handshake type is the sixth, at index 5.
         ASSERT_GE(b.size(), 6u);
         EXPECT_EQ(uint8_t(b[0]), 0x16);  // a handshake record
         EXPECT_EQ(uint8_t(b[5]), 0x01);  // ClientHello
       }},
      {"http without tls: the disguise on plain TCP",
       [](VmessOption& o) {
         o.Network = "http";
         o.HTTPOpts.Method.clear();  // the disguise sends GET anyway
         o.HTTPOpts.Headers = {{"Host", {"cdn.example"}}};
       },
       [](const std::string& b) {
         // rfind with position 0 can match at the start alone, which makes it a prefix test.
         EXPECT_EQ(b.rfind("GET / HTTP/1.1\r\n", 0), 0u) << b;
         EXPECT_NE(b.find("Host: cdn.example\r\n"), std::string::npos) << b;
       }},
      {"ws without tls and Host: no User-Agent added",
       [](VmessOption& o) {
         o.Network = "ws";
         o.WSOpts.Path = "/ray";
       },
       [](const std::string& b) {
         EXPECT_EQ(b.rfind("GET /ray HTTP/1.1\r\n", 0), 0u) << b;
         EXPECT_EQ(b.find("User-Agent"), std::string::npos) << b;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<Capture>();
    // Enough for the binary checks, which look no further than the first 16 bytes.
    cap->want = 64;
    // The coroutine holds the capture by shared pointer, so it stays valid even if the server
    // finishes after this iteration has moved on.
    core::test::AcceptServer server([cap](net::ConnPtr conn) -> Task<void> {
      std::vector<uint8_t> buf(4096);
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 4s);
      for (;;) {
        IoResult r = co_await conn->Read(buf);
        {
          // The inner block ends the lock before the next co_await. Bytes are appended before
          // r.err is looked at, so data delivered together with an error still counts.
          std::lock_guard lock(cap->mu);
          cap->bytes.append(reinterpret_cast<char*>(buf.data()), r.n);
          // A request head is taken whole.
          const bool head = cap->bytes.rfind("GET ", 0) == 0;
          // The kind of stream is decided afresh after each read, because the first bytes may come
          // in pieces: after "GE" the 64-byte rule applies and reading goes on, and after "GET /"
          // the loop waits for the blank line instead.
          if (head ? cap->bytes.find("\r\n\r\n") != std::string::npos : cap->bytes.size() >= cap->want) break;
        }
        if (r.err) break;
      }
      (void)conn->Close();
      cap->done = true;
    });
    VmessOption o = Basic();
    o.Port = server.Port();
    c.set(o);
    std::shared_ptr<Vmess> v = *NewVmess(o);
    auto m = std::make_shared<constant::Metadata>();
    // Nothing connects to this destination. It merely travels inside the request, and the server
    // does no more than record.
    m->DstIP = IPAddr::V4(10, 0, 0, 1);
    m->DstPort = 80;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    // The result is not asserted, since the server never answers: a transport that needs a reply
    // to finish its handshake fails here although its first bytes were right.
    Result<constant::ConnPtr> conn = BlockOn(v->DialContext(ctx, m, {}));
    cancel();
    // The server stops after 64 bytes (a whole request head), an error or 4 s.
    for (int i = 0; i < 500 && !cap->done; ++i) std::this_thread::sleep_for(10ms);
    if (conn.ok()) (void)(*conn)->Close();
    std::string got;
    {
      std::lock_guard lock(cap->mu);
      got = cap->bytes;
    }
    c.check(got);
  }
}

// With WebSocket early data nothing is sent at dial time; the first write
// opens the WebSocket with the VMess request header inside the handshake.
TEST(Vmess, HeaderRidesInWebSocketEarlyData) {
  auto cap = std::make_shared<Capture>();
  core::test::AcceptServer server([cap](net::ConnPtr conn) -> Task<void> {
    std::vector<uint8_t> buf(4096);
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 4s);
    for (;;) {
      IoResult r = co_await conn->Read(buf);
      // The lock is taken after the read has completed and released at the end of each round, so
      // it is not held while the coroutine is suspended.
      std::lock_guard lock(cap->mu);
      cap->bytes.append(reinterpret_cast<char*>(buf.data()), r.n);
      if (r.err || cap->bytes.find("\r\n\r\n") != std::string::npos) break;
    }
    (void)conn->Close();
    cap->done = true;
  });
  VmessOption o = Basic();
  o.Cipher = "aes-128-gcm";
  o.Port = server.Port();
  o.Network = "ws";
  // The ed query is what asks for early data; no other option set here does.
  o.WSOpts.Path = "/ray?ed=2048";
  std::shared_ptr<Vmess> v = *NewVmess(o);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(10, 0, 0, 1);
  m->DstPort = 80;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  Result<constant::ConnPtr> conn = BlockOn(v->DialContext(ctx, m, {}));
  cancel();
  // Unlike in the wire test above, the dial must succeed without any answer, because the handshake
  // has been put off until the first write.
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_TRUE(net::NeedHandshake(*conn));
  {
    std::lock_guard lock(cap->mu);
    EXPECT_TRUE(cap->bytes.empty());
  }
  const std::string hello = "hello";
  (void)BlockOn([](net::ConnPtr c, std::string s) -> Task<IoResult> {
    // The string is a coroutine parameter, so the frame owns the bytes that the span points at
    // until the write is over.
    IoResult w = co_await c->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    co_return w;
  }(*conn, hello));
  for (int i = 0; i < 500 && !cap->done; ++i) std::this_thread::sleep_for(10ms);
  (void)(*conn)->Close();
  std::string head;
  {
    std::lock_guard lock(cap->mu);
    head = cap->bytes;
  }
  // The search is case-sensitive, so it depends on the exact spelling the client gives this
  // header.
  const std::string name = "Sec-Websocket-Protocol: ";
  const size_t at = head.find(name);
  ASSERT_NE(at, std::string::npos) << head;
  // The value runs from the end of the 24-character name to the next line end: with the name at
  // 100 and the line end at 300 it starts at 124 and is 176 long.
  const std::string early = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
  std::optional<std::vector<uint8_t>> bytes = utils::DecodeBase64(early, utils::kRawURLEncoding);
  // The bound below adds up to 81 bytes and must be exceeded, since the plain length of the
  // request header comes on top of those fixed parts.
  ASSERT_TRUE(bytes.has_value()) << early;
  // The auth ID, the sealed header and one chunk of "hello".
  ASSERT_GT(bytes->size(), 16u + 18 + 8 + 16 + 2 + 5 + 16);
  vm::Key16 id{};
  std::memcpy(id.data(), bytes->data(), 16);
  EXPECT_TRUE(vm::OpenAuthID(vm::CmdKey(utils::UUIDMap(kUser)->Bytes()), id).has_value());
}

// The server half of the VMess codec relaying a UDP request's datagrams to
// 127.0.0.1: XUDP frames (Mux command) or packet-addr records (UDP command to
// the magic host), each answered with the reply's source.
Task<void> RelayUdp(net::ConnPtr conn, std::shared_ptr<std::string> seen) {
  Result<std::shared_ptr<vm::test::ServerConn>> s = co_await vm::test::Accept(conn, utils::UUIDMap(kUser)->Bytes());
  // A failed accept leaves seen empty, so the test's comparison reports it.
  if (!s.ok()) co_return;
  const vm::RequestHeader& req = (*s)->req;
  *seen = req.Command == vm::kCommandMux ? "mux" : std::string(req.Dst.Addr.begin(), req.Dst.Addr.end());
  // Port 0 lets the system choose a free one.
  asio::ip::udp::socket sock(co_await asio::this_coro::executor, {asio::ip::make_address("127.0.0.1"), 0});
  std::shared_ptr<net::UdpConn> udp = net::UdpConn::New(std::move(sock));
  // Lives across chunks, so a frame that is incomplete at the end of one chunk can be finished by
  // the next.
  vm::XUDPDecoder frames;
  std::vector<uint8_t> reply(2048);
  // Four rounds are more than the two datagrams the test sends; normally the loop ends when the
  // client closes and ReadChunk fails.
  for (int n = 0; n < 4; ++n) {
    Result<std::vector<uint8_t>> chunk = co_await (*s)->ReadChunk();
    if (!chunk.ok()) break;
    std::optional<net::Addr> to;
    std::vector<uint8_t> payload;
    if (req.Command == vm::kCommandMux) {
      vm::XUDPDecoder::Out o;
      // There is no step expression: off moves by what the decoder consumed, and the loop stops at
      // the first complete frame, an error or the end of the chunk.
      for (size_t off = 0; off < chunk->size() && !o.frame && !o.err;) {
        o = frames.Feed(std::span<const uint8_t>(*chunk).subspan(off));
        off += o.used;
      }
      if (!o.frame || !o.frame->has_data) continue;
      size_t used = 0;
      // The address follows five fixed bytes: two of session ID, then status, option and network,
      // the same layout the reply below writes. used receives the address's length.
      to = vm::DecodeMuxAddr(o.frame->meta.subspan(5), &used);
      if (o.frame->status == vm::kMuxStatusNew) {
        // What follows the address in a New frame is the global ID. Recording it for New frames
        // alone means the test's exact comparison also proves that the session was opened once.
        const auto gid = o.frame->meta.subspan(5 + used);
        seen->append(" id");
        for (uint8_t b : gid) seen->append(fmt::format(" {:02x}", b));
      }
      payload.assign(o.frame->data.begin(), o.frame->data.end());
    } else {
      auto d = vm::DecodePacketAddr(*chunk);
      if (!d) break;
      to = d->first;
      // d->second is the length of the address record, and the payload is everything after it.
      payload.assign(chunk->begin() + static_cast<ptrdiff_t>(d->second), chunk->end());
    }
    if (!to) break;
    (void)co_await udp->WriteTo(payload, net::Addr::Udp(to->RawAddr().AddrPortValue()));
    (void)udp->SetReadDeadline(std::chrono::steady_clock::now() + 3s);
    net::PacketResult r = co_await udp->ReadFrom(reply);
    if (r.err) break;
    std::span<const uint8_t> got(reply.data(), r.n);
    std::vector<uint8_t> out;
    if (req.Command == vm::kCommandMux) {
      // The reply continues session 0, hence Keep and not New, and carries data over UDP.
      std::vector<uint8_t> meta = {0, 0, vm::kMuxStatusKeep, vm::kMuxOptionData, vm::kMuxNetworkUDP};
      std::vector<uint8_t> addr = *vm::EncodeMuxAddr(r.addr);
      meta.insert(meta.end(), addr.begin(), addr.end());
      // Both lengths are two bytes, high byte first: 12 bytes of metadata give 00 0c, and the 8
      // bytes of "pong:one" give 00 08.
      out = {uint8_t(meta.size() >> 8), uint8_t(meta.size())};
      out.insert(out.end(), meta.begin(), meta.end());
      out.push_back(uint8_t(got.size() >> 8));
      out.push_back(uint8_t(got.size()));
      out.insert(out.end(), got.begin(), got.end());
    } else {
      out = *vm::EncodePacketAddr(r.addr, got);
    }
    if (co_await (*s)->WriteChunk(out)) break;
  }
  (void)udp->Close();
  (void)conn->Close();
}

TEST(Vmess, UdpThroughTheServerHalf) {
  struct Case {
    std::string encoding;
    std::string seen;
  };
  // Built in the same format as RelayUdp's record. The ID is computed from the source address and
  // port that the metadata below carries, so it shows that the client derives it from the source.
  std::string gid = "mux id";
  for (uint8_t b : utils::GlobalID("192.168.1.2:40000")) gid += fmt::format(" {:02x}", b);
  // In packet-addr mode the request names the magic host; the real destination travels with each
  // datagram.
  const Case cases[] = {{"xudp", gid}, {"packet", std::string(vm::kPacketAddrMagicHost)}};
  core::test::UdpEcho echo("pong:");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding);
    auto seen = std::make_shared<std::string>();
    core::test::AcceptServer server([seen](net::ConnPtr conn) { return RelayUdp(conn, seen); });
    VmessOption o = Basic();
    o.Cipher = "chacha20-poly1305";
    o.Port = server.Port();
    o.UDP = true;
    o.PacketEncoding = c.encoding;
    std::shared_ptr<Vmess> v = *NewVmess(o);
    // The adapter and port are passed as parameters so that the coroutine frame owns them, and a
    // failure comes back as text that the comparison will print.
    const std::string got = BlockOn([](std::shared_ptr<Vmess> v, uint16_t port) -> Task<std::string> {
      auto m = std::make_shared<constant::Metadata>();
      m->NetWork = constant::NetWork::UDP;
      m->DstIP = IPAddr::V4(127, 0, 0, 1);
      m->DstPort = port;
      m->SrcIP = IPAddr::V4(192, 168, 1, 2);
      m->SrcPort = 40000;
      auto [ctx, cancel] = WithTimeout(Context::Background(), 5s);
      Result<constant::PacketConnPtr> pc = co_await v->ListenPacketContext(ctx, m, {});
      // Cancelled before any datagram is sent, so the exchange below also shows that the
      // association outlives the context it was set up with.
      cancel();
      if (!pc.ok()) co_return "listen: " + pc.error().Message();
      const net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), port));
      std::string out;
      // The second datagram shows that the session goes on after the opening frame.
      for (std::string_view d : {"one", "two"}) {
        IoResult w = co_await (*pc)->WriteTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(d.data()), d.size()), to);
        if (w.err) co_return "write: " + w.err.Message();
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 5s);
        std::vector<uint8_t> buf(256);
        net::PacketResult r = co_await (*pc)->ReadFrom(buf);
        if (r.err) co_return "read: " + r.err.Message();
        out += std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n)) + " from " + r.addr.String() + "; ";
      }
      (void)(*pc)->Close();
      co_return out;
    }(v, echo.Port()));
    const std::string from = " from 127.0.0.1:" + std::to_string(echo.Port()) + "; ";
    EXPECT_EQ(got, "pong:one" + from + "pong:two" + from);
    // Read without a lock: the relay writes it before it sends the first reply, and the client has
    // received both replies by now.
    EXPECT_EQ(*seen, c.seen);
  }
}

// grpc with reality-opts: the shared transport speaks plain browser TLS; a
// set-up on a connection of its own (caller dial options) speaks REALITY.
TEST(Vmess, GrpcRealityOnlyOffTheSharedTransport) {
  namespace rs = core::test::reality;
  // The first key is the private one, used to open the ClientHello; the second is the public one
  // given to the client.
  const auto keys = rs::NewX25519KeyPair();
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared transport" : "own connection");
    auto cap = std::make_shared<Capture>();
    core::test::AcceptServer server([cap](net::ConnPtr conn) -> Task<void> {
      std::vector<uint8_t> buf(4096);
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 4s);
      for (;;) {
        IoResult r = co_await conn->Read(buf);
        std::lock_guard lock(cap->mu);
        cap->bytes.append(reinterpret_cast<char*>(buf.data()), r.n);
        const std::string& b = cap->bytes;
        // Stops at one whole TLS record: bytes 3 and 4 hold its length, so 02 00 means 512 and the
        // loop ends at 517 bytes. The casts to uint8_t keep bytes above 7f from turning negative.
        if (r.err || (b.size() >= 5 && b.size() >= 5 + (size_t(uint8_t(b[3])) << 8 | uint8_t(b[4])))) break;
      }
      (void)conn->Close();
      cap->done = true;
    });
    VmessOption o = Basic();
    o.Port = server.Port();
    o.Network = "grpc";
    o.TLS = true;
    o.ServerName = "www.example.com";
    o.ClientFingerprint = "chrome";
    o.RealityOpts.PublicKey = utils::EncodeBase64(std::span<const uint8_t>(keys.second), utils::kRawURLEncoding);
    std::shared_ptr<Vmess> v = *NewVmess(o);
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IPAddr::V4(10, 0, 0, 1);
    m->DstPort = 80;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
    // Neither way of dialing gets an answer, so the result is not asserted; the ClientHello goes
    // out before any reply is needed.
    Result<constant::ConnPtr> conn =
        shared ? BlockOn(v->DialContext(ctx, m, {}))
               : BlockOn(v->DialContextWithDialer(ctx, dialer::NewDialer({}), m));
    cancel();
    for (int i = 0; i < 500 && !cap->done; ++i) std::this_thread::sleep_for(10ms);
    if (conn.ok()) (void)(*conn)->Close();
    std::string hello;
    {
      std::lock_guard lock(cap->mu);
      hello = cap->bytes;
    }
    // Guards the subtraction and the indexing below, which need more than the record header.
    ASSERT_GT(hello.size(), 5u);
    ASSERT_EQ(uint8_t(hello[0]), 0x16);
    const std::span<const uint8_t> msg(reinterpret_cast<const uint8_t*>(hello.data()) + 5, hello.size() - 5);
    // The hello opens with the private key only if it was sealed for REALITY, so one comparison
    // covers both directions: it must open on an own connection and must not on the shared
    // transport.
    EXPECT_EQ(rs::OpenClientHello(msg, keys.first).has_value(), !shared);
  }
}

}  // namespace
}  // namespace core::adapter::outbound
