/*
 * Exercises the Trojan adapter against servers run in the test process. Construction checks option
 * errors and derived names without calling a dial method. The two gRPC tests then differ in their
 * peer: one echoes the raw stream, so the request header itself can be compared, while the other
 * parses headers and UDP frames and answers them as a Trojan server would. The last test compares
 * the error texts of the Trojan, HTTP and SOCKS5 adapters. BlockOn runs each coroutine to its end
 * from the test body, and what the servers record is shared through mutexes and atomics.
 */
#include "core/adapter/outbound/trojan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "core/adapter/outbound/http.h"
#include "core/adapter/outbound/socks5.h"
#include "core/common/utils/base64.h"
#include "core/component/dialer/dialer.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/h2_server.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"
#include "tests/gun_server/gun_server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;

// A valid starting point with the network left empty. Tests that dial replace the port; 443 is
// only ever seen as text in an address.
TrojanOption TrojanBasic() {
  TrojanOption o;
  o.Name = "t";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.Password = "pw";
  return o;
}

// The digest is 224 bits, so the text is 56 hex digits; the offsets in TrojanGunServer::Serve
// depend on that length.
std::string Sha224Hex(const std::string& s) {
  return transport::trojan::hexSha224(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// The cases build on one another by editing o, so each reset to TrojanBasic matters: without it an
// earlier bad key or fingerprint would fail a later case.
TEST(Trojan, Construction) {
  TrojanOption o = TrojanBasic();
  o.RealityOpts.PublicKey = "short";
  Result<std::shared_ptr<Trojan>> bad = NewTrojan(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid REALITY public key");
  o.RealityOpts.PublicKey.clear();
  o.RealityOpts.ShortID = "zz";  // no key: no REALITY, whatever the short id
  EXPECT_TRUE(NewTrojan(o).ok());

  o = TrojanBasic();
  // Two hex digits are one byte, where a SHA-256 pin needs 32 bytes.
  o.Fingerprint = "12";
  EXPECT_TRUE(NewTrojan(o).ok());  // read when a TLS stream is made
  o.Network = "grpc";
  bad = NewTrojan(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "fingerprint string length error,need sha256 fingerprint");

  // Only "grpc" makes the shared transport; every other network is the TLS stream.
  for (const char* network : {"", "tcp", "h2", "http", "ws", "grpc"}) {
    SCOPED_TRACE(network);
    o = TrojanBasic();
    o.Network = network;
    std::shared_ptr<Trojan> t = *NewTrojan(o);
    EXPECT_EQ(t->GrpcTransport() != nullptr, std::string(network) == "grpc");
  }

  o = TrojanBasic();
  // An IPv6 literal shows that the address gets brackets while the TLS server name stays bare.
  o.Server = "2001:db8::1";
  o.Password = "";
  o.UDP = true;
  std::shared_ptr<Trojan> t = *NewTrojan(o);
  EXPECT_EQ(t->Addr(), "[2001:db8::1]:443");
  EXPECT_EQ(t->Type(), constant::AdapterType::Trojan);
  EXPECT_TRUE(t->SupportUDP());
  EXPECT_TRUE(t->SupportUOT());
  EXPECT_FALSE(t->SupportXUDP());
  EXPECT_EQ(t->SupportWithDialer(), constant::NetWork::All);
  EXPECT_EQ(t->Instance().hexPassword(), Sha224Hex(""));  // an empty password has a digest too
  EXPECT_EQ(t->Instance().option().ServerName, "2001:db8::1");
  // The SNI must win in both places that derive a server name: the Trojan instance and the gRPC
  // TLS config.
  o.SNI = "front.example";
  o.Network = "grpc";
  t = *NewTrojan(o);
  EXPECT_EQ(t->Instance().option().ServerName, "front.example");
  EXPECT_EQ(t->GunTLSConfig()->ServerName, "front.example");
}

// The Trojan request header for a connect to example.com:80.
std::string ConnectHeader(const std::string& password) {
  // Laid out as 56 digits, CRLF, command 1, address type 3, name length 0x0b = 11, the name, port
  // 0x0050 = 80 and CRLF, 76 bytes in all. The port needs an explicit length because its first
  // byte is zero and would end a C string. The name is a separate literal because its leading "e"
  // would otherwise be read as part of the \x0b escape.
  return Sha224Hex(password) + "\r\n\x01\x03\x0b" + "example.com" + std::string("\x00\x50", 2) + "\r\n";
}

MetadataPtr ExampleTarget(constant::NetWork network = constant::NetWork::TCP) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Host = "example.com";
  m->DstIP = IPAddr::V4(93, 184, 216, 34);  // a name wins over its IP
  m->DstPort = 80;
  return m;
}

// The gun test server behind TLS (ALPN h2): each stream's gRPC messages
// come back as the response, so a stream reads back its own request header
// and then its payload; the requests are recorded when a connection ends.
struct TlsGunServer {
  // Declared before config, whose initialiser reads the certificate and key from it.
  tls::test::TestPKI pki = tls::test::MakePKI();
  std::shared_ptr<tls::Config> config = [this] {
    auto c = std::make_shared<tls::Config>();
    c->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    c->NextProtos = {"h2"};
    return c;
  }();
  // Counted on accept, before the TLS handshake, so a connection that fails the handshake is
  // counted too.
  std::atomic<int> connections{0};
  std::atomic<size_t> received{0};
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> requests;
  std::vector<std::string> bodies;
  // Declared last so that it is destroyed first, while the members its handler uses are still
  // alive.
  test::AcceptServer server{[this](net::ConnPtr raw) -> Task<void> {
    connections++;
    auto c = tls::Conn::Server(raw, config);
    if (co_await c->Handshake()) co_return;
    test::H2ServerConn s(c);
    s.received = &received;
    co_await test::gun::ServeGun(s, {});
    std::lock_guard lk(mu);
    for (const auto& [id, r] : s.Requests()) {
      requests.push_back(r.headers);
      // Pushed together with the headers under one lock, so index i means the same stream in both
      // vectors.
      bodies.push_back(r.body);
    }
  }};
};

// What a stream reads back from the echoing peer until it holds n bytes.
Task<std::string> ReadBack(net::ConnPtr c, size_t n) {
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
  // May return more than n bytes if the last read brings extra, and fewer after an error or the
  // deadline; the caller's comparison then shows what did arrive.
  std::string got;
  std::vector<uint8_t> buf(4096);
  while (got.size() < n) {
    IoResult r = co_await c->Read(buf);
    // Appended before the error is looked at, since a read can deliver its last bytes together
    // with an error.
    got.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) break;
  }
  co_return got;
}

// Opens four streams on two connections: two TCP and one UDP on the shared transport, then one TCP
// on a private connection. The counts are checked while the streams are open, the recorded
// requests after everything is closed.
TEST(TrojanE2E, GrpcSharedAndPrivateTransports) {
  TlsGunServer srv;
  TrojanOption o = TrojanBasic();
  o.Port = srv.server.Port();
  o.Network = "grpc";
  o.SNI = "localhost";
  // Pins the digest of the server's own leaf certificate, so the test certificate is accepted
  // without SkipCertVerify.
  o.Fingerprint = tls::test::Sha256Hex(srv.pki.leaf.der);
  o.GrpcOpts.GrpcServiceName = "tj";
  std::shared_ptr<Trojan> t = *NewTrojan(o);
  const std::string header = ConnectHeader("pw");

  // Two connections without dial options: two streams on one connection.
  std::vector<constant::ConnPtr> conns;
  for (int i = 0; i < 2; ++i) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::ConnPtr> c = BlockOn(t->DialContext(ctx, ExampleTarget(), {}));
    // Cancelled as soon as the dial returns: the write and read that follow show that the stream
    // does not depend on the dial's context.
    cancel();
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Chains(), constant::Chain{"t"});
    IoResult w = BlockOn((*c)->Write(std::span(reinterpret_cast<const uint8_t*>("ping"), 4)));
    ASSERT_FALSE(w.err) << w.err.Message();
    // The peer echoes the header as well, so 76 + 4 = 80 bytes come back, and the header must be
    // first.
    EXPECT_EQ(BlockOn(ReadBack(*c, header.size() + 4)), header + "ping");
    // Kept so that the first stream is still open when the second is dialled; both must then share
    // a connection.
    conns.push_back(*c);
  }
  EXPECT_EQ(srv.connections.load(), 1);
  EXPECT_EQ(t->GrpcTransport()->Connections(), 1u);

  // UDP on the shared transport: the header with command 3, then frames.
  auto [uctx, ucancel] = WithTimeout(Context::Background(), 10s);
  Result<constant::PacketConnPtr> pc = BlockOn(t->ListenPacketContext(uctx, ExampleTarget(constant::NetWork::UDP), {}));
  ucancel();
  ASSERT_TRUE(pc.ok()) << pc.error().Message();
  IoResult w = BlockOn((*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>("dns?"), 4),
                                      net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"))));
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(srv.connections.load(), 1);

  // With the caller's dial options: a private HTTP/2 connection of its own.
  auto [pctx, pcancel] = WithTimeout(Context::Background(), 10s);
  // Which option is passed does not matter, only that the list is not empty; turning Fast Open off
  // leaves an ordinary dial.
  Result<constant::ConnPtr> priv = BlockOn(t->DialContext(pctx, ExampleTarget(), {dialer::WithTFO(false)}));
  pcancel();
  ASSERT_TRUE(priv.ok()) << priv.error().Message();
  (void)BlockOn((*priv)->Write(std::span(reinterpret_cast<const uint8_t*>("solo"), 4)));
  EXPECT_EQ(BlockOn(ReadBack(*priv, header.size() + 4)), header + "solo");
  EXPECT_EQ(srv.connections.load(), 2);
  // The private connection must not be counted among those of the shared transport.
  EXPECT_EQ(t->GrpcTransport()->Connections(), 1u);

  for (auto& c : conns) (void)c->Close();
  (void)(*priv)->Close();
  (void)(*pc)->Close();
  // The server records its requests only when a connection ends, so every holder has to go: the
  // connections, the two results, which are overwritten with an empty error, and the adapter with
  // its shared transport.
  conns.clear();
  priv = Error();
  pc = Error();
  t.reset();
  ASSERT_TRUE(test::WaitUntil([&] {
    std::lock_guard lk(srv.mu);
    // Two echoed connects, one UDP association and one private connect.
    return srv.requests.size() == 4;
  }));
  std::lock_guard lk(srv.mu);
  const std::string udp_header = Sha224Hex("pw") + "\r\n\x03\x03\x0b" + "example.com" + std::string("\x00\x50", 2) + "\r\n";
  const std::string frame = std::string("\x01\x0a\x00\x00\x01\x00\x35\x00\x04\r\n", 11) + "dns?";
  int udp = 0;
  for (size_t i = 0; i < srv.requests.size(); ++i) {
    // The service name "tj" becomes the first part of the path, and the SNI becomes the authority.
    EXPECT_EQ(srv.requests[i][":path"], "/tj/Tun");
    EXPECT_EQ(srv.requests[i][":authority"], "localhost");
    const std::string& body = srv.bodies[i];
    // Each write is a gRPC message of its own: the header, then the frame.
    const size_t at = body.find(udp_header);
    // Searched for rather than compared whole, because gRPC message framing lies between the two
    // parts. Starting after the header also requires the frame to follow it.
    if (at != std::string::npos && body.find(frame, at + udp_header.size()) != std::string::npos) udp++;
  }
  EXPECT_EQ(udp, 1);
}

// A small Trojan server side behind the gRPC test server (TLS, ALPN h2):
// each stream's messages are unwrapped, the request header checked, then a
// connect stream's bytes are echoed and each UDP frame is answered from its
// own address with its payload ("re:" in front of a short one). The sizes of the UDP
// frames it received are kept.
struct TrojanGunServer {
  // Set by the test before the first dial; the handlers only read it.
  std::string password_hex;
  tls::test::TestPKI pki = tls::test::MakePKI();
  std::shared_ptr<tls::Config> config = [this] {
    auto c = std::make_shared<tls::Config>();
    c->Certificates.push_back(*tls::X509KeyPair(pki.ChainPEM(), pki.leaf.key_pem));
    c->NextProtos = {"h2"};
    return c;
  }();
  std::mutex mu;
  std::vector<size_t> udp_frames;
  std::atomic<int> bad_headers{0};

  // Progress of one stream between calls of Serve. Input arrives in arbitrary pieces, so a header
  // or frame may be completed several calls after it began.
  struct Stream {
    size_t consumed = 0;  // body bytes fed to the decoder
    transport::gun::MessageDecoder decoder;
    std::string payload;  // unwrapped bytes
    size_t used = 0;      // of the payload, answered
    uint8_t command = 0;  // 0 until the header is read
  };

  // Reserves the largest header, lets PutGunHeader write what this payload size needs, then cuts
  // the buffer to that length so no padding precedes the payload.
  static std::string Message(std::string_view payload) {
    std::string m(transport::gun::kGunFrontHeadroom, '\0');
    const size_t n = transport::gun::PutGunHeader(std::span(reinterpret_cast<uint8_t*>(m.data()), m.size()),
                                                  payload.size());
    m.resize(n);
    return m + std::string(payload);
  }

  // Called after each input with all requests of the connection. For each stream it unwraps the
  // new body bytes, reads the request header once, then echoes or answers frames. An incomplete
  // piece is left in place and tried again on the next call.
  void Serve(test::H2ServerConn& c, std::map<int32_t, Stream>& streams) {
    for (const auto& [id, r] : c.Requests()) {
      Stream& st = streams[id];
      // The request body keeps growing from its start, so only the part beyond consumed is new.
      std::span<const uint8_t> in(reinterpret_cast<const uint8_t*>(r.body.data()) + st.consumed,
                                  r.body.size() - st.consumed);
      while (!in.empty()) {
        transport::gun::MessageDecoder::Out out = st.decoder.Feed(in);
        st.payload.append(reinterpret_cast<const char*>(out.payload.data()), out.payload.size());
        st.consumed += out.used;
        in = in.subspan(out.used);
        // Stops on a decoder error, and also when nothing was used, which would otherwise loop for
        // ever.
        if (out.used == 0 || out.err) break;
      }
      const auto bytes = [&st](size_t from) {
        return std::span(reinterpret_cast<const uint8_t*>(st.payload.data()) + from, st.payload.size() - from);
      };
      if (st.command == 0) {
        // The target starts at offset 59: 56 digits, CRLF and the command byte.
        if (st.payload.size() < 59) continue;
        const transport::socks5::Addr target = transport::socks5::SplitAddr(bytes(59));
        // Waits for the closing CRLF too. For example.com:80 the address takes 1 + 1 + 11 + 2 = 15
        // bytes, so 59 + 15 + 2 = 76 are needed.
        if (target.Empty() || st.payload.size() < 59 + target.Size() + 2) continue;
        // A wrong header is only counted and the stream is still served, so the mismatch shows up
        // in the final check rather than as a client that waits for its deadline.
        if (st.payload.substr(0, 56) != password_hex || st.payload.substr(56, 2) != "\r\n") bad_headers++;
        // Setting a nonzero command also marks the header as read, so later calls go straight to
        // the payload.
        st.command = static_cast<uint8_t>(st.payload[58]);
        st.used = 59 + target.Size() + 2;
      }
      if (st.command == transport::trojan::CommandTCP && st.used < st.payload.size()) {
        c.Append(id, Message(std::string_view(st.payload).substr(st.used)));
        st.used = st.payload.size();
      }
      // One input may complete several frames; the loop ends at the first whose head or payload
      // has not fully arrived.
      while (st.command == transport::trojan::CommandUDP) {
        const transport::trojan::FrameHead head = transport::trojan::ParseFrameHead(bytes(st.used));
        if (head.need > 0 || head.err || st.payload.size() < st.used + head.size + head.length) break;
        // Short payloads get "re:" in front; long ones come back as they are
        // (a reply frame holds at most 8192 bytes).
        const std::string body =
            (head.length < 100 ? "re:" : "") + st.payload.substr(st.used + head.size, head.length);
        {
          std::lock_guard lk(mu);
          udp_frames.push_back(head.length);
        }
        // The reply repeats the request's address, so the client sees the answer coming from where
        // it sent the datagram.
        std::string frame(head.addr.Bytes().begin(), head.addr.Bytes().end());
        // The length is big-endian: 8192 is 0x2000 and goes out as the bytes 0x20 and 0x00.
        frame += {static_cast<char>(body.size() >> 8), static_cast<char>(body.size() & 0xff), '\r', '\n'};
        c.Append(id, Message(frame + body));
        // Advances by the size of the request's frame, not of the reply, which is three bytes
        // longer when "re:" was added.
        st.used += head.size + head.length;
      }
    }
  }

  test::AcceptServer server{[this](net::ConnPtr raw) -> Task<void> {
    auto t = tls::Conn::Server(raw, config);
    if (co_await t->Handshake()) co_return;
    test::H2ServerConn s(t);
    // Kept per connection because HTTP/2 stream ids start again on each one; shared between
    // connections, they would mix up two streams.
    std::map<int32_t, Stream> streams;
    // The response headers go out when the request's headers arrive, ahead of the body data that
    // Serve appends later.
    s.on_headers = [](test::H2ServerConn& c, const test::H2ServerConn::Req& r) {
      c.Respond(r.id, 200, "", true, {{"content-type", "application/grpc"}});
    };
    s.after_input = [this, &streams](test::H2ServerConn& c) -> Task<void> {
      Serve(c, streams);
      co_await c.Flush();
    };
    co_await s.Run();
  }};
};

// Runs the same TCP and UDP exchange over the shared transport and over private connections, and
// expects the same results from both.
TEST(TrojanE2E, GrpcRoundTrips) {
  TrojanGunServer srv;
  srv.password_hex = Sha224Hex("pw");
  TrojanOption o = TrojanBasic();
  o.Port = srv.server.Port();
  o.Network = "grpc";
  o.SkipCertVerify = true;
  o.UDP = true;
  std::shared_ptr<Trojan> t = *NewTrojan(o);
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared transport" : "private transport");
    std::vector<dialer::Option> opts;
    if (!shared) opts.push_back(dialer::WithTFO(false));
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Result<constant::ConnPtr> c = BlockOn(t->DialContext(ctx, ExampleTarget(), opts));
    ASSERT_TRUE(c.ok()) << c.error().Message();
    (void)BlockOn((*c)->Write(std::span(reinterpret_cast<const uint8_t*>("hello"), 5)));
    EXPECT_EQ(BlockOn(ReadBack(*c, 5)), "hello");
    (void)(*c)->Close();

    Result<constant::PacketConnPtr> pc = BlockOn(t->ListenPacketContext(ctx, ExampleTarget(constant::NetWork::UDP), opts));
    // Both dials of this round use the one context, so it is cancelled only after the second.
    cancel();
    ASSERT_TRUE(pc.ok()) << pc.error().Message();
    const net::Addr dns = net::Addr::Udp(*AddrPort::Parse("10.0.0.1:53"));
    const std::string big(20000, 'x');
    for (const std::string& q : {std::string("q1"), big}) {
      IoResult w = BlockOn((*pc)->WriteTo(std::span(reinterpret_cast<const uint8_t*>(q.data()), q.size()), dns));
      ASSERT_FALSE(w.err) << w.err.Message();
    }
    const std::string got = BlockOn([](constant::PacketConnPtr pc) -> Task<std::string> {
      (void)pc->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      std::string out;
      // Larger than the 8192 bytes a frame can hold, so no reply is cut short.
      std::vector<uint8_t> buf(9000);
      for (int i = 0; i < 4; ++i) {  // "q1", then the big one's three frames
        net::PacketResult r = co_await pc->ReadFrom(buf);
        if (r.err) co_return out + "error: " + r.err.Message();
        out += std::to_string(r.n) + (r.n < 10 ? ":" + std::string(buf.begin(), buf.begin() + r.n) : "") + " from " +
               r.addr.String() + "; ";
      }
      co_return out;
    }(*pc));
    EXPECT_EQ(got, "5:re:q1 from 10.0.0.1:53; 8192 from 10.0.0.1:53; 8192 from 10.0.0.1:53; 3616 from 10.0.0.1:53; ");
    (void)(*pc)->Close();
  }
  std::lock_guard lk(srv.mu);
  // A datagram of 20000 bytes left as frames of 8192, 8192 and 3616.
  EXPECT_EQ(srv.udp_frames, (std::vector<size_t>{2, 8192, 8192, 3616, 2, 8192, 8192, 3616}));
  EXPECT_EQ(srv.bad_headers.load(), 0);
}

// The dial-side texts of the Trojan, HTTP and SOCKS5 adapters, in one table.
TEST(OutboundTexts, DialFailures) {
  // Nothing listens on this port, so dials to it fail at the TCP connect.
  const uint16_t closed = test::FreeTcpPort();
  // Accepts and reads but never answers. The REALITY case needs its TCP connect to succeed, so
  // that the error comes from setting up the stream.
  test::AcceptServer silent([](net::ConnPtr c) -> Task<void> {
    uint8_t b[64];
    while (!(co_await c->Read(b)).err) {
    }
  });
  const std::string closed_addr = "127.0.0.1:" + std::to_string(closed);
  const std::string silent_addr = "127.0.0.1:" + std::to_string(silent.Port());
  auto http = [](uint16_t port, std::string proxy) {
    HttpOption o;
    o.Name = "h";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.Basic.DialerProxy = std::move(proxy);
    return std::shared_ptr<constant::ProxyAdapter>(*NewHttp(o));
  };
  auto socks = [](uint16_t port, std::string proxy) {
    Socks5Option o;
    o.Name = "s";
    o.Server = "127.0.0.1";
    o.Port = port;
    o.UDP = true;
    o.Basic.DialerProxy = std::move(proxy);
    return std::shared_ptr<constant::ProxyAdapter>(*NewSocks5(o));
  };
  auto trojan = [](uint16_t port, std::string proxy, bool reality = false) {
    TrojanOption o = TrojanBasic();
    o.Port = port;
    o.UDP = true;
    o.Basic.DialerProxy = std::move(proxy);
    if (reality) {
      // A key of 32 bytes gets through NewTrojan, so the lack of a client fingerprint is noticed
      // only when dialling.
      std::array<uint8_t, 32> key{};
      key[0] = 1;
      o.RealityOpts.PublicKey = utils::EncodeBase64(key, utils::kRawURLEncoding);
    }
    return std::shared_ptr<constant::ProxyAdapter>(*NewTrojan(o));
  };
  struct Case {
    std::string name;
    std::shared_ptr<constant::ProxyAdapter> adapter;
    bool udp;
    std::string prefix;  // the error text starts with it
  } cases[] = {
      {"http, nothing listens", http(closed, ""), false, closed_addr + " connect error: "},
      {"http, dialer-proxy unknown", http(closed, "nope"), false, "proxyName[nope] not found"},
      {"http, UDP", http(closed, ""), true, "no support"},
      {"socks5, nothing listens", socks(closed, ""), false, closed_addr + " connect error: "},
      {"socks5 UDP, nothing listens", socks(closed, ""), true, closed_addr + " connect error: "},
      {"socks5, dialer-proxy unknown", socks(closed, "nope"), false, "proxyName[nope] not found"},
      {"socks5 UDP, dialer-proxy unknown", socks(closed, "nope"), true, "proxyName[nope] not found"},
      {"trojan, nothing listens", trojan(closed, ""), false, closed_addr + " connect error: "},
      {"trojan UDP, nothing listens", trojan(closed, ""), true, closed_addr + " connect error: "},
      {"trojan, dialer-proxy unknown", trojan(closed, "nope"), false, "proxyName[nope] not found"},
      {"trojan UDP, dialer-proxy unknown", trojan(closed, "nope"), true, "proxyName[nope] not found"},
      {"trojan, REALITY without a client fingerprint", trojan(silent.Port(), "", true), false,
       silent_addr + " connect error: REALITY needs the fingerprinted TLS client, please set a client-fingerprint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 10s);
    Error err;
    if (c.udp) {
      Result<constant::PacketConnPtr> pc = BlockOn(c.adapter->ListenPacketContext(ctx, ExampleTarget(constant::NetWork::UDP), {}));
      if (pc.ok()) (void)(*pc)->Close();
      // An unexpected success becomes an empty error, which the assertion below rejects.
      err = pc.ok() ? Error() : pc.error();
    } else {
      Result<constant::ConnPtr> conn = BlockOn(c.adapter->DialContext(ctx, ExampleTarget(), {}));
      if (conn.ok()) (void)(*conn)->Close();
      err = conn.ok() ? Error() : conn.error();
    }
    cancel();
    ASSERT_TRUE(err);
    // Searching backwards from position 0 can match only at the start, so this tests the prefix;
    // whatever follows, such as the system's own wording, is left open.
    EXPECT_EQ(err.Message().rfind(c.prefix, 0), 0u) << err.Message();
  }
  // SOCKS5 carries no UDP through a caller's dialer.
  Result<constant::PacketConnPtr> pc =
      BlockOn(socks(closed, "")->ListenPacketWithDialer(Context::Background(), nullptr, ExampleTarget()));
  // The null dialer shows that the refusal comes without a dial.
  ASSERT_FALSE(pc.ok());
  EXPECT_TRUE(pc.error().Is(constant::ErrNotSupport));
}

}  // namespace
}  // namespace core::adapter::outbound
