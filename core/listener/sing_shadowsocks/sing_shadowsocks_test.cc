/*
 * Runs the listener on loopback against Shadowsocks clients and checks what arrives in its queue.
 * New gets a HoldQueue for TCP, SendRequest plays the client, and the test waits until one item is
 * held before it reads the metadata under the queue's lock. The inbound name tells which server
 * took the connection, as the older one leaves it empty. The listener is closed first and the held
 * connections after it. The other tests need no client: they look at errors, address order and URL
 * parsing.
 */
#include "core/listener/sing_shadowsocks/sing_shadowsocks.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/common/net/buffered_conn.h"
#include "core/testing/loopback.h"
#include "core/testing/peer.h"
#include "core/testing/wait.h"
#include "core/transport/shadowsocks/core/cipher.h"
#include "core/transport/shadowsocks/core/method.h"

namespace core::listener::sing_shadowsocks {
namespace {

using namespace std::chrono_literals;
namespace socks5 = transport::socks5;
namespace ss = transport::shadowsocks;

class HoldQueue final : public constant::QueueSender<constant::ConnContextPtr> {
 public:
  Task<void> Send(constant::ConnContextPtr item) override {
    std::lock_guard lock(mu);
    items.push_back(std::move(item));
    co_return;
  }
  size_t Size() {
    std::lock_guard lock(mu);
    return items.size();
  }
  // Ends what the listener handed over (the bridge waits for that).
  void CloseAll() {
    std::lock_guard lock(mu);
    for (auto& c : items) (void)c->Conn()->Close();  // teardown
  }
  // Public because the tests lock it themselves to read items. CloseAll and Size take it too and a
  // std::mutex is not recursive, so a test must leave its locked block before it calls them.
  std::mutex mu;
  std::vector<constant::ConnContextPtr> items;
};

uint16_t PortOf(const net::Addr& a) { return a.Port(); }

// A client of method sends one request for example.com:80 and a byte.
Error SendRequest(const std::string& method, const std::string& password, uint16_t port) {
  // The lambda captures by reference, which holds because BlockOn runs the coroutine to its end
  // before SendRequest returns.
  return BlockOn([&]() -> Task<Error> {
    auto raw = co_await test::DialLoopback(port);
    if (!raw.ok()) co_return raw.error();
    Result<ss::CipherPtr> c = ss::PickCipher(method, {}, password);
    if (!c.ok()) co_return c.error();
    net::ConnPtr conn = std::make_shared<ss::EarlyConn>((*c)->StreamConn(*raw), socks5::ParseAddr("example.com:80"));
    const uint8_t x = 'x';
    IoResult w = co_await conn->Write(std::span(&x, 1));
    co_return w.err;  // the connection stays with the listener's queue
  }());
}

TEST(SingShadowsocks, MethodsPickTheirServer) {
  // The two names differ where the listener's spelling is not the client's: "AES-128-GCM" is
  // served to an aes-128-gcm client, and "none" to a dummy one. An empty in_name marks the older
  // server.
  struct Case {
    const char* method;
    const char* client;  // the client's cipher
    const char* in_name;
  } cases[] = {
      {"aes-128-gcm", "aes-128-gcm", "DEFAULT-SHADOWSOCKS"},
      {"AES-128-GCM", "aes-128-gcm", ""},  // not in the service's list: the older server
      {"chacha20-ietf-poly1305", "chacha20-ietf-poly1305", "DEFAULT-SHADOWSOCKS"},
      {"none", "dummy", "DEFAULT-SHADOWSOCKS"},
      {"dummy", "dummy", ""},
      {"rc4-md5", "rc4-md5", ""},
      {"aes-256-cfb", "aes-256-cfb", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    auto tcp = std::make_shared<HoldQueue>();
    // Port 0 lets the system choose, so the port to dial has to come from AddrList. With UDP off
    // there is one address, and the UDP queue can be null.
    Result<std::unique_ptr<constant::MultiAddrListener>> l =
        New({true, "127.0.0.1:0", "pw", c.method, false}, tcp, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const std::vector<net::Addr> addrs = (*l)->AddrList();
    ASSERT_EQ(addrs.size(), 1u);
    Error err = SendRequest(c.client, "pw", PortOf(addrs[0]));
    EXPECT_TRUE(err.IsNil()) << err.Message();
    // The client's write can finish before the listener has decoded the request and queued it,
    // hence the wait.
    ASSERT_TRUE(test::WaitUntil([&] { return tcp->Size() == 1; }));
    {
      std::lock_guard lock(tcp->mu);
      const auto md = tcp->items[0]->Metadata();
      EXPECT_EQ(md->Type, constant::Type::ShadowSocks);
      EXPECT_EQ(md->InName, c.in_name);
      EXPECT_EQ(md->Host, "example.com");
      EXPECT_EQ(md->DstPort, 80);
    }
    // Close ends accepting.
    EXPECT_TRUE(BlockOn((*l)->Close()).IsNil());
    tcp->CloseAll();
    EXPECT_FALSE(BlockOn(test::DialLoopback(PortOf(addrs[0]))).ok());
  }
}

TEST(SingShadowsocks, AdditionsReplaceTheDefaultName) {
  auto tcp = std::make_shared<HoldQueue>();
  Result<std::unique_ptr<constant::MultiAddrListener>> l =
      New({true, "127.0.0.1:0", "pw", "aes-256-gcm", false}, tcp, nullptr, {adapter::inbound::WithInName("ss-in")});
  ASSERT_TRUE(l.ok()) << l.error().Message();
  ASSERT_TRUE(SendRequest("aes-256-gcm", "pw", PortOf((*l)->AddrList()[0])).IsNil());
  ASSERT_TRUE(test::WaitUntil([&] { return tcp->Size() == 1; }));
  {
    std::lock_guard lock(tcp->mu);
    EXPECT_EQ(tcp->items[0]->Metadata()->InName, "ss-in");
  }
  EXPECT_TRUE(BlockOn((*l)->Close()).IsNil());
  tcp->CloseAll();
}

TEST(SingShadowsocks, Failures) {
  // The cases stop New at different steps: foo is unlisted and fails in the older server,
  // aes-128-gcm-siv is listed but refused by the service, the 2022 method wants a base64 key,
  // which "pw" is not, and port "x" fails when the sockets are opened. A null err leaves the
  // message unchecked.
  struct Case {
    const char* method;
    const char* password;
    const char* listen;
    const char* err;
  } cases[] = {
      {"foo", "pw", "127.0.0.1:0", "cipher not supported"},
      {"aes-128-gcm-siv", "pw", "127.0.0.1:0", "unknown method: aes-128-gcm-siv"},
      {"2022-blake3-aes-128-gcm", "pw", "127.0.0.1:0", "decode key: illegal base64 data"},
      {"aes-128-gcm", "pw", "127.0.0.1:x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Result<std::unique_ptr<constant::MultiAddrListener>> l =
        New({true, c.listen, c.password, c.method, true}, nullptr, nullptr);
    ASSERT_FALSE(l.ok());
    if (c.err != nullptr) {
      EXPECT_EQ(l.error().Message(), c.err);
    }
  }
}

// Two addresses with UDP: the TCP listeners first, then the UDP sockets, each
// in address order; a later address that cannot be had frees the earlier.
TEST(SingShadowsocks, AddrListOrder) {
  for (const char* method : {"aes-128-gcm", "rc4-md5"}) {
    SCOPED_TRACE(method);
    // A fixed number is needed because both addresses and both protocols share it; with port 0
    // each socket could get its own.
    const uint16_t port = test::FreeUdpTcpPort();
    const std::string p = std::to_string(port);
    Result<std::unique_ptr<constant::MultiAddrListener>> l =
        New({true, "127.0.0.1:" + p + ",[::1]:" + p, "pw", method, true}, nullptr, nullptr);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    std::vector<std::string> got;
    for (const net::Addr& a : (*l)->AddrList()) got.push_back(a.Network() + " " + a.String());
    EXPECT_EQ(got, (std::vector<std::string>{"tcp 127.0.0.1:" + p, "tcp [::1]:" + p, "udp 127.0.0.1:" + p,
                                             "udp [::1]:" + p}));
    // The same port again behind a free one: fails, and the free one is let go.
    const uint16_t other = test::FreeUdpTcpPort();
    Result<std::unique_ptr<constant::MultiAddrListener>> again =
        New({true, "127.0.0.1:" + std::to_string(other) + ",127.0.0.1:" + p, "pw", method, true}, nullptr, nullptr);
    EXPECT_FALSE(again.ok());
    EXPECT_TRUE(BlockOn((*l)->Close()).IsNil());
    // Binding the other port again shows that the failed New released it, whichever server the
    // method picks.
    Result<std::unique_ptr<constant::MultiAddrListener>> reuse =
        New({true, "127.0.0.1:" + std::to_string(other), "pw", method, true}, nullptr, nullptr);
    ASSERT_TRUE(reuse.ok()) << reuse.error().Message();
    EXPECT_TRUE(BlockOn((*reuse)->Close()).IsNil());
  }
}

TEST(SingShadowsocks, ParseSSURL) {
  // Without a user part, cipher and password stay empty. Percent escapes in the password are
  // decoded, so "p%40ss" comes back as "p@ss".
  struct Case {
    const char* text;
    const char* addr;
    const char* cipher;
    const char* password;
  } cases[] = {
      {"ss://aes-128-gcm:secret@0.0.0.0:8388", "0.0.0.0:8388", "aes-128-gcm", "secret"},
      {"ss://0.0.0.0:8388", "0.0.0.0:8388", "", ""},
      {"ss://rc4-md5:p%40ss@[::]:8388", "[::]:8388", "rc4-md5", "p@ss"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<SSURL> u = ParseSSURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->addr, c.addr);
    EXPECT_EQ(u->cipher, c.cipher);
    EXPECT_EQ(u->password, c.password);
  }
  // A text that is no URL gives an error, not an SSURL with empty fields.
  EXPECT_FALSE(ParseSSURL("not a url").ok());
}

}  // namespace
}  // namespace core::listener::sing_shadowsocks
