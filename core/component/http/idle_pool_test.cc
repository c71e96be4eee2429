#include "core/component/http/idle_pool.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "core/common/net/wrapper.h"
#include "core/testing/fake_clock.h"
#include "core/testing/memory_conn.h"

namespace core::http {
namespace {

using namespace std::chrono_literals;

// A connection that counts its closes.
class CountingConn final : public net::WrapperConn {
 public:
  explicit CountingConn(net::ConnPtr up) : net::WrapperConn(std::move(up)) {}
  Error Close() override {
    ++closes;
    return net::WrapperConn::Close();
  }
  int closes = 0;
};

class IdlePoolTest : public testing::Test {
 protected:
  std::shared_ptr<CountingConn> NewConn() {
    auto c = std::make_shared<CountingConn>(test::MemoryConnPair(io_.get_executor()).first);
    made_.push_back(c);
    return c;
  }
  // Which of the connections made so far are closed (once each at most).
  std::vector<int> Closes() const {
    std::vector<int> out;
    for (const auto& c : made_) out.push_back(c->closes);
    return out;
  }

  asio::io_context io_;
  std::vector<std::shared_ptr<CountingConn>> made_;
};

TEST_F(IdlePoolTest, TakesTheNewestOfItsKey) {
  IdlePool pool(10);
  EXPECT_EQ(pool.Take("https://a:443"), nullptr);
  auto a1 = NewConn(), b = NewConn(), a2 = NewConn();
  pool.Put("https://a:443", a1);
  pool.Put("https://b:443", b);
  pool.Put("https://a:443", a2);
  EXPECT_EQ(pool.Take("https://a:443"), a2);
  EXPECT_EQ(pool.Take("http://a:443"), nullptr);
  EXPECT_EQ(pool.Take("https://a:443"), a1);
  EXPECT_EQ(pool.Take("https://a:443"), nullptr);
  EXPECT_EQ(pool.Size(), 1u);
  EXPECT_EQ(Closes(), (std::vector<int>{0, 0, 0}));
}

TEST_F(IdlePoolTest, AFullPoolClosesItsOldest) {
  struct Case {
    size_t max;
    int puts;
    std::vector<int> closes;
  };
  const Case cases[] = {
      {3, 3, {0, 0, 0}},
      {3, 5, {1, 1, 0, 0, 0}},
      {1, 3, {1, 1, 0}},
      {0, 2, {1, 1}},  // keeps nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max);
    made_.clear();
    IdlePool pool(c.max);
    for (int i = 0; i < c.puts; i++) pool.Put(i % 2 ? "https://a:443" : "https://b:443", NewConn());
    EXPECT_EQ(pool.Size(), std::min<size_t>(c.max, c.puts));
    EXPECT_EQ(Closes(), c.closes);
  }
}

TEST_F(IdlePoolTest, IdleTooLongIsClosedNotReused) {
  auto clock = std::make_shared<test::FakeClock>();
  IdlePool pool(10, 90s, clock);
  auto old = NewConn();
  pool.Put("k", old);
  clock->Advance(60s);
  auto fresh = NewConn();
  pool.Put("k", fresh);
  clock->Advance(31s);  // old: 91 s idle, fresh: 31 s
  EXPECT_EQ(pool.Take("k"), fresh);
  EXPECT_EQ(pool.Take("k"), nullptr);
  EXPECT_EQ(Closes(), (std::vector<int>{1, 0}));

  IdlePool forever(10, 0s, clock);  // no idle limit
  auto kept = NewConn();
  forever.Put("k", kept);
  clock->Advance(24h);
  EXPECT_EQ(forever.Take("k"), kept);
}

TEST_F(IdlePoolTest, ClosingClosesIdleAndLateReturns) {
  auto pool = std::make_unique<IdlePool>(10);
  pool->Put("k", NewConn());
  pool->CloseIdleConnections();
  EXPECT_EQ(Closes(), (std::vector<int>{1}));
  pool->Put("k", NewConn());  // still usable
  EXPECT_EQ(pool->Size(), 1u);
  pool->Close();
  pool->Put("k", NewConn());  // an exchange that ended after Close
  EXPECT_EQ(pool->Size(), 0u);
  EXPECT_EQ(Closes(), (std::vector<int>{1, 1, 1}));
  pool->Put("k", NewConn());
  pool.reset();
  EXPECT_EQ(Closes(), (std::vector<int>{1, 1, 1, 1}));
}

TEST(IdlePoolKeepAlive, AnySideAskingToCloseEndsTheConnection) {
  struct Case {
    const char* what;
    std::string proto;
    std::vector<std::string> request;   // Connection values
    std::vector<std::string> response;  // Connection values
    bool keep;
  };
  const Case cases[] = {
      {"plain 1.1", "HTTP/1.1", {}, {}, true},
      {"keep-alive asked", "HTTP/1.1", {"Keep-Alive"}, {"keep-alive"}, true},
      {"server closes", "HTTP/1.1", {}, {"close"}, false},
      {"client closes", "HTTP/1.1", {"Close"}, {}, false},
      {"close in a list", "HTTP/1.1", {}, {"Upgrade,  CLOSE "}, false},
      {"second value", "HTTP/1.1", {}, {"keep-alive", "close"}, false},
      {"only a token counts", "HTTP/1.1", {}, {"closed, xclose"}, true},
      {"HTTP/1.0", "HTTP/1.0", {}, {"keep-alive"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Request req;
    for (const auto& v : c.request) req.Header.Add("Connection", v);
    Response resp;
    resp.Proto = c.proto;
    for (const auto& v : c.response) resp.Header.Add("Connection", v);
    EXPECT_EQ(KeepAlive(req, resp), c.keep);
  }
  Result<URL> u = ParseURL("https://Example.com/x");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(IdleKey(*u), "https://Example.com:443");
  u = ParseURL("http://[::1]:8080/");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(IdleKey(*u), "http://[::1]:8080");
}

}  // namespace
}  // namespace core::http
