#include "core/component/http/url.h"

#include <gtest/gtest.h>

namespace core::http {
namespace {

TEST(URL, ParsesParts) {
  struct Case {
    std::string in;
    std::string scheme, user, password, host, hostname, port, request_uri;
    uint16_t effective;
  };
  const Case cases[] = {
      {"http://example.com", "http", "", "", "example.com", "example.com", "", "/", 80},
      {"HTTPS://Example.com:8443/a/b?x=1&y=%20", "https", "", "", "Example.com:8443", "Example.com", "8443",
       "/a/b?x=1&y=%20", 8443},
      {"http://u%40x:p%3Aw@127.0.0.1:81/", "http", "u@x", "p:w", "127.0.0.1:81", "127.0.0.1", "81", "/", 81},
      {"http://[::1]:8080/p?", "http", "", "", "[::1]:8080", "::1", "8080", "/p?", 8080},
      {"http://[fe80::1]/", "http", "", "", "[fe80::1]", "fe80::1", "", "/", 80},
      {"http://h/p#frag", "http", "", "", "h", "h", "", "/p", 80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->User, c.user);
    EXPECT_EQ(u->Password, c.password);
    EXPECT_EQ(u->Host, c.host);
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    EXPECT_EQ(u->RequestURI(), c.request_uri);
    EXPECT_EQ(u->EffectivePort(), c.effective);
  }
}

TEST(URL, UserWithoutPassword) {
  Result<URL> u = ParseURL("http://alice@h/");
  ASSERT_TRUE(u.ok());
  EXPECT_TRUE(u->HasUser);
  EXPECT_FALSE(u->HasPassword);
  EXPECT_EQ(u->User, "alice");
  EXPECT_EQ(u->String(), "http://alice@h/");
}

TEST(URL, RefusesBadInput) {
  // Control characters and spaces could end a request line or header early.
  for (std::string_view in : {"example.com/x", "http://h/a\r\nX: y", "http://h/a b", "http://h:80x/",
                              "http://h:123456/", "http://[::1/", "http://a b/", "http://u:%zz@h/", "http:h",
                              "://h/"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseURL(in).ok());
  }
}

// Links that are only read: spaces outside the authority, a decoded fragment.
TEST(URL, LinkForm) {
  Result<URL> u = ParseLinkURL("trojan://pw@h:443/a b?x=a b#My%20Node %E2%9C%93");
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Hostname(), "h");
  EXPECT_EQ(u->Path, "/a b");
  EXPECT_EQ(u->RawQuery, "x=a b");
  EXPECT_EQ(u->Fragment, "My Node \u2713");
  // The request form keeps the fragment as written.
  EXPECT_EQ(ParseURL("http://h/#a%20b")->Fragment, "a%20b");
  for (std::string_view in : {"ss://h:1#a%2", "ss://a b@h:1", "ss://h h:1", "ss://h:1/\x01", "ss://h:1#\x7f"}) {
    SCOPED_TRACE(in);
    EXPECT_FALSE(ParseLinkURL(in).ok());
  }
}

TEST(URL, Query) {
  bool ok = false;
  Query q = ParseQuery("a=1&b=x+y%21&&a=2&c&bad=%zz&e=", &ok);
  EXPECT_FALSE(ok);
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y!");
  EXPECT_EQ(q.Get("c"), "");
  EXPECT_EQ(q.Get("bad"), "");
  EXPECT_EQ(q.Get("missing"), "");
  ASSERT_EQ(q.pairs.size(), 5u);
  EXPECT_EQ(q.pairs[2], (std::pair<std::string, std::string>{"a", "2"}));
  ParseQuery("k=v;w&%41=%42", &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ParseQuery("%41=%42").Get("A"), "B");
  EXPECT_EQ(Unescape("a+b%2B", false), "a+b+");
  EXPECT_EQ(Unescape("%4", false), std::nullopt);
}

TEST(URL, ResolvesReferences) {
  // RFC 3986 5.4.1 plus the network-path and query forms a Location uses.
  Result<URL> base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.ok());
  const std::pair<std::string, std::string> cases[] = {
      {"g", "http://a/b/c/g"},          {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},        {"/g", "http://a/g"},
      {"//g", "http://g"},              {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},           {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},         {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},           {"g/../h", "http://a/b/c/h"},
      {"https://x:1/y", "https://x:1/y"}, {"//u:p@other:8/z", "http://u:p@other:8/z"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    Result<URL> r = ParseURL(ref, true);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(ResolveReference(*base, *r).String(), want);
  }
}

}  // namespace
}  // namespace core::http
