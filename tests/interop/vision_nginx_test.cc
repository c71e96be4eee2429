// HTTPS through VLESS + Vision: our client, behind REALITY, to the Vision
// test server, and on to nginx serving a 4 MiB file over TLS 1.3, TLS 1.2 or
// plain HTTP. The body must arrive intact (SHA-256); only inner TLS 1.3
// moves both directions to the raw socket.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/common/utils/fastrand.h"
#include "core/component/tls/conn.h"
#include "core/component/tls/test_certs.h"
#include "core/testing/peer.h"
#include "core/testing/require.h"
#include "core/transport/vless/vision/vision.h"
#include "core/transport/vless/vless.h"
#include "core/transport/vmess/tls.h"
#include "tests/reality_server/server.h"
#include "tests/vision_server/server.h"

namespace core::transport::vless {
namespace {

using namespace std::chrono_literals;
namespace rs = core::test::reality;
namespace vs = core::test::vision;

// One nginx and one REALITY server are started for the whole test, and Get is run against them
// once per inner protocol. Get stacks the layers from the bottom up: TCP, REALITY, VLESS with
// Vision, then TLS to nginx unless the case is plain, and sends a single GET over the top one. It
// reports failures in the returned Fetch, next to the body and the two flags that tell whether
// Vision left each direction to the raw socket. The id below is used on both sides: as text by the
// client, mapped to 16 bytes for the server.
constexpr std::string_view kVisionUser = "5f0e3a52-8f5e-4d7b-9b1e-2c4a6d8e0f12";
constexpr size_t kFileSize = 4 << 20;

// Picks what runs inside the tunnel. The two TLS values differ just in the client's highest
// version, since nginx offers 1.2 and 1.3 on the same port; kPlain skips the inner handshake.
enum class Inner { kTLS13, kTLS12, kPlain };

std::string Sha256(std::string_view b) {
  uint8_t md[32];
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

// The flags stay false when Get returns before the transfer, so they mean something just for a
// fetch that got as far as reading.
struct Fetch {
  Error err;
  std::string body;
  bool write_direct = false, read_direct = false;
};

Task<Fetch> Get(uint16_t reality_port, rs::Key32 pub, uint16_t nginx_port, Inner inner) {
  Fetch out;
  asio::ip::tcp::socket s(co_await asio::this_coro::executor);
  // With as_tuple a refused connection comes back as an error code instead of an exception, so it
  // can be put into out.err like the later failures.
  auto [ec] = co_await s.async_connect({asio::ip::address_v4::loopback(), reality_port},
                                       asio::as_tuple(asio::use_awaitable));
  if (ec) {
    out.err = Error::FromCode(ec);
    co_return out;
  }
  // The deadline set on this bottom connection is one point in time 60 s ahead, not a limit per
  // read, so both handshakes and the download draw on the same minute.
  net::ConnPtr tcp = net::TcpConn::New(std::move(s));
  (void)tcp->SetDeadline(std::chrono::steady_clock::now() + 60s);
  vmess::TLSConfig tc;
  tc.Host = "example.com";
  tc.ClientFingerprint = "chrome";
  // The short id must be among the server's short_ids, and pub must belong to the private key the
  // server was given.
  tc.Reality = tls::reality::RealityConfig{pub, {0x0C}};
  Task<Result<net::ConnPtr>> hs = vmess::StreamTLSConn(Context::Background(), tcp, tc);
  Result<net::ConnPtr> stream = co_await std::move(hs);
  if (!stream.ok()) {
    out.err = stream.error();
    co_return out;
  }
  auto addons = std::make_shared<Addons>();
  addons->Flow = std::string(XRV);
  auto client = Client::NewClient(kVisionUser, addons);
  DstAddr dst;
  dst.AddrType = AtypDomainName;
  // The domain form is a length byte followed by the name: 9, then the nine letters of
  // "localhost".
  dst.Addr = {9, 'l', 'o', 'c', 'a', 'l', 'h', 'o', 's', 't'};
  dst.Port = nginx_port;
  Result<net::ConnPtr> vc = (*client)->StreamConn(*stream, dst);
  if (!vc.ok()) {
    out.err = vc.error();
    co_return out;
  }
  // A second pointer to the same connection is kept because c may be replaced by the inner TLS
  // connection below, while the two flags are asked of the Vision layer.
  auto vision = std::dynamic_pointer_cast<vision::Conn>(*vc);
  net::ConnPtr c = *vc;
  if (inner != Inner::kPlain) {
    auto cfg = std::make_shared<tls::Config>();
    // Get is not handed the test PKI, so it has nothing to verify nginx's certificate against.
    cfg->InsecureSkipVerify = true;
    cfg->ServerName = "localhost";
    // The request below is HTTP/1.1 text, so no other protocol may be negotiated.
    cfg->NextProtos = {"http/1.1"};
    cfg->MaxVersion = inner == Inner::kTLS13 ? tls::VersionTLS13 : tls::VersionTLS12;
    auto t = tls::Conn::Client(c, cfg);
    Error e = co_await t->Handshake();
    if (e) {
      out.err = e;
      co_return out;
    }
    c = t;
  }
  // "Connection: close" makes nginx end the connection after the file. The read loop depends on
  // that: it runs until EOF and does not look at Content-Length.
  const std::string req = "GET /big.bin HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  IoResult w = co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
  if (w.err) {
    out.err = w.err;
    co_return out;
  }
  std::string resp;
  std::vector<uint8_t> buf(65536);
  for (;;) {
    IoResult r = co_await c->Read(buf);
    // The bytes are appended before the error is checked, so data that arrives together with EOF
    // is kept.
    resp.append(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
    if (r.err) {
      // EOF is the normal end. Another error is recorded, but what came before it is still parsed,
      // so the test can also show how much of the body arrived.
      if (!r.err.Is(ErrEOF)) out.err = r.err;
      break;
    }
  }
  // Asked after the transfer, because the switch to the raw socket takes place while data flows,
  // and before Close.
  out.write_direct = vision->WriterReplaceable();
  out.read_direct = vision->ReaderReplaceable();
  (void)c->Close();
  const size_t head = resp.find("\r\n\r\n");
  if (head == std::string::npos || !resp.starts_with("HTTP/1.1 200")) {
    // An earlier read error is the likelier cause of a bad head, so it is not overwritten. The
    // quoted response is cut to 200 bytes.
    if (!out.err) out.err = Error::New("bad response: " + resp.substr(0, 200));
    co_return out;
  }
  out.body = resp.substr(head + 4);
  co_return out;
}

TEST(VisionNginx, HTTPSThroughVision) {
  REQUIRE_PEER("nginx");
  core::test::TempDir dir;
  const tls::test::TestPKI pki = tls::test::MakePKI();
  std::string file(kFileSize, '\0');
  // Random content makes a lost, repeated or swapped block show up in the digest, which a file of
  // zeros would hide when the length stays the same.
  utils::FastRandRead({reinterpret_cast<uint8_t*>(file.data()), file.size()});
  dir.Write("www/big.bin", file);
  const std::string chain = dir.Write("chain.pem", pki.ChainPEM());
  const std::string key = dir.Write("key.pem", pki.leaf.key_pem);
  const uint16_t tls_port = core::test::FreeTcpPort(), plain_port = core::test::FreeTcpPort();
  const std::string d = dir.Path();
  // The pid file, logs and temporary paths all point into the test's folder, so nginx needs no
  // system directories. Without daemon and master mode it stays the one process that Peer started.
  dir.Write("nginx.conf",
            "daemon off; master_process off; pid " + d + "/nginx.pid; error_log " + d + "/error.log;\n" +
                "events { worker_connections 64; }\n"
                "http { access_log off; client_body_temp_path " + d + "; proxy_temp_path " + d + ";\n" +
                "fastcgi_temp_path " + d + "; uwsgi_temp_path " + d + "; scgi_temp_path " + d + ";\n" +
                " server { listen 127.0.0.1:" + std::to_string(tls_port) + " ssl; ssl_certificate " + chain +
                "; ssl_certificate_key " + key + "; ssl_protocols TLSv1.2 TLSv1.3; root " + d + "/www; }\n" +
                " server { listen 127.0.0.1:" + std::to_string(plain_port) + "; root " + d + "/www; } }\n");
  // The -e option names the log for errors that occur before the configuration's own error_log is
  // in effect.
  core::test::Peer nginx({"nginx", "-e", d + "/early-error.log", "-p", d, "-c", d + "/nginx.conf"}, d);
  ASSERT_TRUE(nginx.WaitForTcpPort(tls_port, 10s)) << nginx.Output();
  ASSERT_TRUE(nginx.WaitForTcpPort(plain_port, 10s)) << nginx.Output();

  // The pair is private key first, public key second: the server gets the first, Get the second.
  const auto keys = rs::NewX25519KeyPair();
  const vs::UUID16 uuid = utils::UUIDMap(kVisionUser)->Bytes();
  vs::Stats stats;
  rs::ServerOptions opts = vs::RealityVisionOptions(keys.first, uuid, stats);
  opts.short_ids = {{0x0C}};
  rs::Server reality(opts);

  struct Case {
    std::string name;
    Inner inner;
    uint16_t port;
  };
  const std::vector<Case> cases = {
      {"TLS 1.3", Inner::kTLS13, tls_port}, {"TLS 1.2", Inner::kTLS12, tls_port}, {"plain", Inner::kPlain, plain_port}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fetch f = BlockOn(Get(reality.Port(), keys.second, c.port, c.inner));
    EXPECT_TRUE(f.err.IsNil()) << f.err.Message();
    EXPECT_EQ(f.body.size(), file.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print raw digest bytes; the size
    // check above gives the readable hint.
    EXPECT_TRUE(Sha256(f.body) == Sha256(file));
    // For TLS 1.2 and plain HTTP both flags must be false: staying wrapped is checked just as
    // strictly as switching.
    const bool direct = c.inner == Inner::kTLS13;
    EXPECT_EQ(f.write_direct, direct);
    EXPECT_EQ(f.read_direct, direct);
  }
}

}  // namespace
}  // namespace core::transport::vless
