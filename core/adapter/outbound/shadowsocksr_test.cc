/*
 * Runs the adapter against in-process servers that speak the same cipher, obfs and protocol, over
 * loopback. One helper turns a server configuration into a client with matching settings, so both
 * ends agree by construction. Each server records its errors and the destinations it was asked for
 * in a shared, mutex-guarded record. The tests compare what the client received with its
 * expectation, and where traffic succeeds they also check that record.
 */
#include "core/adapter/outbound/shadowsocksr.h"

#include <gtest/gtest.h>

#include "core/component/dialer/dialer.h"
#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/testing/wait.h"
#include "tests/ssr_server/protocol_server.h"

namespace core::adapter::outbound {
namespace {

using namespace std::chrono_literals;
using test::ssr::SSRServerConfig;
using test::ssr::SSRServerSeen;
using test::ssr::SSRUdpServer;

// Returns null after recording a failure when the options are refused, so callers must assert on
// the result before using it. ObfsParam is not set from cfg and stays empty.
std::shared_ptr<ShadowSocksR> SsrTo(uint16_t port, const SSRServerConfig& cfg) {
  ShadowSocksROption o;
  o.Name = "ssr";
  o.Server = "127.0.0.1";
  o.Port = port;
  o.Password = cfg.password;
  o.Cipher = cfg.cipher;
  o.Obfs = cfg.obfs;
  o.Protocol = cfg.protocol;
  o.ProtocolParam = cfg.protocol_param;
  o.UDP = true;
  Result<std::shared_ptr<ShadowSocksR>> s = NewShadowSocksR(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? *s : nullptr;
}

// A null ip leaves DstIP unset, so the destination is known by host name only. Passing an empty
// host with an ip gives the other form.
MetadataPtr SsrMetadata(constant::NetWork network, const std::string& host, const char* ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = network;
  m->Host = host;
  if (ip) m->DstIP = IPAddr::ParseOrUnset(ip);
  m->DstPort = port;
  return m;
}

// Each kind of layer at least once: a connection carries 256 KiB both ways
// and the server sees the destination.
TEST(ShadowSocksRAdapter, TCPThroughTheServer) {
  // The values are cipher, password, obfs, protocol and protocol parameter. Both names of the
  // pass-through cipher appear, and one cipher is written in capitals, so names must be accepted
  // in that form as well.
  const SSRServerConfig cases[] = {
      {"none", "pw", "plain", "origin", ""},
      {"rc4-md5", "pw", "http_simple", "auth_sha1_v4", ""},
      {"aes-128-cfb", "pw", "tls1.2_ticket_auth", "auth_aes128_sha1", "31:user"},
      {"chacha20-ietf", "pw", "random_head", "auth_chain_a", ""},
      {"AES-256-CTR", "pw", "http_post", "auth_chain_b", "7:chain user"},
      {"dummy", "pw", "tls1.2_ticket_fastauth", "auth_aes128_md5", ""},
  };
  for (const SSRServerConfig& cfg : cases) {
    SCOPED_TRACE(cfg.cipher + " " + cfg.obfs + " " + cfg.protocol);
    auto seen = std::make_shared<SSRServerSeen>();
    // The handler captures cfg and seen by value, so it owns what it uses however long a
    // connection is being served.
    test::AcceptServer server([cfg, seen](net::ConnPtr c) { return test::ssr::ServeSSRStream(c, cfg, seen); });
    auto s = SsrTo(server.Port(), cfg);
    ASSERT_TRUE(s);
    // The auth_chain_a row dials an IP address and the others a domain name, so both kinds of
    // destination header get through a full stack.
    const bool named = cfg.protocol != "auth_chain_a";
    MetadataPtr m = named ? SsrMetadata(constant::NetWork::TCP, "example.com", nullptr, 443)
                          : SsrMetadata(constant::NetWork::TCP, "", "192.0.2.7", 8080);
    const Error err = BlockOn([&]() -> Task<Error> {
      Task<Result<constant::ConnPtr>> dialing = s->DialContext(Context::Background(), m, {});
      Result<constant::ConnPtr> c = co_await std::move(dialing);
      if (!c.ok()) co_return c.error();
      (void)(*c)->SetDeadline(std::chrono::steady_clock::now() + 10s);  // a hang reports a timeout
      // The chain holds just the adapter's own name, as set in SsrTo.
      EXPECT_EQ((*c)->Chains(), constant::Chain{"ssr"});
      Error e = co_await test::EchoBothWays(*c, 256 << 10);
      (void)(*c)->Close();
      co_return e;
    }());
    EXPECT_FALSE(err) << err.Message();
    // The server fills the record from its own tasks, so it is read under the lock even though the
    // client has finished.
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->errors, std::vector<std::string>{});
    // Comparing the whole list also proves that the dial led to exactly one request at the server.
    EXPECT_EQ(seen->targets, std::vector<std::string>{named ? "example.com:443" : "192.0.2.7:8080"});
  }
}

TEST(ShadowSocksRAdapter, DialFailures) {
  // Nothing listens on port 1: the connect error names the server.
  auto s = SsrTo(1, SSRServerConfig{});
  // Building the adapter opens no connection, so an unreachable server is not noticed until the
  // dial below.
  ASSERT_TRUE(s);
  const std::string err = BlockOn([&]() -> Task<std::string> {
    Task<Result<constant::ConnPtr>> dialing =
        s->DialContext(Context::Background(), SsrMetadata(constant::NetWork::TCP, "example.com", nullptr, 80), {});
    Result<constant::ConnPtr> c = co_await std::move(dialing);
    co_return c.ok() ? std::string("dialed") : c.error().Message();
  }());
  // Only the prefix is compared, because the text after it comes from the failed connect and may
  // differ between systems.
  EXPECT_TRUE(err.starts_with("127.0.0.1:1 connect error: ")) << err;
}

// Datagrams through the cipher and the protocol: the reply comes back with
// the destination it names, by both read operations.
TEST(ShadowSocksRAdapter, UDPThroughTheServer) {
  // Two rows name an obfs other than plain. Datagrams do not pass that layer, so these rows must
  // work just like the others.
  const SSRServerConfig cases[] = {
      {"none", "pw", "plain", "origin", ""},
      {"rc4-md5", "pw", "plain", "auth_sha1_v4", ""},
      {"aes-128-cfb", "pw", "tls1.2_ticket_auth", "auth_aes128_md5", "9:u"},
      {"chacha20-ietf", "pw", "http_simple", "auth_chain_a", ""},
      {"aes-128-ctr", "pw", "plain", "auth_chain_b", ""},
  };
  for (const SSRServerConfig& cfg : cases) {
    SCOPED_TRACE(cfg.cipher + " " + cfg.protocol);
    auto seen = std::make_shared<SSRServerSeen>();
    SSRUdpServer server(cfg, SSRUdpServer::Reply::kEcho, seen);
    auto s = SsrTo(server.Port(), cfg);
    ASSERT_TRUE(s);
    BlockOn([&]() -> Task<void> {
      // This adapter ignores the metadata when it opens the packet connection. The destination
      // that counts is the one given to each WriteTo.
      Task<Result<constant::PacketConnPtr>> listening =
          s->ListenPacketContext(Context::Background(), SsrMetadata(constant::NetWork::UDP, "", "192.0.2.1", 53), {});
      Result<constant::PacketConnPtr> pc = co_await std::move(listening);
      // The ASSERT macros use a plain return, which a coroutine does not allow, so the failure is
      // recorded by hand and the task ends with co_return.
      if (!pc.ok()) {
        ADD_FAILURE() << pc.error().Message();
        co_return;
      }
      (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
      const net::Addr to = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
      // The echo adds "re:", so the reply carries 1003 bytes of payload. The 4096-byte buffer
      // below leaves room for that and for the address that ReadFrom strips in place.
      const std::string msg(1000, 'q');
      IoResult w = co_await (*pc)->WriteTo(test::Bytes(msg), to);
      EXPECT_FALSE(w.err) << w.err.Message();
      std::vector<uint8_t> buf(4096);
      net::PacketResult r = co_await (*pc)->ReadFrom(buf);
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_EQ(test::Str(std::span(buf).first(r.n)), "re:" + msg);
      // The datagram itself arrives from loopback. The address matches only if the one inside the
      // packet is reported.
      EXPECT_EQ(r.addr, to);
      w = co_await (*pc)->WriteTo(test::Bytes("two"), to);
      EXPECT_FALSE(w.err);
      net::WaitReadResult wr = co_await (*pc)->WaitReadFrom();
      EXPECT_FALSE(wr.err) << wr.err.Message();
      EXPECT_EQ(test::Str(wr.Data()), "re:two");
      EXPECT_EQ(wr.addr, to);
      // No SOCKS form for a custom address: nothing is sent.
      const net::Addr none;
      w = co_await (*pc)->WriteTo(test::Bytes("x"), none);
      EXPECT_TRUE(w.err);
      EXPECT_EQ(w.n, 0u);
      (void)(*pc)->Close();
    }());
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->errors, std::vector<std::string>{});
    // There were three writes but only two targets: the one to the unset address never reached the
    // server.
    EXPECT_EQ(seen->targets, (std::vector<std::string>{"192.0.2.1:53", "192.0.2.1:53"}));
  }
}

// Replies from another source are dropped; replies whose address is no IP
// fail that read only.
TEST(ShadowSocksRAdapter, UDPReplies) {
  // One row per kind of server reply. The same expectation holds for both read operations, so each
  // row runs twice.
  struct Case {
    SSRUdpServer::Reply reply;
    std::string want;  // the first read's payload, or "error: <text>"
  } cases[] = {
      {SSRUdpServer::Reply::kSpoofFirst, "re:hello"},
      {SSRUdpServer::Reply::kDomain, "error: parse addr error"},
      {SSRUdpServer::Reply::kShortAddr, "error: parse addr error"},
  };
  for (const Case& c : cases) {
    for (bool wait_read : {false, true}) {
      SCOPED_TRACE(c.want + (wait_read ? " WaitReadFrom" : " ReadFrom"));
      // The pass-through cipher and the origin protocol keep the other layers out of the way, so
      // the outcome depends on the adapter's own handling of sources and addresses.
      const SSRServerConfig cfg{"none", "pw", "plain", "origin", ""};
      auto seen = std::make_shared<SSRServerSeen>();
      SSRUdpServer server(cfg, c.reply, seen);
      auto s = SsrTo(server.Port(), cfg);
      ASSERT_TRUE(s);
      const std::string got = BlockOn([&]() -> Task<std::string> {
        Task<Result<constant::PacketConnPtr>> listening =
            s->ListenPacketContext(Context::Background(), SsrMetadata(constant::NetWork::UDP, "", "192.0.2.1", 53), {});
        Result<constant::PacketConnPtr> pc = co_await std::move(listening);
        // Each early exit returns text that names its step, so a mismatch in the final comparison
        // shows where the exchange stopped.
        if (!pc.ok()) co_return "listen: " + pc.error().Message();
        (void)(*pc)->SetReadDeadline(std::chrono::steady_clock::now() + 10s);
        const net::Addr to = net::Addr::Udp(*AddrPort::Parse("192.0.2.1:53"));
        IoResult w = co_await (*pc)->WriteTo(test::Bytes("hello"), to);
        if (w.err) co_return "write: " + w.err.Message();
        std::string out;
        if (wait_read) {
          net::WaitReadResult r = co_await (*pc)->WaitReadFrom();
          out = r.err ? "error: " + r.err.Message() : test::Str(r.Data());
          // A failed WaitReadFrom must not hand over a buffer, since the caller would not know to
          // release it.
          if (r.err) EXPECT_TRUE(r.buffer.IsNull());
        } else {
          std::vector<uint8_t> buf(2048);
          net::PacketResult r = co_await (*pc)->ReadFrom(buf);
          out = r.err ? "error: " + r.err.Message() : test::Str(std::span(buf).first(r.n));
        }
        (void)(*pc)->Close();
        co_return out;
      }());
      EXPECT_EQ(got, c.want);
    }
  }
}

}  // namespace
}  // namespace core::adapter::outbound
