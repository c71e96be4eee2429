/*
 * Checks the two parsers on handmade messages and the factory on its ports and kinds. The TLS
 * inputs come from the hello helpers and are then damaged at fixed offsets, so that one length
 * field at a time disagrees with the rest. SniffTLS and SniffHTTP run as tables through Check,
 * which compares either the host or the exact error text. ReadClientHello is also called directly,
 * without a record around the message.
 */
#include "core/component/sniffer/sniff.h"

#include "core/component/sniffer/test_hello.h"
#include "core/testing/bytes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace core::sniffer {
namespace {

using namespace testdata;

using core::test::Bytes;

// An empty want_err means success, so a case with both fields empty expects an empty name and not
// a failure.
struct Case {
  std::string name;
  std::string input;
  std::string want;  // the host, when want_err is empty
  std::string want_err;
};

// A failed ASSERT leaves only this function, so the other cases of the table still run. It also
// keeps the result from being read in the wrong state.
void Check(const Case& c, const Result<std::string>& got) {
  SCOPED_TRACE(c.name);
  if (c.want_err.empty()) {
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  } else {
    ASSERT_FALSE(got.ok()) << *got;
    EXPECT_EQ(got.error().Message(), c.want_err);
  }
}

const std::string kNoClue = "not enough information for making a decision";

TEST(SniffTLS, Table) {
  std::string odd_ciphers = Hello("");
  // The helper's hello has a 32-byte session id, so the cipher length occupies bytes 71 and 72.
  // This sets the low byte, giving the odd length 3.
  odd_ciphers[39 + 32 + 1] = 3;  // cipher-suite length 3
  std::string long_session = HelloWithName("a.com");
  // One more than the 32 bytes a session id may have.
  long_session[38] = 33;
  std::string ext_len = HelloWithName("a.com");
  // Past the session id come 2 length bytes, 4 cipher bytes and 2 compression bytes, which puts
  // the extensions length at 79 and 80. Raising the low byte claims one byte that is not there.
  ext_len[39 + 32 + 2 + 4 + 2 + 1] += 1;  // extensions length one too many
  // The list claims 5 bytes but only 4 follow. The explicit size 6 is needed because the literal
  // contains zero bytes.
  std::string bad_list = Hello(Extension(0, std::string("\x00\x05\x00\x00\x01x", 6)));

  const std::vector<Case> cases = {
      {"name", Record(HelloWithName("example.com")), "example.com", ""},
      {"case kept", Record(HelloWithName("ExAmple.COM")), "ExAmple.COM", ""},
      {"trailing dot", Record(HelloWithName("example.com.")), "", "not client hello"},
      {"empty name", Record(HelloWithName("")), "", ""},
      {"other name type first", Record(Hello(Extension(0, SNIBody({{1, "x"}, {0, "b.org"}, {0, "c.org"}})))), "b.org",
       ""},
      {"no server name", Record(Hello(Extension(10, std::string("\x00\x02\x00\x1d", 4)))), "", "not TLS header"},
      {"no extensions", Record(Hello("")), "", "not TLS header"},
      {"not handshake", std::string("\x17\x03\x01\x00\x00", 5), "", "not TLS header"},
      {"major version 2", std::string("\x16\x02\x01\x00\x00", 5), "", "not TLS header"},
      {"minor version unchecked", "\x16\x03\x09" + Record(HelloWithName("a.io")).substr(3), "a.io", ""},
      {"four bytes", std::string("\x16\x03\x01\x00", 4), "", kNoClue},
      {"record cut", Record(HelloWithName("a.io")).substr(0, 60), "", kNoClue},
      {"session id over 32", Record(long_session), "", kNoClue},
      {"odd cipher length", Record(odd_ciphers), "", "not client hello"},
      {"extensions length", Record(ext_len), "", "not client hello"},
      {"name list length", Record(bad_list), "", "not client hello"},
      {"short hello", Record(std::string(41, '\0')), "", kNoClue},
  };
  for (const auto& c : cases) Check(c, SniffTLS(Bytes(c.input)));
}

// A ClientHello cut anywhere (the second TCP segment still on its way) is
// never a decision.
TEST(SniffTLS, EveryPrefixNeedsMore) {
  const std::string rec = Record(HelloWithName("example.com"));
  // The loop stops before the full size, so each input lacks at least one byte. Below 5 bytes the
  // record header is short; from there on the record length exceeds what is buffered.
  for (size_t n = 0; n < rec.size(); ++n) {
    auto got = SniffTLS(Bytes(rec.substr(0, n)));
    ASSERT_FALSE(got.ok()) << n;
    EXPECT_TRUE(got.error().Is(ErrNoClue)) << n << ": " << got.error().Message();
  }
}

TEST(ReadClientHello, ExtensionLengthsChecked) {
  // An extension that claims more than is left, and a truncated header.
  std::string over = Hello(Extension(0, SNIBody({{0, "a.io"}})));
  // The name list for "a.io" takes 9 bytes, and the two bytes before it are the extension length.
  // Setting the high byte turns 9 into 0x7f09, while the outer extensions length stays right, so
  // the inner check is the one that fails.
  over[over.size() - 9 - 2] = 0x7f;
  EXPECT_EQ(ReadClientHello(Bytes(over)).error().Message(), "not client hello");
  // Three bytes cannot hold the 4-byte extension header of type and length.
  std::string tail = Hello(std::string("\x00\x00\x00", 3));
  EXPECT_EQ(ReadClientHello(Bytes(tail)).error().Message(), "not client hello");
  // A name entry whose length runs past the list.
  std::string entry = Hello(Extension(0, std::string("\x00\x04\x00\x00\x09x", 6)));
  EXPECT_EQ(ReadClientHello(Bytes(entry)).error().Message(), "not client hello");
}

TEST(SniffHTTP, Table) {
  // Hosts are expected in lower case and without a port. Only a line with no characters at all
  // ends the headers; one holding just a carriage return does not, so the search goes on past it.
  const std::vector<Case> cases = {
      {"host with port", "GET / HTTP/1.1\r\nHost: ExAmple.COM:8080\r\n\r\n", "example.com", ""},
      {"lower-case header, spaces", "GET / HTTP/1.1\r\nAccept: */*\r\nhOST:   Example.org  \r\n\r\n", "example.org",
       ""},
      {"lf only", "post /x HTTP/1.0\nHost: a.b\n\n", "a.b", ""},
      {"empty port", "GET / HTTP/1.1\r\nHost: example.com:\r\n", "example.com", ""},
      {"ipv4", "GET / HTTP/1.1\r\nHost: 1.2.3.4\r\n\r\n", "", "host is ip"},
      {"ipv4 with port", "GET / HTTP/1.1\r\nHost: 1.2.3.4:80\r\n\r\n", "", "host is ip"},
      {"bracketed ipv6", "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n", "", "host is ip"},
      {"bracketed ipv6 with port", "GET / HTTP/1.1\r\nHost: [::1]:80\r\n\r\n", "", "host is ip"},
      {"bracketed name", "GET / HTTP/1.1\r\nHost: [a.b]\r\n\r\n", "[a.b]", ""},
      {"many colons", "GET / HTTP/1.1\r\nHost: a:b:c\r\n", "", "address a:b:c: too many colons in address"},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a.b\r\n\r\n", "", kNoClue},
      {"empty line ends", "GET / HTTP/1.1\n\nHost: a.b\n", "", kNoClue},
      {"cr line goes on into the body", "GET / HTTP/1.1\r\n\r\nHost: body.io\r\n", "body.io", ""},
      {"no host", "GET / HTTP/1.1\r\nAccept: */*\r\n", "", kNoClue},
      {"put", "PUT / HTTP/1.1\r\nHost: a.b\r\n", "a.b", ""},
      {"put cut short", "put", "", kNoClue},
      {"two letters", "ge", "", kNoClue},
      {"not a method", "xyzzy / HTTP/1.1\r\n", "", "not an HTTP method"},
      {"trace", "TRACE / HTTP/1.1\r\nHost: t.io\r\n", "t.io", ""},
  };
  for (const auto& c : cases) Check(c, SniffHTTP(Bytes(c.input)));
}

TEST(NewSniffer, DefaultsAndKinds) {
  // An empty config has no ports, so the checks below see the default port of each kind.
  auto tls = NewSniffer(constant::sniffer::Type::TLS, {});
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ((*tls)->Protocol(), "tls");
  EXPECT_TRUE((*tls)->SupportPort(443));
  EXPECT_FALSE((*tls)->SupportPort(80));
  EXPECT_EQ((*tls)->SupportNetwork(), constant::NetWork::TCP);

  auto http = NewSniffer(constant::sniffer::Type::HTTP, {});
  ASSERT_TRUE(http.ok());
  EXPECT_EQ((*http)->Protocol(), "http1");
  EXPECT_TRUE((*http)->SupportPort(80));
  EXPECT_FALSE((*http)->SupportPort(443));

  SnifferConfig ports;
  // Both ends of the range are admitted, and giving any port replaces the default, so 443 is
  // refused below.
  ports.Ports.push_back(utils::NewRange<uint16_t>(8000, 9000));
  auto custom = NewSniffer(constant::sniffer::Type::TLS, ports);
  ASSERT_TRUE(custom.ok());
  EXPECT_TRUE((*custom)->SupportPort(8000));
  EXPECT_TRUE((*custom)->SupportPort(9000));
  EXPECT_FALSE((*custom)->SupportPort(443));

  // The cast makes a value outside the handled kinds, which falls through the switch to the final
  // error.
  auto bad = NewSniffer(static_cast<constant::sniffer::Type>(7), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "unsupported sniffer");

  // Built directly, without the factory's defaults, an empty port list admits any port. The
  // network is the one passed in, unlike the TLS and HTTP sniffers, which answer TCP whatever they
  // were given.
  BaseSniffer base({}, constant::NetWork::UDP);
  EXPECT_EQ(base.Protocol(), "unknown");
  EXPECT_EQ(base.SniffTCP({}).error().Message(), "TODO");
  EXPECT_TRUE(base.SupportPort(1));
  EXPECT_EQ(base.SupportNetwork(), constant::NetWork::UDP);
}

}  // namespace
}  // namespace core::sniffer
