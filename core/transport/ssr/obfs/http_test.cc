#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <boost/asio/io_context.hpp>

#include <fmt/format.h>

#include "core/testing/bytes.h"
#include "core/testing/script_conn.h"
#include "core/transport/ssr/obfs/obfs.h"
#include "tests/ssr_server/obfs_server.h"

namespace core::transport::ssr::obfs {
namespace {

using test::ssr::FixedRandom;

std::string HttpEscaped(std::span<const uint8_t> b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("%{:02x}", c);
  return s;
}

const std::string kHttpTail =
    "\r\nAccept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n";

// The request each first write makes, with the fast source fixed.
TEST(SsrHttpObfsTest, RequestBytes) {
  const std::vector<uint8_t> d110 = test::Seq(110, 0xf0), d111 = test::Seq(111, 0xf0), d5 = test::Seq(5, 0x41);
  const std::string ua0(HTTPUserAgents()[0]), ua7(HTTPUserAgents()[7]);
  struct Case {
    std::string name, obfs, host, param;
    uint16_t port;
    std::vector<uint8_t> data;
    std::vector<uint64_t> ints;  // the fast source's choices, in order
    std::string want;
  } cases[] = {
      // 110 - 16 - 30 = 64: everything goes into the URL.
      {"110 bytes, port 80", "http_simple", "example.com", "", 80, d110, {0},
       "GET /" + HttpEscaped(d110) + " HTTP/1.1\r\nHost: example.com\r\nUser-Agent: " + ua0 + kHttpTail +
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
      // 111: 16 + 30 + r bytes in the URL (r = 17 here), the rest behind.
      {"111 bytes, port 8080", "http_simple", "example.com", "", 8080, d111, {17, 0, 7},
       "GET /" + HttpEscaped(std::span(d111).first(63)) + " HTTP/1.1\r\nHost: example.com:8080\r\nUser-Agent: " +
           ua7 + kHttpTail + "DNT: 1\r\nConnection: keep-alive\r\n\r\n" + test::Str(std::span(d111).subspan(63))},
      {"two hosts and a custom header", "http_simple", "ignored.example", "a.test,b.test#X-A: 1\\nX-B: 2", 443, d5,
       {1}, "GET /" + HttpEscaped(d5) + " HTTP/1.1\r\nHost: b.test:443\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"line feed in the header", "http_post", "h.test", "h.test#X-A: 1\nX-B: 2", 80, d5, {0},
       "POST /" + HttpEscaped(d5) + " HTTP/1.1\r\nHost: h.test\r\nX-A: 1\r\nX-B: 2\r\n\r\n"},
      {"http_post boundary", "http_post", "h.test", "", 80, d5,
       {0, 0, 0, 25, 26, 51, 52, 61, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22,
        23, 24, 60, 59},
       "POST /" + HttpEscaped(d5) + " HTTP/1.1\r\nHost: h.test\r\nUser-Agent: " + ua0 + kHttpTail +
           "Content-Type: multipart/form-data; boundary=AZaz09BCDEFGHIJKLMNOPQRSTUVWXY87\r\n"
           "DNT: 1\r\nConnection: keep-alive\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto fast = std::make_shared<FixedRandom>(c.ints);
    Result<PickedObfs> p = PickObfs(c.obfs, Base{c.host, c.port, {}, 16, c.param}, Sources{fast, nullptr, nullptr});
    ASSERT_TRUE(p.ok());
    asio::io_context io;
    auto script = test::ScriptConn::New(io.get_executor());
    net::ConnPtr conn = p->obfs->StreamConn(script);
    IoResult w = test::WriteOn(io, *conn, test::Str(c.data));
    EXPECT_EQ(w.n, c.data.size());
    EXPECT_FALSE(w.err);
    ASSERT_EQ(script->WriteCalls().size(), 1u);
    EXPECT_EQ(script->WriteCalls()[0], c.want);
    // Later writes pass unchanged.
    (void)test::WriteOn(io, *conn, "later");
    EXPECT_EQ(script->WriteCalls().back(), "later");
  }
}

TEST(SsrHttpObfsTest, HeadLengthRule) {
  for (size_t r : {size_t{0}, size_t{64}}) {
    FixedRandom fast({r});
    EXPECT_EQ(HTTPHeadLen(111, 16, fast), 46 + r);
    EXPECT_EQ(fast.Asked(), std::vector<uint64_t>{65});
  }
  FixedRandom none;
  EXPECT_EQ(HTTPHeadLen(110, 16, none), 110u);
  EXPECT_EQ(HTTPHeadLen(0, 16, none), 0u);
  EXPECT_EQ(HTTPHeadLen(94, 0, none), 94u);
  EXPECT_TRUE(none.Asked().empty());
}

TEST(SsrHttpObfsTest, UserAgentTable) {
  const std::span<const std::string_view> ua = HTTPUserAgents();
  ASSERT_EQ(ua.size(), 250u);
  EXPECT_EQ(ua[0],
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/65.0.3325.162 "
            "Safari/537.36");
  for (std::string_view quoted :
       {"Mozilla/5.0 (Linux; Android 7.0; Moto C Build/NRD90M.059) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/69.0.3497.100 Mobile Safari/537.36",
        "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_13_6) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/69.0.3497.100 "
        "Safari/537.36",
        "Mozilla/5.0 (X11; Linux i686) AppleWebKit/534.30 (KHTML, like Gecko) Slackware/Chrome/12.0.742.100 "
        "Safari/534.30"}) {
    EXPECT_NE(std::find(ua.begin(), ua.end(), quoted), ua.end()) << quoted;
  }
  std::map<std::string, int> platforms;
  for (std::string_view s : ua) {
    EXPECT_GE(s.size(), 93u);
    EXPECT_LE(s.size(), 164u);
    EXPECT_TRUE(s.starts_with("Mozilla/5.0 (")) << s;
    EXPECT_NE(s.find(") AppleWebKit/"), std::string_view::npos) << s;
    EXPECT_NE(s.find(" (KHTML, like Gecko) "), std::string_view::npos) << s;
    EXPECT_NE(s.find(" Safari/"), std::string_view::npos) << s;
    const size_t chrome = s.find("Chrome/");
    ASSERT_NE(chrome, std::string_view::npos) << s;
    const int major = std::atoi(std::string(s.substr(chrome + 7)).c_str());
    EXPECT_TRUE(major >= 5 && major <= 70) << s;
    const std::string_view plat = s.substr(13, s.find(')') - 13);
    for (std::string_view kind : {"Windows NT 6.1", "Windows NT 10.0", "Linux; Android", "Windows NT 6.3",
                                  "Windows NT 6.2", "Windows; U; Windows NT", "X11", "Windows NT 6.0",
                                  "Windows NT 5.1", "Macintosh; Intel Mac OS X", "Unknown; Linux"}) {
      if (plat.starts_with(kind)) {
        ++platforms[std::string(kind)];
        break;
      }
    }
  }
  EXPECT_EQ(platforms, (std::map<std::string, int>{{"Windows NT 6.1", 85},
                                                   {"Windows NT 10.0", 54},
                                                   {"Linux; Android", 45},
                                                   {"Windows NT 6.3", 24},
                                                   {"Windows NT 6.2", 8},
                                                   {"Windows; U; Windows NT", 8},
                                                   {"X11", 8},
                                                   {"Windows NT 6.0", 6},
                                                   {"Windows NT 5.1", 6},
                                                   {"Macintosh; Intel Mac OS X", 5},
                                                   {"Unknown; Linux", 1}}));
}

TEST(SsrHttpObfsTest, FailedRequestWriteIsReportedAndNotMarkedSent) {
  asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->FailWritesAfter(0, ErrClosed);
  Result<PickedObfs> p = PickObfs("http_simple", Base{"h.test", 80, {}, 0, ""});
  ASSERT_TRUE(p.ok());
  net::ConnPtr conn = p->obfs->StreamConn(script);
  IoResult w = test::WriteOn(io, *conn, "payload");
  EXPECT_EQ(w.n, 0u);
  EXPECT_TRUE(w.err.Is(ErrClosed));
}

// The server's reply fed every way: the first read must hold the end of
// the header, else the stream ends; what follows it comes out whole.
TEST(SsrHttpObfsTest, ReplyReader) {
  const std::string header = "HTTP/1.1 200 OK\r\nServer: nginx\r\n\r\n";
  const std::string data = "payload behind the header";
  test::ForEachDelivery(header + data, [&](const test::Delivery& d) {
    asio::io_context io;
    Result<PickedObfs> p = PickObfs("http_simple", Base{"h.test", 80, {}, 0, ""});
    ASSERT_TRUE(p.ok());
    net::ConnPtr conn = p->obfs->StreamConn(test::ScriptFor(io.get_executor(), d));
    test::ReadOut out = test::ReadAll(io, *conn, 7);
    const std::string first = d.chunks.empty() ? "" : d.chunks[0];
    const size_t end = first.find("\r\n\r\n");
    if (end == std::string::npos) {
      EXPECT_EQ(out.data, "");
      EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
      return;
    }
    std::string want;
    for (const std::string& c : d.chunks) want += c;
    EXPECT_EQ(out.data, want.substr(header.size()));
    EXPECT_TRUE(out.end.Is(ErrEOF)) << out.end.Message();
  });
  // Bytes beyond the caller's buffer come with the next read.
    asio::io_context io;
  auto script = test::ScriptConn::New(io.get_executor());
  script->Data(header + data).Data("next").Eof();
  Result<PickedObfs> p = PickObfs("http_post", Base{"h.test", 80, {}, 0, ""});
  ASSERT_TRUE(p.ok());
  net::ConnPtr conn = p->obfs->StreamConn(script);
  test::ReadOut out = test::ReadAll(io, *conn, 10);
  EXPECT_EQ(out.data, data + "next");
  EXPECT_EQ(out.sizes, (std::vector<size_t>{10, 10, 5, 4}));
}

}  // namespace
}  // namespace core::transport::ssr::obfs
