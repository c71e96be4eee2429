/*
 * Exercises the VLESS outbound adapter at two levels. The table tests call constructors, parsers
 * and the datagram framing directly and compare results with expected values. The VlessE2E tests
 * dial through servers running in the same process on loopback, then compare what the client
 * received with what the server counted. Tests that read session statistics stop the REALITY
 * server first, because stopping joins its sessions and only then are the numbers final. Global
 * state that the failure test changes, the default fingerprint and the resolver, is put back
 * within that test.
 */
#include "core/adapter/outbound/vless.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/adapter/outbound/singmux.h"
#include "core/common/utils/base64.h"
#include "core/common/utils/hash.h"
#include "core/common/utils/uuid.h"
#include "core/component/resolver/resolver.h"
#include "core/component/tls/fingerprint.h"
#include "core/testing/fakes.h"
#include "core/testing/loopback.h"
#include "core/testing/script_conn.h"
#include "core/transport/vmess/tls.h"
#include "core/testing/wait.h"
#include "tests/reality_server/server.h"
#include "tests/gun_server/gun_server.h"
#include "tests/mux_server/server.h"
#include "tests/vision_server/server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

// Both ends must use the same id: the client options carry it, the REALITY server is built with
// its bytes, and the gRPC test looks for those bytes in the request body.
constexpr std::string_view kUser = "8c5f04de-0b8e-4a5e-9d1f-3a1d2a7c6b10";

// A plain TCP adapter without TLS or flow, which NewVless accepts as it stands. Tests that really
// connect replace the port with that of their own server.
VlessOption Basic() {
  VlessOption o;
  o.Name = "v";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = std::string(kUser);
  return o;
}

// The flow is cut to 16 characters before it is compared, and the error texts quote the cut form.
// So "xtls-rprx-splice-x" is reported as "xtls-rprx-splice", and the 17 letters ending in q lose
// the q.
TEST(Vless, Flows) {
  struct Case {
    std::string flow, network;
    std::string err;  // empty: builds
    bool vision;
  } cases[] = {
      {"xtls-rprx-vision", "", "", true},
      {"xtls-rprx-vision-udp443", "", "", true},  // cut to 16 characters
      {"xtls-rprx-visio", "", "", false},         // too short: ignored
      {"xtls-rprx-vision", "WS", "", true},       // network names are exact: plain TCP
      {"xtls-rprx-direct", "", "Legacy XTLS protocol xtls-rprx-direct is deprecated and no longer supported", false},
      {"xtls-rprx-splice-x", "", "Legacy XTLS protocol xtls-rprx-splice is deprecated and no longer supported",
       false},
      {"abcdefghijklmnopq", "", "unsupported xtls flow type: abcdefghijklmnop", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flow + "/" + c.network);
    VlessOption o = Basic();
    o.Flow = c.flow;
    o.Network = c.network;
    Result<std::shared_ptr<Vless>> v = NewVless(o);
    // A row that expects an error ends here, since there is no adapter to inspect.
    if (!c.err.empty()) {
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(v.ok()) << v.error().Message();
    // Looks at the stored option, not the input: for "xtls-rprx-vision-udp443" the adapter must
    // hold the shortened name.
    EXPECT_EQ((*v)->Option().Flow == "xtls-rprx-vision", c.vision);
  }
}

// Unknown names such as "WS" must build too, because names are matched exactly and the rest is
// treated as plain TCP. The else branch proves that the default host list is given to h2 alone,
// not to its relatives http and grpc.
TEST(Vless, Transports) {
  for (std::string net : {"ws", "h2", "http", "grpc", "WS", ""}) {
    VlessOption o = Basic();
    o.Network = net;
    Result<std::shared_ptr<Vless>> v = NewVless(o);
    ASSERT_TRUE(v.ok()) << net << ": " << v.error().Message();
    // h2 without hosts gets the one default host name.
    if (net == "h2") {
      EXPECT_EQ((*v)->Option().HTTP2Opts.Host, std::vector<std::string>{std::string(kDefaultH2Host)});
    } else {
      EXPECT_TRUE((*v)->Option().HTTP2Opts.Host.empty());
    }
  }
}

// Network grpc: connections of one adapter are streams on one shared HTTP/2
// connection, each carrying the VLESS request in gRPC messages to
// /<service>/Tun with the server address as authority.
TEST(VlessE2E, GrpcStreamsShareOneConnection) {
  test::gun::GunServer srv;
  VlessOption o = Basic();
  // The server picks its port when it is constructed, so it has to exist before the options are
  // filled in.
  o.Port = srv.server.Port();
  o.Network = "grpc";
  o.GrpcOpts.GrpcServiceName = "svc";
  auto v = *NewVless(o);
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < 2; ++i) {
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    // The context limits the dial only. It is cancelled before the first write, so this also
    // checks that an established stream does not depend on the context it was dialed with.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::ConnPtr> c = BlockOn(v->DialContext(ctx, m, {}));
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Chains(), constant::Chain{"v"});
    IoResult w = BlockOn((*c)->Write(std::span(reinterpret_cast<const uint8_t*>("ping"), 4)));
    EXPECT_FALSE(w.err) << w.err.Message();
    conns.push_back(*c);
  }
  // Each stream: a 7-byte message header, the 34-byte VLESS request, "ping".
  EXPECT_TRUE(test::WaitUntil([&] { return srv.received.load() >= 2 * (7 + 34 + 4); }, 10s));
  for (auto& c : conns) (void)c->Close();
  // The server's connection ends with the adapter's last stream.
  conns.clear();
  // The streams and the adapter both keep the shared transport in use, so both have to go before
  // the server sees its connection end.
  v.reset();
  // Server threads fill the list, hence the lock. Both entries must be present before the loop
  // below indexes them.
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lk(srv.mu);
    return srv.requests.size() == 2;
  }, 10s));
  EXPECT_EQ(srv.connections.load(), 1);
  Result<utils::UUID> uuid = utils::UUID::FromString(kUser);
  ASSERT_TRUE(uuid.ok());
  // The streams may be recorded in either order, which does not matter because both carry the same
  // path, authority and user id.
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(srv.requests[i][":path"], "/svc/Tun");
    EXPECT_EQ(srv.requests[i][":authority"], "127.0.0.1:" + std::to_string(srv.server.Port()));
    const std::string& body = srv.bodies[i];
    // A gRPC message whose payload starts with the VLESS request: version 0, the user id.
    ASSERT_GT(body.size(), 8u + 17u);
    // Before the payload come 5 bytes of gRPC prefix, one tag byte and a varint length that starts
    // at body[6]. A length below 128 takes one byte, otherwise two: a message of 38 bytes has 0x26
    // there, so the payload starts at 7. The size check above allows for the longer header, 8
    // bytes, plus version and user id, 17 bytes.
    const size_t payload = 6 + (static_cast<uint8_t>(body[6]) < 0x80 ? 1 : 2);
    EXPECT_EQ(body[payload], 0);
    EXPECT_EQ(body.substr(payload + 1, 16), std::string(uuid->Bytes().begin(), uuid->Bytes().end()));
  }
}

// The encoding string beats the flags: "packet" turns XUDP off even with the xudp flag set. With
// an empty string XUDP is the default unless packetAddr alone is set, and it wins when both flags
// are.
TEST(Vless, UdpMode) {
  struct Case {
    std::string encoding;
    bool packetAddr, xudp;
    bool wantXUDP;
  } cases[] = {
      {"", false, false, true},      {"xudp", false, false, true},      {"packet", false, true, false},
      {"packetaddr", false, false, false}, {"", true, false, false}, {"", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoding + " " + std::to_string(c.packetAddr) + std::to_string(c.xudp));
    VlessOption o = Basic();
    o.PacketEncoding = c.encoding;
    o.PacketAddr = c.packetAddr;
    o.XUDP = c.xudp;
    auto v = *NewVless(o);
    EXPECT_EQ(v->SupportXUDP(), c.wantXUDP);
    // Exactly one of the two modes may remain set, so the stored PacketAddr has to be the opposite
    // of XUDP in each row.
    EXPECT_EQ(v->Option().PacketAddr, !c.wantXUDP);
  }
}

TEST(Vless, BaseFacts) {
  VlessOption o = Basic();
  // An IPv6 literal needs brackets once a port is appended, otherwise the port could not be told
  // from the last group of the address.
  o.Server = "2001:db8::1";
  o.UDP = true;
  auto v = *NewVless(o);
  EXPECT_EQ(v->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(v->Type(), AdapterType::Vless);
  EXPECT_TRUE(v->SupportUDP());
  EXPECT_TRUE(v->SupportUOT());
  EXPECT_EQ(v->SupportWithDialer(), constant::NetWork::All);
}

// A key must be 32 bytes in unpadded URL-safe base64. A short id is an even number of hex digits
// for at most 8 bytes.
TEST(RealityOptions, Parse) {
  std::array<uint8_t, 32> key{};
  // Gives each position its own value, from 1 up to 31 * 7 + 1 = 218, so a shifted or swapped byte
  // makes the comparison fail.
  for (size_t i = 0; i < key.size(); i++) key[i] = static_cast<uint8_t>(i * 7 + 1);
  const std::string good = utils::EncodeBase64(key, utils::kRawURLEncoding);
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(good.size(), 43u);
  // Correct base64 of the wrong size, so this row can fail only on the decoded length.
  const std::string short31 = utils::EncodeBase64(std::span(key).first(31), utils::kRawURLEncoding);
  // The bad short ids are, in order, 17 digits (odd), 18 digits (nine bytes), 3 digits (odd) and
  // letters that are not hex. The bad keys have padding, one character too many, one byte too few,
  // and a "+" from the standard alphabet instead of the URL-safe one.
  struct Case {
    std::string pub, sid, err;
    std::array<uint8_t, 8> want_sid;
  } cases[] = {
      {"", "zz", "", {}},  // no key: no REALITY, whatever the short id
      {good, "", "", {}},
      {good, "ab", "", {0xab}},
      {good, "ABCDEF0123456789", "", {0xab, 0xcd, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89}},
      {good, "ABCDEF01234567890", "invalid REALITY short ID", {}},
      {good, "ABCDEF0123456789ab", "invalid REALITY short ID", {}},
      {good, "abc", "invalid REALITY short ID", {}},
      {good, "zz", "invalid REALITY short ID", {}},
      {good + "=", "", "invalid REALITY public key", {}},
      {good + "A", "", "invalid REALITY public key", {}},
      {short31, "", "invalid REALITY public key", {}},
      {good.substr(0, 42) + "+", "", "invalid REALITY public key", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pub + " / " + c.sid);
    RealityOptions r{c.pub, c.sid};
    auto p = r.Parse();
    if (!c.err.empty()) {
      ASSERT_FALSE(p.ok());
      EXPECT_EQ(p.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(p.ok()) << p.error().Message();
    // A missing key is a success with an empty optional. Callers can thus tell "REALITY not
    // wanted" from "REALITY configured wrongly".
    if (c.pub.empty()) {
      EXPECT_FALSE(p->has_value());
      continue;
    }
    ASSERT_TRUE(p->has_value());
    EXPECT_EQ((*p)->PublicKey, key);
    // A short id fills the array from the front and the rest stays zero: "ab" gives 0xab followed
    // by seven zero bytes.
    EXPECT_EQ((*p)->ShortID, c.want_sid);
  }
}

// Covers the three address types, 1 for IPv4, 2 for a name and 3 for IPv6, and the way the UDP and
// Mux marks reach the result.
TEST(Vless, ParseVlessAddr) {
  constant::Metadata m;
  m.DstIP = IPAddr::V4(10, 0, 0, 1);
  m.DstPort = 443;
  auto d = parseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 1);
  EXPECT_EQ(d.Addr, (std::vector<uint8_t>{10, 0, 0, 1}));
  EXPECT_EQ(d.Port, 443);
  EXPECT_FALSE(d.UDP);
  // DstIP is still set here, so this shows that a host name takes precedence over an address. The
  // name is stored behind its length: 9, then the nine letters of "localhost", 10 bytes in all.
  m.Host = "localhost";
  d = parseVlessAddr(m, false);
  EXPECT_EQ(d.AddrType, 2);
  EXPECT_EQ(d.Addr.size(), 10u);
  EXPECT_EQ(d.Addr[0], 9);
  constant::Metadata mapped;
  // A mapped address is not reduced to IPv4: it keeps its 16 bytes and type 3. Mux comes from the
  // second argument and UDP from the metadata.
  mapped.DstIP = *IPAddr::Parse("::ffff:10.0.0.1");
  mapped.NetWork = constant::NetWork::UDP;
  d = parseVlessAddr(mapped, true);
  EXPECT_EQ(d.AddrType, 3);
  EXPECT_EQ(d.Addr.size(), 16u);
  EXPECT_TRUE(d.UDP);
  EXPECT_TRUE(d.Mux);
}

// --- the length-prefixed datagrams ---

TEST(VlessPacketConn, WritesRecords) {
  // The scripted connection records what is written to it, so the test can compare exact bytes. A
  // record is a two-byte big-endian length and the payload, with no address.
  auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
  vlessPacketConn pc(sc, {});
  const std::string abc = "abc";
  IoResult w = BlockOn(pc.WriteTo(std::span(reinterpret_cast<const uint8_t*>(abc.data()), 3), {}));
  EXPECT_EQ(w.n, 3u);
  // The size is passed because the text begins with a NUL, which would otherwise end it at once.
  // The literal is split because a, b and c are hex digits and would be read as part of the \x03
  // escape.
  EXPECT_EQ(sc->Written(), std::string("\x00\x03" "abc", 5));
  // One byte over the largest record, so the datagram becomes two: length 0x2000 = 8192, then
  // length 1. The returned count covers the payload alone, 8193, not the 4 bytes of headers.
  std::vector<uint8_t> big(8193, 'x');
  w = BlockOn(pc.WriteTo(big, {}));
  EXPECT_EQ(w.n, 8193u);
  EXPECT_EQ(sc->Written().size(), 5u + 2 + 8192 + 2 + 1);
  EXPECT_EQ(sc->Written().substr(5, 2), std::string("\x20\x00", 2));
  EXPECT_EQ(sc->Written().substr(5 + 2 + 8192, 3), std::string("\x00\x01x", 3));
  w = BlockOn(pc.WriteTo({}, {}));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(sc->Written().size(), 5u + 2 + 8192 + 2 + 1);  // nothing for an empty datagram
}

// Reads up to count times into one buffer and keeps only the sizes, as each read overwrites the
// last. The first error, end of stream included, ends the loop quietly, so a failure shows as a
// shorter list. The caller must keep pc and from alive until the task is done.
Task<std::vector<size_t>> ReadAll(net::PacketConn& pc, size_t bufsize, int count, net::Addr* from) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> buf(bufsize);
  for (int i = 0; i < count; i++) {
    net::PacketResult r = co_await pc.ReadFrom(buf);
    if (r.err) break;
    *from = r.addr;
    sizes.push_back(r.n);
  }
  co_return sizes;
}

TEST(VlessPacketConn, ReadsLongRecordsInPieces) {
  auto sc = test::ScriptConn::New(Runtime::Default().Worker(0));
  // 0x00fa is 250. With a 100-byte buffer that record comes out as 100, 100 and 50, so a remainder
  // has to be kept between reads. The empty record then counts as a datagram of size 0, and the
  // last has 2 bytes.
  std::string rec = std::string("\x00\xfa", 2) + std::string(250, 'r') + std::string("\x00\x00", 2) +
                    std::string("\x00\x02zz", 4);
  // At most 7 bytes a read means that no long payload arrives whole, and a length prefix may be
  // split as well; the reader has to keep going until it has what it needs.
  sc->MaxRead(7).Data(rec).Eof();  // short reads everywhere
  const net::Addr src = net::Addr::Udp(*AddrPort::Parse("127.0.0.1:53"));
  vlessPacketConn pc(sc, src);
  net::Addr from;
  std::vector<size_t> sizes = BlockOn(ReadAll(pc, 100, 10, &from));
  // Ten reads are allowed but five sizes expected: the sixth read meets the end of the stream and
  // stops the loop.
  EXPECT_EQ(sizes, (std::vector<size_t>{100, 100, 50, 0, 2}));
  // Records carry no address, so the source reported is the one given to the constructor.
  EXPECT_EQ(from, src);
}

// --- end to end through the REALITY + Vision test server ---

// The REALITY server with Vision behind it, and the adapter options that
// reach it the way the desktop application's configuration does.
struct RealityVision {
  RealityVision() {
    // The keys come first because the server's options are built from the first half of the pair,
    // while Option() hands the second half to the client.
    keys = rs::NewX25519KeyPair();
    server = std::make_unique<rs::Server>(vs::RealityVisionOptions(keys.first, utils::UUIDMap(kUser)->Bytes(), stats));
  }
  VlessOption Option() const {
    VlessOption o = Basic();
    o.Port = server->Port();
    o.TLS = true;
    o.UDP = true;
    o.Flow = "xtls-rprx-vision";
    o.ServerName = "example.com";
    // REALITY refuses to connect without a client fingerprint, as the Failures test shows, so one
    // is set explicitly instead of relying on the global default.
    o.ClientFingerprint = "chrome";
    // The unpadded URL-safe form is the only one that RealityOptions::Parse accepts.
    o.RealityOpts.PublicKey = utils::EncodeBase64(keys.second, utils::kRawURLEncoding);
    return o;
  }
  // Joins the sessions, so that stats are final.
  void Stop() { server.reset(); }

  // Declared before the server and therefore destroyed after it: server sessions update these
  // counters until they have been joined.
  vs::Stats stats;
  std::pair<rs::Key32, rs::Key32> keys;
  std::unique_ptr<rs::Server> server;
};

TEST(VlessE2E, TcpThroughRealityAndVision) {
  RealityVision rv;
  test::AcceptServer echo(test::Echo);
  auto v = *NewVless(rv.Option());
  // The first round sends an IPv4 target and the second a name, which the far end has to resolve.
  for (bool by_name : {false, true}) {
    auto m = std::make_shared<constant::Metadata>();
    if (by_name) {
      m->Host = "localhost";
    } else {
      m->DstIP = IPAddr::V4(127, 0, 0, 1);
    }
    m->DstPort = echo.Port();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::ConnPtr> c = BlockOn(v->DialContext(ctx, m, {}));
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_TRUE(net::NeedHandshake(*c));  // the request leaves with the first write
    EXPECT_EQ((*c)->Chains(), constant::Chain{"v"});
    EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
    const std::string msg(5000, 'q');
    EXPECT_EQ(BlockOn(test::RoundTrip(*c, msg)), msg);
    (void)(*c)->Close();
  }
  rv.Stop();
  // Without multiplexing each dial opens its own REALITY connection, so two rounds make two
  // sessions.
  EXPECT_EQ(rv.stats.sessions.load(), 2);
  EXPECT_EQ(rv.stats.failed.load(), 0);
}

// Sends one datagram and waits for one reply. Failures come back as text that names the step, so
// the caller's string comparison fails with the reason visible. The message is taken by value
// because the span over it must stay valid while the coroutine is suspended.
Task<std::string> UdpExchange(constant::PacketConnPtr pc, net::Addr to, std::string msg) {
  IoResult w = co_await pc->WriteTo(std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()), to);
  if (w.err) co_return "write: " + w.err.Message();
  (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // Datagrams can be lost, and the deadline above keeps the read from waiting forever. The buffer
  // is larger than the replies used here and is cut to the received size afterwards.
  std::string got(200, '\0');
  net::PacketResult r = co_await pc->ReadFrom(std::span(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  if (r.err) co_return "read: " + r.err.Message();
  got.resize(r.n);
  co_return got + " from " + r.addr.String();
}

// The multiplexing wrapper around a VLESS adapter: its underlying
// connections are VLESS + Vision + REALITY streams to the reserved
// destination, which the test server hands to the mux server.
TEST(VlessE2E, MultiplexedThroughRealityAndVision) {
  test::AcceptServer echo(test::Echo);
  test::UdpEcho udp("re:");
  struct Case {
    const char* protocol;
    bool padding;
  } cases[] = {{"smux", false}, {"yamux", true}, {"h2mux", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    RealityVision rv;
    test::mux::Server mux_server;
    // Has to be set before the first dial, since the server needs it to connect a session for the
    // reserved destination to the mux server.
    rv.stats.mux_port = mux_server.Port();
    auto v = *NewVless(rv.Option());
    SingMuxOption o;
    o.Enabled = true;
    o.Protocol = c.protocol;
    o.Padding = c.padding;
    // Forces all streams onto one underlying connection; the counts of 1 further down depend on
    // it.
    o.MaxConnections = 1;
    Result<constant::ProxyAdapterPtr> mux = NewSingMux(o, v, v);
    ASSERT_TRUE(mux.ok()) << mux.error().Message();
    // The wrapper must look like the adapter inside it, with the same name, type and address.
    EXPECT_EQ((*mux)->Name(), "v");
    EXPECT_EQ((*mux)->Type(), constant::AdapterType::Vless);
    EXPECT_EQ((*mux)->Addr(), v->Addr());
    std::vector<constant::ConnPtr> conns;
    // All four streams are opened before data is sent on them, so they are open side by side on
    // the one connection.
    for (int i = 0; i < 4; ++i) {
      auto m = std::make_shared<constant::Metadata>();
      m->DstIP = IPAddr::V4(127, 0, 0, 1);
      m->DstPort = echo.Port();
      auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
      Result<constant::ConnPtr> conn = BlockOn((*mux)->DialContext(ctx, m, {}));
      cancel();
      ASSERT_TRUE(conn.ok()) << conn.error().Message();
      EXPECT_EQ((*conn)->Chains(), constant::Chain{"v"});
      conns.push_back(*conn);
    }
    for (const constant::ConnPtr& conn : conns) {
      // More than a 16-bit length can express (65535), so a layer with such a length field has to
      // split the message and join it again.
      const std::string msg(70000, 'm');
      EXPECT_EQ(BlockOn(test::RoundTrip(conn, msg)), msg);
    }
    auto m = std::make_shared<constant::Metadata>();
    m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->DstPort = udp.Port();
    m->NetWork = constant::NetWork::UDP;
    Result<constant::PacketConnPtr> pc = BlockOn((*mux)->ListenPacketContext(Context::Background(), m, {}));
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    const net::Addr to = net::Addr::Udp(AddrPort(IPAddr::V4(127, 0, 0, 1), udp.Port()));
    EXPECT_EQ(BlockOn(UdpExchange(*pc, to, "d")), "re:d from " + to.String());
    (void)(*pc)->Close();
    for (const constant::ConnPtr& conn : conns) (void)conn->Close();
    EXPECT_EQ(mux_server.connections.load(), 1);
    // Four TCP streams and one for UDP. Padding is counted per connection, so it is 1 and not 5
    // for the padded row.
    EXPECT_EQ(mux_server.streams.load(), 5);
    EXPECT_EQ(mux_server.padded.load(), c.padding ? 1 : 0);
    conns.clear();
    // Assigning an error releases the pointer that the result held. The streams, the packet
    // connection and the wrapper must all be let go before the underlying connection closes, which
    // the wait below observes from the mux server's side.
    pc = Error::New("dropped");
    mux = Error::New("dropped");
    EXPECT_TRUE(test::WaitUntil([&] { return mux_server.open.load() == 0; }));
    rv.Stop();
    // One underlying connection carried every stream. It ends when the
    // dropped wrapper's reset closes it, not by a half-close from each end,
    // so the server may count its end as clean or as failed.
    EXPECT_EQ(rv.stats.sessions.load(), 1);
    EXPECT_EQ(rv.stats.completed.load() + rv.stats.failed.load(), 1);
    std::lock_guard lk(rv.stats.mu);
    // The session's target is the mux server, not the echo servers: the real destinations travel
    // inside the multiplexed streams, where the Vision server does not see them.
    EXPECT_EQ(rv.stats.destinations, std::vector<std::string>{"127.0.0.1:" + std::to_string(mux_server.Port())});
  }
}

TEST(VlessE2E, UdpThroughRealityAndVision) {
  test::UdpEcho echo("re:");
  for (bool xudp : {true, false}) {
    SCOPED_TRACE(xudp ? "xudp" : "packet-addr");
    RealityVision rv;
    VlessOption o = rv.Option();
    // XUDP is the default, so only the other mode has to be asked for by name.
    if (!xudp) o.PacketEncoding = "packetaddr";
    auto v = *NewVless(o);
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = IPAddr::V4(127, 0, 0, 1);
    m->DstPort = echo.Port();
    // The source matters in XUDP mode only: the global id checked at the end is computed from it.
    m->SrcIP = IPAddr::V4(192, 0, 2, 10);
    m->SrcPort = 50000;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::PacketConnPtr> pc = BlockOn(v->ListenPacketContext(ctx, m, {}));
    cancel();
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    EXPECT_EQ((*pc)->Chains(), constant::Chain{"v"});
    const net::Addr to = net::Addr::Udp(AddrPort(m->DstIP, m->DstPort));
    // Each exchange waits for its reply before the next begins, so three rounds must give exactly
    // three datagrams in each direction.
    for (int i = 0; i < 3; i++) {
      const std::string msg = "datagram " + std::to_string(i);
      EXPECT_EQ(BlockOn(UdpExchange(*pc, to, msg)), "re:" + msg + " from " + to.String());
    }
    (void)(*pc)->Close();
    rv.Stop();
    EXPECT_EQ(rv.stats.sessions.load(), 1);
    EXPECT_EQ(rv.stats.datagrams_up.load(), 3);
    EXPECT_EQ(rv.stats.datagrams_down.load(), 3);
    EXPECT_EQ(rv.stats.failed.load(), 0);
    if (xudp) {
      const auto gid = utils::GlobalID("192.0.2.10:50000");
      EXPECT_EQ(rv.stats.global_id, std::vector<uint8_t>(gid.begin(), gid.end()));
    }
  }
}

TEST(VlessE2E, Failures) {
  RealityVision rv;
  // A key the server does not hold: REALITY fails, the socket is closed.
  VlessOption o = rv.Option();
  std::array<uint8_t, 32> other{};
  other[0] = 9;
  o.RealityOpts.PublicKey = utils::EncodeBase64(other, utils::kRawURLEncoding);
  auto v = *NewVless(o);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(127, 0, 0, 1);
  m->DstPort = 9;
  // This one context covers all the attempts below, which therefore share the ten seconds. It is
  // cancelled only after the last of them.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::ConnPtr> c = BlockOn(v->DialContext(ctx, m, {}));
  ASSERT_FALSE(c.ok());
  // A failed set-up is reported with the server's address in front. Only this prefix is compared,
  // as the rest depends on how the handshake failed.
  const std::string prefix = v->Addr() + " connect error: ";
  EXPECT_EQ(c.error().Message().substr(0, prefix.size()), prefix) << c.error().Message();

  // REALITY without a client fingerprint.
  const std::string saved = tls::DefaultClientFingerprint();
  // With the option empty the adapter falls back to this process-wide default, and "none" stands
  // for no fingerprint. It is restored before the assertion, because a failed ASSERT leaves the
  // test at once.
  tls::SetDefaultClientFingerprint("none");
  VlessOption nofp = rv.Option();
  nofp.ClientFingerprint = "";
  c = BlockOn((*NewVless(nofp))->DialContext(ctx, m, {}));
  tls::SetDefaultClientFingerprint(saved);
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(transport::vmess::ErrRealityNeedsFingerprint)) << c.error().Message();

  // dialer-proxy naming no proxy.
  VlessOption viaMissing = rv.Option();
  // The name is looked up when dialing: NewVless succeeds and the error comes from DialContext.
  viaMissing.Basic.DialerProxy = "nowhere";
  c = BlockOn((*NewVless(viaMissing))->DialContext(ctx, m, {}));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().Message(), "proxyName[nowhere] not found");

  // UDP to a name no resolver knows: nothing is dialed.
  const resolver::ResolverPtr saved_resolver = resolver::DefaultResolver.Load();
  resolver::DefaultResolver.Store(std::make_shared<test::StaticResolver>());  // knows no name
  auto um = std::make_shared<constant::Metadata>();
  um->NetWork = constant::NetWork::UDP;
  um->Host = "nowhere.invalid";
  um->DstPort = 53;
  // Uses the adapter with the wrong key on purpose. Getting the resolver's error and not a REALITY
  // error shows that the lookup comes before the connection.
  Result<constant::PacketConnPtr> pc = BlockOn(v->ListenPacketContext(ctx, um, {}));
  cancel();
  ASSERT_FALSE(pc.ok());
  EXPECT_EQ(pc.error().Message(), "can't resolve ip");
  resolver::DefaultResolver.Store(saved_resolver);
}

}  // namespace
}  // namespace core::adapter::outbound
