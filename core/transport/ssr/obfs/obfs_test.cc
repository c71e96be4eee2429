/*
 * Checks the obfs registry and then runs the wrapping modes over real loopback sockets. The first
 * test looks names up, compares the overhead and sees whether StreamConn hands back the given
 * connection or a wrapper around it. The second puts the client wrapper and a matching test server
 * on the two ends of one socket pair, as two coroutines on a single io_context. The client closing
 * its end is what lets the server's echo loop finish.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/testing/bytes.h"
#include "core/testing/loopback.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "tests/ssr_server/obfs_server.h"

namespace core::transport::ssr::obfs {
namespace {

TEST(SsrObfsRegistryTest, NamesAndOverheads) {
  struct Case {
    std::string name;
    int overhead;
  } cases[] = {{"plain", 0},       {"http_simple", 0},        {"http_post", 0},
               {"random_head", 0}, {"tls1.2_ticket_auth", 5}, {"tls1.2_ticket_fastauth", 5}};
  // A mode added to the registry without a row in the table fails here.
  EXPECT_EQ(obfsRegistry().size(), std::size(cases));
  asio::io_context io;
  auto [a, b] = test::TcpPair(io);
  Base base{"example.com", 443, std::vector<uint8_t>(16, 1), 16, ""};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<PickedObfs> p = PickObfs(c.name, base);
    ASSERT_TRUE(p.ok()) << p.error().Message();
    EXPECT_EQ(p->overhead, c.overhead);
    net::ConnPtr wrapped = p->obfs->StreamConn(a);
    if (c.name == "plain") {
      EXPECT_EQ(wrapped, a);  // the connection itself
    } else {
      EXPECT_NE(wrapped, a);
      EXPECT_EQ(wrapped->Upstream(), a);
    }
  }
  // Lookup is by exact name: upper case, a trailing space or a cut-off name finds nothing.
  for (std::string_view bad : {"PLAIN", "http_simple ", "tls1.2_ticket", ""}) {
    Result<PickedObfs> p = PickObfs(bad, base);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().Message(), fmt::format("Obfs {} not supported", bad));
  }
}

// Each mode against its server over real sockets: 1 MiB both ways, written
// and read at the same time.
TEST(SsrObfsRegistryTest, EveryModeAgainstItsServer) {
  for (std::string name : {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth", "tls1.2_ticket_fastauth"}) {
    SCOPED_TRACE(name);
    asio::io_context io;
    auto [a, b] = test::TcpPair(io);
    const std::vector<uint8_t> key = test::Seq(16, 7);
    Base base{"cdn.example.com", 8388, key, 16, ""};
    Result<PickedObfs> p = PickObfs(name, base);
    ASSERT_TRUE(p.ok());
    net::ConnPtr client = p->obfs->StreamConn(a);
    net::ConnPtr server_raw = b;
    // Written by the server coroutine through a reference, so a server that never got through its
    // accept step fails the test by itself.
    bool served = false;
    // The captures live in this closure and not in the coroutine frame, so the closure needs a
    // name and has to outlive the coroutine.
    auto server = [&served, server_raw, name, key]() -> Task<void> {
      Result<net::ConnPtr> conn = Error::New("unset");
      test::ssr::HTTPRequestSeen http_seen;
      test::ssr::TLSHelloSeen tls_seen;
      size_t head_len = 0;
      if (name.starts_with("http")) {
        conn = co_await test::ssr::AcceptHTTP(server_raw, &http_seen);
      } else if (name == "random_head") {
        conn = co_await test::ssr::AcceptRandomHead(server_raw, &head_len);
      } else {
        // The tags are keyed, so the server needs the same key bytes as Base.
        conn = co_await test::ssr::AcceptTLSTicket(server_raw, key, &tls_seen);
      }
      if (!conn.ok()) {
        ADD_FAILURE() << conn.error().Message();
        (void)server_raw->Close();  // ends the client's wait
        co_return;
      }
      served = true;
      net::ConnPtr payload = *conn;
      Task<void> echo = test::Echo(payload);
      co_await std::move(echo);
    };
    // Rethrowing from the completion handler carries a server exception out of the io_context's
    // run, where it would otherwise be lost.
    asio::co_spawn(io, server(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    test::RunOn(io, [](net::ConnPtr c) -> Task<void> {
      Error err = co_await test::EchoBothWays(c, 1 << 20);
      EXPECT_FALSE(err) << err.Message();
      (void)c->Close();  // ends the server's echo
    }(client));
    EXPECT_TRUE(served);
  }
}

}  // namespace
}  // namespace core::transport::ssr::obfs
