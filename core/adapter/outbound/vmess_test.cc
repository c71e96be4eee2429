#include "core/adapter/outbound/vmess.h"

#include <gtest/gtest.h>

#include <mutex>

#include "core/common/utils/base64.h"
#include "core/common/utils/uuid.h"
#include "core/testing/loopback.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
namespace vm = transport::vmess;

constexpr std::string_view kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";

VmessOption Basic() {
  VmessOption o = VmessOption::WithPresets();
  o.Name = "m";
  o.Server = "127.0.0.1";
  o.Port = 443;
  o.UUID = std::string(kUser);
  o.Cipher = "auto";
  return o;
}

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
  EXPECT_EQ(v->Addr(), "[::1]:443");
  EXPECT_TRUE(v->SupportUDP());
  EXPECT_TRUE(v->SupportUOT());
  EXPECT_EQ(v->SupportWithDialer(), constant::NetWork::All);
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
  o.RealityOpts.ShortID = "zz";
  Result<std::shared_ptr<Vmess>> bad = NewVmess(o);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "invalid REALITY short ID");
}

// What reaches the server first, by transport: the bytes the first reads of
// an accepted connection see before it is closed.
struct Capture {
  std::mutex mu;
  std::string bytes;
  size_t want;
  std::atomic<bool> done{false};
};

TEST(Vmess, FirstBytesOnTheWire) {
  struct Case {
    std::string name;
    std::function<void(VmessOption&)> set;
    std::function<void(const std::string&)> check;
  };
  const vm::Key16 cmd = vm::CmdKey(utils::UUIDMap(kUser)->Bytes());
  const std::vector<Case> cases = {
      {"tcp: an AEAD auth ID with the current time", [](VmessOption&) {},
       [&](const std::string& b) {
         ASSERT_GE(b.size(), 16u);
         vm::Key16 id{};
         std::memcpy(id.data(), b.data(), 16);
         std::optional<int64_t> t = vm::OpenAuthID(cmd, id);
         ASSERT_TRUE(t.has_value());
         const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
         EXPECT_LE(std::abs(*t - now), 5);
       }},
      {"h2 without tls still runs TLS", [](VmessOption& o) { o.Network = "h2"; },
       [](const std::string& b) {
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
    cap->want = 64;
    core::test::AcceptServer server([cap](net::ConnPtr conn) -> Task<void> {
      std::vector<uint8_t> buf(4096);
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 4s);
      for (;;) {
        IoResult r = co_await conn->Read(buf);
        {
          std::lock_guard lock(cap->mu);
          cap->bytes.append(reinterpret_cast<char*>(buf.data()), r.n);
          // A request head is taken whole.
          const bool head = cap->bytes.rfind("GET ", 0) == 0;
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
    m->DstIP = IPAddr::V4(10, 0, 0, 1);
    m->DstPort = 80;
    auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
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
  o.WSOpts.Path = "/ray?ed=2048";
  std::shared_ptr<Vmess> v = *NewVmess(o);
  auto m = std::make_shared<constant::Metadata>();
  m->DstIP = IPAddr::V4(10, 0, 0, 1);
  m->DstPort = 80;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 3s);
  Result<constant::ConnPtr> conn = BlockOn(v->DialContext(ctx, m, {}));
  cancel();
  ASSERT_TRUE(conn.ok()) << conn.error().Message();
  EXPECT_TRUE(net::NeedHandshake(*conn));
  {
    std::lock_guard lock(cap->mu);
    EXPECT_TRUE(cap->bytes.empty());
  }
  const std::string hello = "hello";
  (void)BlockOn([](net::ConnPtr c, std::string s) -> Task<IoResult> {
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
  const std::string name = "Sec-Websocket-Protocol: ";
  const size_t at = head.find(name);
  ASSERT_NE(at, std::string::npos) << head;
  const std::string early = head.substr(at + name.size(), head.find("\r\n", at) - at - name.size());
  std::optional<std::vector<uint8_t>> bytes = utils::DecodeBase64(early, utils::kRawURLEncoding);
  ASSERT_TRUE(bytes.has_value()) << early;
  // The auth ID, the sealed header and one chunk of "hello".
  ASSERT_GT(bytes->size(), 16u + 18 + 8 + 16 + 2 + 5 + 16);
  vm::Key16 id{};
  std::memcpy(id.data(), bytes->data(), 16);
  EXPECT_TRUE(vm::OpenAuthID(vm::CmdKey(utils::UUIDMap(kUser)->Bytes()), id).has_value());
}

}  // namespace
}  // namespace core::adapter::outbound
