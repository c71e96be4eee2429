// The DoH client's pure parts: URL parsing, the HTTP versions a record
// allows, the escaped body of error lines, and which QUIC errors call for a
// retry. Exchanges run against real servers in
// tests/interop/doh_test.cc.
#include "core/dns/doh.h"

#include <gtest/gtest.h>

namespace core::dns {
namespace {

TEST(DoHURL, Parse) {
  struct Case {
    const char* text;
    const char* shown;  // Address() and log lines
    const char* host;
    const char* hostport;
    const char* request_uri;  // with the query a request replaces
  };
  const Case cases[] = {
      {"https://dns.example/dns-query", "https://dns.example/dns-query", "dns.example", "dns.example:443",
       "/dns-query"},
      {"https://dns.example:8443/q?x=1#proxy", "https://dns.example:8443/q?x=1#proxy", "dns.example",
       "dns.example:8443", "/q?x=1"},
      {"https://user:pw@1.2.3.4", "https://user:xxxxx@1.2.3.4", "1.2.3.4", "1.2.3.4:443", "/"},
      {"https://[2001:db8::1]:853/dns-query", "https://[2001:db8::1]:853/dns-query", "2001:db8::1", "[2001:db8::1]:853",
       "/dns-query"},
      {"HTTPS://dns.example?dns=old", "HTTPS://dns.example?dns=old", "dns.example", "dns.example:443", "/?dns=old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<DoHURL> u = ParseDoHURL(c.text);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->text, c.shown);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->hostport, c.hostport);
    EXPECT_EQ(u->url.RequestURI(), c.request_uri);
    EXPECT_TRUE(u->url.Fragment.empty());
  }
  for (const char* bad : {"dns.example/dns-query", "ftp://dns.example/", "https:///x", "https://dns.example:99999/",
                          "https://[::1/"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseDoHURL(bad).ok());
  }
}

TEST(DoHClient, HTTPVersionsFromTheRecord) {
  struct Case {
    bool prefer_h3;
    std::map<std::string, std::string> params;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {false, {}, {"http/1.1", "h2"}},
      {true, {}, {"http/1.1", "h2", "h3"}},
      {false, {{"h3", "true"}}, {"h3"}},
      {true, {{"h3", "true"}}, {"h3"}},
      {false, {{"h3", "TRUE"}}, {"http/1.1", "h2"}},
      {true, {{"h3", "false"}}, {"http/1.1", "h2", "h3"}},
  };
  for (const Case& c : cases) {
    Result<std::shared_ptr<dnsOverHTTPS>> d =
        newDoHClient("https://127.0.0.1/dns-query", nullptr, c.prefer_h3, c.params, nullptr, "");
    ASSERT_TRUE(d.ok());
    EXPECT_EQ((*d)->HTTPVersions(), c.want);
    EXPECT_EQ((*d)->Address(), "https://127.0.0.1/dns-query");
  }
}

// The QUIC errors after which a new connection is worth a retry, wrapped as
// a request error would be.
TEST(DoHClient, QUICRetryErrors) {
  namespace quic = transport::quic;
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  const Case cases[] = {
      {"idle time-out", quic::ErrIdleTimeout, true},
      {"stateless reset", quic::ErrStatelessReset, true},
      {"transport close without error", quic::ErrConnectionClosed, true},
      {"0-RTT rejected", quic::Err0RTTRejected, true},
      {"handshake time-out", quic::ErrHandshakeTimeout, false},
      {"too many streams", quic::ErrTooManyStreams, false},
      {"other", Error::New("Application error 0x0 (remote)"), false},  // the text alone is no QUIC close
      {"nil", Error(), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isQUICRetryError(Error::Wrap("requesting https://x/dns-query: %w", c.err)), c.want) << c.name;
  }
}

TEST(DoHClient, QuoteBodyEscapesAndCuts) {
  struct Case {
    std::string body;
    size_t max;
    const char* want;
  };
  const Case cases[] = {
      {"", 64, R"("")"},
      {"<html>not dns</html>", 64, R"("<html>not dns</html>")"},
      {std::string("a\nb\x1b[31m\"\\\xff", 11), 64, R"("a\x0ab\x1b[31m\"\\\xff")"},
      {std::string(100, 'x'), 8, R"("xxxxxxxx"... (100 bytes))"},
  };
  for (const Case& c : cases) {
    std::span<const uint8_t> b(reinterpret_cast<const uint8_t*>(c.body.data()), c.body.size());
    EXPECT_EQ(QuoteBody(b, c.max), c.want);
  }
}

}  // namespace
}  // namespace core::dns
