#include "core/transport/shadowsocks/core/method.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing/script_conn.h"

namespace core::transport::shadowsocks {
namespace {

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string Str(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

net::Addr Udp(const char* text) { return net::Addr::Udp(*AddrPort::Parse(text)); }

TEST(Method, NamesAreExact) {
  for (const char* name : {"none", "aes-128-gcm", "aes-192-gcm", "aes-256-gcm", "chacha20-ietf-poly1305",
                           "xchacha20-ietf-poly1305", "aes-128-ctr", "aes-192-ctr", "aes-256-ctr", "aes-128-cfb",
                           "aes-192-cfb", "aes-256-cfb", "rc4-md5", "chacha20-ietf", "xchacha20", "chacha20"}) {
    Result<MethodPtr> m = CreateMethod(name, "pw");
    ASSERT_TRUE(m.ok()) << name << ": " << m.error().Message();
    EXPECT_EQ((*m)->Name(), name);
  }
  // Names of other libraries' methods, and the cipher layer's own spellings.
  for (const char* name : {"AES-128-GCM", "dummy", "", "rabbit128-poly1305", "aes-128-gcm-siv", "aegis-128l",
                           "lea-128-gcm", "deoxys-ii-256-128", "aez-384", "2022-blake3-aes-192-gcm"}) {
    Result<MethodPtr> m = CreateMethod(name, "pw");
    ASSERT_FALSE(m.ok()) << name;
    EXPECT_EQ(m.error().Message(), std::string("unknown method: ") + name);
  }
}

TEST(Method, RegisteredFamilyIsFound) {
  RegisterMethod({"test-family-x"}, [](const std::string& name, std::string_view pw) -> Result<MethodPtr> {
    if (pw.empty()) return Error::New("empty key");
    Result<CipherPtr> c = PickCipher("dummy", {}, "");
    return MethodPtr(std::make_shared<CipherMethod>(name, *c));
  });
  Result<MethodPtr> m = CreateMethod("test-family-x", "k");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ((*m)->Name(), "test-family-x");
  EXPECT_EQ(CreateMethod("test-family-x", "").error().Message(), "empty key");
  const std::vector<std::string> names = MethodNames();
  EXPECT_NE(std::find(names.begin(), names.end(), "test-family-x"), names.end());
}

const socks5::Addr kDest = socks5::ParseAddr("example.com:443");

// The immediate wrap writes the header at once, in a write of its own; the
// early wrap writes nothing until the first payload and then both in one
// write (an empty first write sends the header alone).
TEST(Method, ImmediateAndEarlyWrapBytes) {
  const Executor ex = Runtime::Default().NextExecutor();
  MethodPtr none = *CreateMethod("none", "");
  const std::string header = Str(kDest.Bytes());

  auto raw = test::ScriptConn::New(ex);
  Result<net::ConnPtr> c = BlockOn(ex, none->DialConn(raw, kDest));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(raw->WriteCalls(), std::vector<std::string>{header});
  ASSERT_FALSE(BlockOn(ex, (*c)->Write(AsBytes("GET"))).err);
  EXPECT_EQ(raw->WriteCalls(), (std::vector<std::string>{header, "GET"}));

  auto raw2 = test::ScriptConn::New(ex);
  net::ConnPtr e = none->DialEarlyConn(raw2, kDest);
  EXPECT_TRUE(net::NeedHandshake(e));
  EXPECT_EQ(raw2->Written(), "");
  IoResult w = BlockOn(ex, e->Write(AsBytes("GET")));
  EXPECT_EQ(w.n, 3u);
  EXPECT_FALSE(w.err);
  EXPECT_FALSE(net::NeedHandshake(e));
  ASSERT_FALSE(BlockOn(ex, e->Write(AsBytes("more"))).err);
  EXPECT_EQ(raw2->WriteCalls(), (std::vector<std::string>{header + "GET", "more"}));

  auto raw3 = test::ScriptConn::New(ex);
  net::ConnPtr e3 = none->DialEarlyConn(raw3, kDest);
  ASSERT_FALSE(BlockOn(ex, e3->Write({})).err);
  EXPECT_EQ(raw3->WriteCalls(), std::vector<std::string>{header});

  // A failed immediate header write is the wrap's error.
  auto broken = test::ScriptConn::New(ex);
  broken->FailWritesAfter(0, ErrClosed);
  EXPECT_TRUE(BlockOn(ex, none->DialConn(broken, kDest)).error().Is(ErrClosed));
}

// With an AEAD method the early wrap seals header and payload into one
// chunk, which the server side opens as one read.
TEST(Method, EarlyWrapSealsHeaderWithPayload) {
  const Executor ex = Runtime::Default().NextExecutor();
  MethodPtr m = *CreateMethod("aes-128-gcm", "secret");
  auto raw = test::ScriptConn::New(ex);
  net::ConnPtr e = m->DialEarlyConn(raw, kDest);
  ASSERT_FALSE(BlockOn(ex, e->Write(AsBytes("hello"))).err);
  const std::vector<std::string> calls = raw->WriteCalls();
  ASSERT_EQ(calls.size(), 1u);  // the salt and one chunk in one write
  EXPECT_EQ(calls[0].size(), 16 + 2 + 16 + kDest.Size() + 5 + 16) << "one chunk";

  auto server_raw = test::ScriptConn::New(ex);
  server_raw->Data(raw->Written()).Eof();
  net::ConnPtr server = (*PickCipher("aes-128-gcm", {}, "secret"))->StreamConn(server_raw);
  std::vector<uint8_t> buf(100);
  IoResult r = BlockOn(ex, server->Read(buf));
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Str(std::span(buf).first(r.n)), Str(kDest.Bytes()) + "hello");
}

// The packet wrap puts each datagram's address inside, sends to the server
// only, and takes replies from the server only.
TEST(Method, PacketWrap) {
  const Executor ex = Runtime::Default().NextExecutor();
  MethodPtr none = *CreateMethod("none", "");
  auto sock = test::ScriptPacketConn::New(ex);
  const net::Addr server = Udp("10.0.0.9:8388");
  net::PacketConnPtr pc = none->DialPacketConn(net::NewBindPacketConn(sock, server));

  ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes("q"), Udp("1.2.3.4:53"))).err);
  ASSERT_FALSE(BlockOn(ex, pc->WriteTo(AsBytes("r"), net::Addr::Domain("udp", "dns.example", 53))).err);
  std::vector<test::Datagram> sent = sock->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].bytes, Str(socks5::ParseAddr("1.2.3.4:53").Bytes()) + "q");
  EXPECT_EQ(sent[0].addr, server);
  EXPECT_EQ(sent[1].bytes, Str(socks5::ParseAddr("dns.example:53").Bytes()) + "r");

  const std::string from_dns = Str(socks5::ParseAddr("1.2.3.4:53").Bytes());
  sock->Receive(from_dns + "forged", Udp("10.0.0.66:8388"))  // another host
      .Receive(from_dns + "forged", Udp("10.0.0.9:9999"))    // another port
      .Receive("\x09garbage", server)                        // no address
      .Receive(from_dns + "answer", Udp("[::ffff:10.0.0.9]:8388"));
  std::vector<uint8_t> buf(64);
  net::PacketResult r = BlockOn(ex, pc->ReadFrom(buf));
  ASSERT_FALSE(r.err) << r.err.Message();
  EXPECT_EQ(Str(std::span(buf).first(r.n)), "answer");
  EXPECT_EQ(r.addr, Udp("1.2.3.4:53"));

  // With an AEAD method a datagram that fails to open is dropped too.
  MethodPtr aead = *CreateMethod("aes-256-gcm", "k");
  auto sock2 = test::ScriptPacketConn::New(ex);
  net::PacketConnPtr pc2 = aead->DialPacketConn(net::NewBindPacketConn(sock2, server));
  std::vector<uint8_t> sealed(200);
  auto cipher = std::static_pointer_cast<const AeadCipher>(*PickCipher("aes-256-gcm", {}, "k"));
  const std::string plain = from_dns + "ok";
  Result<std::span<uint8_t>> packed = shadowaead::Pack(sealed, AsBytes(plain), *cipher->Method());
  ASSERT_TRUE(packed.ok());
  sock2->Receive(std::string(48, 'x'), server).Receive(Str(*packed), server);
  net::WaitReadResult w = BlockOn(ex, pc2->WaitReadFrom());
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(Str(w.Data()), "ok");
  EXPECT_EQ(w.addr, Udp("1.2.3.4:53"));
  (void)pc->Close();   // teardown
  (void)pc2->Close();  // teardown
}

}  // namespace
}  // namespace core::transport::shadowsocks
