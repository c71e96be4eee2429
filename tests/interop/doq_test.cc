// The DNS-over-QUIC upstream against a DoQ server of the test tree on
// loopback (no Debian package serves DoQ): what goes on the wire, answers in
// pieces, the retry rules after idle time-outs and closes, a caller that
// gives up, and a connection shared by more queries than the server's
// stream limit.
#include <atomic>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/common/task_group.h"
#include "core/component/tls/config.h"
#include "core/component/tls/test_certs.h"
#include "core/dns/doh.h"
#include "core/dns/doq.h"
#include "core/dns/util.h"
#include "tests/doq_server/doq_server.h"

namespace core::dns::doq_test {
namespace {

using namespace std::chrono_literals;
using test::DoQServer;

MsgPtr Query(uint16_t id) {
  auto m = std::make_shared<Msg>();
  m->SetQuestion("doq.test.", TypeA);
  m->Id = id;
  return m;
}

class DoQ : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = tls::test::MakePKI();
    ASSERT_FALSE(tls::AddCertificate(pki_.root.cert_pem));
  }
  void TearDown() override { tls::ResetCertificate(); }

  std::shared_ptr<tls::Config> ServerTls(std::vector<std::string> alpn = {"doq"}) {
    auto c = std::make_shared<tls::Config>();
    auto kp = tls::X509KeyPair(pki_.ChainPEM(), pki_.leaf.key_pem);
    EXPECT_TRUE(kp.ok());
    if (kp.ok()) c->Certificates.push_back(*kp);
    c->NextProtos = std::move(alpn);
    return c;
  }
  // The upstream as the configuration builds it.
  ClientPtr Upstream(uint16_t port) {
    NameServer s;
    s.Net = "quic";
    s.Addr = fmt::format("127.0.0.1:{}", port);
    s.Interface = DefaultInterfaceHolder();
    Result<std::vector<ClientPtr>> clients = transform({s}, nullptr);
    EXPECT_TRUE(clients.ok());
    return clients.ok() ? clients->front() : nullptr;
  }
  static Result<MsgPtr> Ask(const ClientPtr& c, uint16_t id, std::chrono::milliseconds limit = 10s) {
    auto [ctx, cancel] = WithTimeout(Context::Background(), limit);
    Result<MsgPtr> r = BlockOn(c->ExchangeContext(ctx, Query(id)));
    cancel();
    if (r.ok()) {
      EXPECT_EQ((*r)->Id, id);  // the caller's own ID comes back
    }
    return r;
  }
  static std::string Addresses(const Result<MsgPtr>& r) {
    if (!r.ok()) return "error: " + r.error().Message();
    std::string s;
    for (const IPAddr& ip : msgToIP(**r)) s += ip.String();
    return s;
  }

  tls::test::TestPKI pki_;
};

// ID 0 and the length prefix on the wire, FIN right behind the message (the
// server answers only once it has the FIN), and an answer in three pieces.
TEST_F(DoQ, WireFormatAndAnAnswerInPieces) {
  DoQServer server(ServerTls(), transport::quic::Config{}, [](const DoQServer::Query&) {
    return DoQServer::Reply{std::nullopt, false, 3};
  });
  auto up = Upstream(server.Port());
  ASSERT_EQ(Addresses(Ask(up, 0x4242)), "10.5.5.5");
  ASSERT_EQ(Addresses(Ask(up, 0x0101)), "10.5.5.5");
  std::vector<DoQServer::Query> qs = server.Queries();
  ASSERT_EQ(qs.size(), 2u);
  for (const DoQServer::Query& q : qs) {
    ASSERT_GE(q.wire.size(), 4u);
    EXPECT_EQ(size_t(q.wire[0]) << 8 | q.wire[1], q.wire.size() - 2) << "the prefix is the message's length";
    EXPECT_EQ(q.wire[2], 0);
    EXPECT_EQ(q.wire[3], 0) << "message ID 0 on the wire";
  }
  EXPECT_EQ(server.Connections(), 1) << "one connection for both queries";
}

// What a failure on the first or on a stored connection leads to. The
// server's first query is always answered (so a connection is stored),
// then it acts as the case says for `times` queries, then answers again.
TEST_F(DoQ, RetriesOnlyOnAStoredConnectionAndOnlyForRetryErrors) {
  enum Act { kIdle, kClose0, kClose5 };
  struct Case {
    const char* name;
    Act act;
    int times;
    bool want_ok;
    size_t want_queries;  // in all, the first exchange's included
    std::string want;     // part of the error
    std::optional<uint64_t> want_code = std::nullopt;  // the server's application code in it
  };
  const Case cases[] = {
      {"idle time-out once", kIdle, 1, true, 3, ""},
      {"idle time-out always", kIdle, 100, false, 4, "no recent network activity"},
      {"close with code 0 once", kClose0, 1, true, 3, ""},
      {"close with code 5", kClose5, 100, false, 2, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    transport::quic::Config cfg;
    cfg.MaxIdleTimeout = 300ms;  // a silent server idles the connection out
    std::atomic<int> seen{0};
    DoQServer server(ServerTls(), cfg, [&](const DoQServer::Query&) {
      const int n = seen++;
      DoQServer::Reply r;
      if (n >= 1 && n <= c.times) {
        if (c.act == kIdle) r.silent = true;
        if (c.act == kClose0) r.close_code = 0;
        if (c.act == kClose5) r.close_code = 5;
      }
      return r;
    });
    auto up = Upstream(server.Port());
    ASSERT_EQ(Addresses(Ask(up, 1)), "10.5.5.5");
    Result<MsgPtr> r = Ask(up, 2);
    EXPECT_EQ(r.ok(), c.want_ok) << (r.ok() ? "ok" : r.error().Message());
    if (!r.ok()) {
      EXPECT_NE(r.error().Message().find(c.want), std::string::npos) << r.error().Message();
      EXPECT_EQ(transport::quic::ApplicationErrorCode(r.error()), c.want_code) << r.error().Message();
    }
    EXPECT_EQ(server.Queries().size(), c.want_queries);
    // After a failure the connection is dropped: the next exchange opens a new one.
    if (!c.want_ok) {
      const int before = server.Connections();
      seen = 0;  // answered from here on
      ASSERT_EQ(Addresses(Ask(up, 3)), "10.5.5.5");
      EXPECT_EQ(server.Connections(), before + 1);
    }
  }
}

// The first exchange of an upstream has no stored connection: an idle
// time-out there is not retried.
TEST_F(DoQ, FirstExchangeIsNotRetried) {
  transport::quic::Config cfg;
  cfg.MaxIdleTimeout = 300ms;
  DoQServer server(ServerTls(), cfg, [](const DoQServer::Query&) { return DoQServer::Reply{std::nullopt, true, 1}; });
  auto up = Upstream(server.Port());
  Result<MsgPtr> r = Ask(up, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isQUICRetryError(r.error())) << r.error().Message();
  EXPECT_EQ(server.Queries().size(), 1u);
}

// A caller that gives up gets its context's error at once; the exchange
// failed, so the shared connection is closed with code 1.
TEST_F(DoQ, ContextEndingCancelsTheStream) {
  DoQServer server(ServerTls(), transport::quic::Config{}, [](const DoQServer::Query&) {
    return DoQServer::Reply{std::nullopt, true, 1};
  });
  auto up = Upstream(server.Port());
  const auto start = std::chrono::steady_clock::now();
  Result<MsgPtr> r = Ask(up, 7, 300ms);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "the server's silence is not waited out";
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(ErrContextDeadlineExceeded)) << r.error().Message();
  for (int i = 0; i < 200 && server.Closes().empty(); i++) std::this_thread::sleep_for(10ms);
  std::vector<transport::quic::CloseInfo> closes = server.Closes();
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_TRUE(closes[0].application && closes[0].remote);
  EXPECT_EQ(closes[0].code, 1u);
}

// Sequential and concurrent queries beyond the server's stream limit share
// one connection: finished streams give their credit back.
TEST_F(DoQ, MoreQueriesThanTheStreamLimitShareOneConnection) {
  transport::quic::Config cfg;
  cfg.MaxIncomingStreams = 4;
  DoQServer server(ServerTls(), cfg, [](const DoQServer::Query&) { return DoQServer::Reply{}; });
  auto up = Upstream(server.Port());
  for (uint16_t i = 1; i <= 12; i++) ASSERT_EQ(Addresses(Ask(up, i)), "10.5.5.5") << i;
  std::atomic<int> ok{0};
  std::vector<std::thread> askers;
  for (uint16_t i = 0; i < 16; i++) {
    askers.emplace_back([&, i] {
      if (Addresses(Ask(up, uint16_t(100 + i))) == "10.5.5.5") ok++;
    });
  }
  for (auto& t : askers) t.join();
  EXPECT_EQ(ok.load(), 16);
  EXPECT_EQ(server.Connections(), 1);
}

// A server that does not speak "doq" or whose certificate is not trusted
// fails the exchange with the dial's cause.
TEST_F(DoQ, HandshakeFailuresNameTheConnection) {
  DoQServer server(ServerTls({"h3"}), transport::quic::Config{}, [](const DoQServer::Query&) {
    return DoQServer::Reply{};
  });
  auto up = Upstream(server.Port());
  Result<MsgPtr> r = Ask(up, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find(fmt::format("opening quic connection to 127.0.0.1:{}: ", server.Port())),
            std::string::npos)
      << r.error().Message();
  EXPECT_TRUE(server.Queries().empty());
}

}  // namespace
}  // namespace core::dns::doq_test
