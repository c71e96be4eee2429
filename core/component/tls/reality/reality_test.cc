// GetRealityConn against the REALITY test server over loopback TCP.
#include "core/component/tls/reality/reality.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "core/common/net/tcp_conn.h"
#include "core/log/log.h"
#include "core/testing/memory_conn.h"
#include "core/testing/loopback.h"
#include "tests/reality_server/server.h"

namespace core::tls::reality {
namespace {

namespace rs = core::test::reality;

std::shared_ptr<const tls::Config> ConfigFor(std::string name) {
  auto c = std::make_shared<tls::Config>();
  c->ServerName = std::move(name);
  return c;
}

struct Fixture {
  std::pair<rs::Key32, rs::Key32> keys = rs::NewX25519KeyPair();
};

// A handshake with every TLS 1.3 preset, then 1 MiB through the echo.
TEST(GetRealityConn, HandshakeAndEchoEveryTLS13Preset) {
  Fixture f;
  rs::ServerOptions opts;
  opts.private_key = f.keys.first;
  opts.short_ids = {{0xAB, 0xCD}};
  rs::Server server(opts);
  ASSERT_NE(server.Port(), 0);
  auto logs = *log::LogStream().Subscribe();
  const char* names[] = {"chrome", "firefox", "safari", "ios", "edge", "qq", "randomized", "random"};
  for (const char* name : names) {
    Error err = BlockOn([&]() -> Task<Error> {
      Result<net::ConnPtr> tcp = co_await core::test::DialLoopback(server.Port());
      if (!tcp.ok()) co_return tcp.error();
      auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
      RealityConfig rc{f.keys.second, {0xAB, 0xCD}};
      auto conn = co_await GetRealityConn(ctx, *tcp, name, ConfigFor("example.com"), rc);
      cancel();
      if (!conn.ok()) co_return conn.error();
      std::vector<uint8_t> out(1 << 20), in(out.size());
      for (size_t i = 0; i < out.size(); i++) out[i] = static_cast<uint8_t>(i * 131 + 7);
      // Write from a task of its own so the echo never waits for our reads.
      auto c = *conn;
      SpawnFn(c->GetExecutor(), [c, &out]() -> Task<void> { co_await c->Write(out); });
      size_t got = 0;
      while (got < in.size()) {
        IoResult r = co_await c->Read(std::span(in).subspan(got));
        if (r.err) co_return r.err;
        got += r.n;
      }
      (void)c->Close();  // the echo is over; the comparison below is the result
      if (in != out) co_return Error::New("echo differs");
      co_return Error{};
    }());
    EXPECT_FALSE(err) << name << ": " << err.Message();
  }
  EXPECT_EQ(server.Authenticated(), static_cast<int>(std::size(names)));
  EXPECT_EQ(server.Forwarded(), 0);

  // One debug line per handshake; chrome's first suite is TLS_AES_128_GCM_SHA256.
  std::vector<std::string> lines;
  while (auto ev = logs->TryNext())
    if (ev->Payload.starts_with("REALITY Authentication:")) lines.push_back(ev->Payload);
  log::LogStream().UnSubscribe(logs);
  ASSERT_EQ(lines.size(), std::size(names));
  EXPECT_EQ(lines[0], "REALITY Authentication: true, AEAD: AES-256-GCM");
}

// Failures before the handshake send nothing and leave the stream open.
TEST(GetRealityConn, FailsBeforeSendingAnything) {
  struct Case {
    std::string fingerprint;
    rs::Key32 public_key;
    std::string want;
  };
  auto pub = rs::NewX25519KeyPair().second;
  const Case cases[] = {
      {"none", pub, "unknown client fingerprint"},
      {"Chrome", pub, "unknown client fingerprint"},
      {"chrome", {}, "nil auth_key"},  // low-order key: no shared secret
  };
  for (const auto& c : cases) {
    auto [err, sent] = BlockOn([&]() -> Task<std::pair<Error, size_t>> {
      auto [a, b] = core::test::MemoryConnPair(co_await asio::this_coro::executor);
      auto r = co_await GetRealityConn(Context::Background(), a, c.fingerprint, ConfigFor("example.com"),
                                       RealityConfig{c.public_key, {}});
      Error e = r.ok() ? Error::New("unexpected success") : r.error();
      EXPECT_TRUE(a->CloseWrite().IsNil());  // the peer sees EOF with nothing before it
      uint8_t buf[16];
      IoResult got = co_await b->Read(buf);
      co_return std::pair{e, got.n};
    }());
    EXPECT_NE(err.Message().find(c.want), std::string::npos) << c.fingerprint << ": " << err.Message();
    EXPECT_EQ(sent, 0u) << c.fingerprint;
  }
}

// A server that does not know the client (wrong key, wrong short ID) and
// has nothing to forward to: the handshake fails, the client never thinks it
// is authenticated.
TEST(GetRealityConn, UnknownClientIsNotAuthenticated) {
  Fixture f;
  rs::ServerOptions opts;
  opts.private_key = f.keys.first;
  rs::Server server(opts);
  struct Case {
    rs::Key32 public_key;
    std::array<uint8_t, 8> short_id;
  };
  const Case cases[] = {{rs::NewX25519KeyPair().second, {}}, {f.keys.second, {1}}};
  for (const auto& c : cases) {
    Error err = BlockOn([&]() -> Task<Error> {
      Result<net::ConnPtr> tcp = co_await core::test::DialLoopback(server.Port());
      if (!tcp.ok()) co_return tcp.error();
      auto r = co_await GetRealityConn(Context::Background(), *tcp, "chrome", ConfigFor("example.com"),
                                       RealityConfig{c.public_key, c.short_id});
      (void)(*tcp)->Close();  // teardown
      co_return r.ok() ? Error{} : r.error();
    }());
    EXPECT_TRUE(err);
  }
  EXPECT_EQ(server.Authenticated(), 0);
  EXPECT_EQ(server.Forwarded(), 2);
}

}  // namespace
}  // namespace core::tls::reality
