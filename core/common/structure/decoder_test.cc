/*
 * Exercises the decoder from source maps to filled structs, mostly through tables that compare the
 * result, or the exact error text, with one expected string. The structs describe their fields
 * under tags, and the options passed to NewDecoder choose the tag, weak typing and the key
 * replacer. Nested input is written as YAML and turned into a source map first, while key and
 * scalar cases build the map directly to fix the type of each value. Error texts are compared in
 * full, so a change of wording, path form or order of errors in the decoder shows up here.
 */
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <complex>
#include <fmt/format.h>
#include <limits>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "core/common/structure/structure.h"

namespace core::structure {
namespace {

using cfg::Value;

// A conversion error is recorded as a test failure and yields an empty map, so the caller goes on.
// A document whose root is not a map also yields an empty map, but without a failure of its own.
cfg::Map Yaml(const std::string& text) {
  auto v = cfg::FromYAML(YAML::Load(text));
  EXPECT_TRUE(v.ok()) << v.error().Message();
  return v.ok() && v->IsMap() ? v->AsMap() : cfg::Map{};
}

// The usual setup of the tests below: tag "proxy", weak typing on, and the default replacer.
DecoderOption ProxyOpt() { return {"proxy", true, &DefaultKeyReplacer}; }

// ---- key matching -------------------------------------------------------

struct Keyed {
  std::string Value;
  static void Describe(Fields<Keyed>& f) {
    // One field with three tags, so the tag in the options decides which key is looked up. There
    // is no entry for "provider", which the last table row relies on.
    f.Field("Value", &Keyed::Value,
            {{"proxy", "skip-cert-verify"}, {"group", "skip-cert-verify"}, {"inbound", "include_uid"}});
  }
};

// Covers the order of matching: exact key, then replacer and case folding. The "group" rows run
// without a replacer, where case may differ but "_" and "-" may not.
TEST(Decoder, KeyMatching) {
  const struct {
    std::string tag;
    bool replacer;
    std::string written;
    std::string err;  // empty: found
  } cases[] = {
      {"proxy", true, "skip-cert-verify", ""},
      {"proxy", true, "SKIP-CERT-VERIFY", ""},
      {"proxy", true, "skip_cert_verify", ""},
      {"proxy", true, "Skip_Cert-Verify", ""},
      {"group", false, "Skip-Cert-Verify", ""},
      {"group", false, "skip_cert_verify", "key 'skip-cert-verify' missing"},
      {"inbound", true, "include-uid", ""},
      {"inbound", true, "INCLUDE_UID", ""},
      // The exact lookup failed, so the missing key is named as rewritten.
      {"inbound", true, "other", "key 'include-uid' missing"},
      {"inbound", false, "include-uid", "key 'include_uid' missing"},
      {"provider", false, "skip-cert-verify", "key '' missing"},  // no declaration for the tag
  };
  for (const auto& c : cases) {
    // The replacer is passed as a pointer, and null turns rewriting off.
    DecoderOption opt{c.tag, true, c.replacer ? &DefaultKeyReplacer : nullptr};
    Keyed k;
    // The entry with the integer key 7 makes sure that the lookup passes over keys that are not
    // text.
    cfg::Map src{{Value(c.written), Value("x")}, {Value(7), Value("int key")}};
    Error err = NewDecoder(opt).Decode(src, &k);
    // An Error without a failure has the text "<nil>", so success and failure go through the same
    // comparison.
    EXPECT_EQ(err.Message(), c.err.empty() ? "<nil>" : c.err) << c.tag << " " << c.written;
    if (c.err.empty()) {
      EXPECT_EQ(k.Value, "x");
    }
  }
  // An exact match wins over a case-insensitive one whatever the order.
  Keyed k;
  // The loose key stands first, so a lookup done in a single pass would return "loose".
  cfg::Map src{{Value("SKIP-CERT-VERIFY"), Value("loose")}, {Value("skip-cert-verify"), Value("exact")}};
  ASSERT_FALSE(NewDecoder(ProxyOpt()).Decode(src, &k));
  EXPECT_EQ(k.Value, "exact");
  // The cast gives the null pointer its type, from which Decode takes the record description.
  EXPECT_EQ(NewDecoder(ProxyOpt()).Decode(src, static_cast<Keyed*>(nullptr)).Message(),
            "decode must recive a ptr struct");
}

// ---- scalar conversions -------------------------------------------------

struct Scalars {
  bool B = false;
  int8_t I8 = 0;
  int32_t I32 = 0;
  int64_t I64 = 0;
  uint8_t U8 = 0;
  uint16_t U16 = 0;
  uint64_t U64 = 0;
  float F32 = 0;
  double F64 = 0;
  std::string S;
  static void Describe(Fields<Scalars>& f) {
    // Every field is optional because each case supplies a single key; without "omitempty" the
    // other fields would end the decode with a missing key error.
    f.Field("B", &Scalars::B, {{"obfs", "b,omitempty"}});
    f.Field("I8", &Scalars::I8, {{"obfs", "i8,omitempty"}});
    f.Field("I32", &Scalars::I32, {{"obfs", "i32,omitempty"}});
    f.Field("I64", &Scalars::I64, {{"obfs", "i64,omitempty"}});
    f.Field("U8", &Scalars::U8, {{"obfs", "u8,omitempty"}});
    f.Field("U16", &Scalars::U16, {{"obfs", "u16,omitempty"}});
    f.Field("U64", &Scalars::U64, {{"obfs", "u64,omitempty"}});
    f.Field("F32", &Scalars::F32, {{"obfs", "f32,omitempty"}});
    f.Field("F64", &Scalars::F64, {{"obfs", "f64,omitempty"}});
    f.Field("S", &Scalars::S, {{"obfs", "s,omitempty"}});
  }
  // Turns the field behind a key into text, so that one table can hold all types. A key without a
  // branch of its own returns S, which is how "s" is served.
  std::string Show(const std::string& key) const {
    if (key == "b") return B ? "true" : "false";
    // An int8_t is formatted as a number here, not as a character, so -56 prints as "-56".
    if (key == "i8") return fmt::format("{}", I8);
    if (key == "i32") return fmt::format("{}", I32);
    if (key == "i64") return fmt::format("{}", I64);
    if (key == "u8") return fmt::format("{}", U8);
    if (key == "u16") return fmt::format("{}", U16);
    if (key == "u64") return fmt::format("{}", U64);
    if (key == "f32") return fmt::format("{}", F32);
    if (key == "f64") return fmt::format("{}", F64);
    return S;
  }
};

// Each row gives a source value of a fixed type, the typing mode and the expected outcome. Numbers
// are cut to width, as 70000 becomes 4464 in 16 bits, but text out of range is an error. 1e19
// fails for a signed field since it is above 2^63, about 9.22e18, while 1.8e19 fits an unsigned
// one, being below 2^64, about 1.845e19. The hexadecimal text "0x1.8p1" is 1.5 times 2, thus 3.
TEST(Decoder, ScalarConversions) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    std::string key;
    Value src;
    bool weak;
    std::string want;  // the field's value, or the error text
  } cases[] = {
      // boolean: numbers only when weak; text and floats never.
      {"b", Value(true), false, "true"},
      {"b", Value(1), true, "true"},
      {"b", Value(0), true, "false"},
      {"b", Value(uint64_t{2}), true, "true"},
      {"b", Value(1), false, "'b' expected type 'bool', got unconvertible type 'int'"},
      {"b", Value("true"), true, "'b' expected type 'bool', got unconvertible type 'string'"},
      {"b", Value(1.0), true, "'b' expected type 'bool', got unconvertible type 'float64'"},
      // signed integers: cut to width, floats truncated toward zero.
      {"i8", Value(200), false, "-56"},
      {"i8", Value("-128"), true, "-128"},
      {"i8", Value("128"), true, "cannot parse 'i8' as int: parsing \"128\": value out of range"},
      {"i32", Value("0x1F90"), true, "8080"},
      {"i32", Value("1_000"), true, "1000"},
      {"i32", Value("8080"), false, "'i32' expected type 'int32', got unconvertible type 'string'"},
      {"i64", Value(std::numeric_limits<uint64_t>::max()), true, "-1"},
      {"i64", Value(uint64_t{5}), false, "'i64' expected type 'int64', got unconvertible type 'uint64'"},
      {"i64", Value(-2.7), true, "-2"},
      {"i64", Value(1e19), true, "cannot parse 'i64' as int: 1e+19: value out of range"},
      {"i64", Value(true), true, "'i64' expected type 'int64', got unconvertible type 'bool'"},
      {"i64", Value("12a"), true, "cannot parse 'i64' as int: parsing \"12a\": invalid syntax"},
      // unsigned integers: negatives stored as two's complement.
      {"u16", Value(70000), true, "4464"},
      {"u16", Value(uint64_t{70000}), false, "4464"},
      {"u16", Value(-1), true, "65535"},
      {"u16", Value(-1), false, "'u16' expected type 'uint16', got unconvertible type 'int'"},
      {"u16", Value("8080"), true, "8080"},
      {"u16", Value("0x1f90"), true, "8080"},
      {"u16", Value("70000"), true, "cannot parse 'u16' as int: parsing \"70000\": value out of range"},
      {"u16", Value("-1"), true, "cannot parse 'u16' as int: parsing \"-1\": invalid syntax"},
      {"u16", Value(3.9), true, "3"},
      {"u16", Value(-1.5), true, "65535"},
      {"u8", Value(std::nan("")), true, "cannot parse 'u8' as int: nan: value out of range"},
      {"u64", Value(1.8e19), true, "18000000000000000000"},
      {"u64", Value(kInf), true, "cannot parse 'u64' as int: inf: value out of range"},
      // floats: unsigned always, signed and text only when weak.
      {"f64", Value(uint64_t{3}), false, "3"},
      {"f64", Value(3), false, "'f64' expected type 'float64', got unconvertible type 'int'"},
      {"f64", Value(3), true, "3"},
      {"f64", Value("0x1.8p1"), true, "3"},
      {"f64", Value("-Infinity"), true, "-inf"},
      {"f64", Value("abc"), true, "cannot parse 'f64' as int: parsing \"abc\": invalid syntax"},
      {"f32", Value(0.1), false, "0.1"},
      {"f32", Value("1e39"), true, "cannot parse 'f32' as int: parsing \"1e39\": value out of range"},
      {"f32", Value(1e39), false, "inf"},
      // text: numbers only when weak, booleans never.
      {"s", Value("x"), false, "x"},
      {"s", Value(42), true, "42"},
      {"s", Value(-7), true, "-7"},
      {"s", Value(std::numeric_limits<uint64_t>::max()), true, "18446744073709551615"},
      {"s", Value(1.5), true, "1.5E+00"},
      {"s", Value(100.0), true, "1E+02"},
      {"s", Value(-kInf), true, "-Inf"},
      {"s", Value(42), false, "'s' expected type 'string', got unconvertible type 'int'"},
      {"s", Value(true), true, "'s' expected type 'string', got unconvertible type 'bool'"},
      {"s", Value(cfg::List{}), true, "'s' expected type 'string', got unconvertible type 'slice'"},
      {"s", Value(cfg::Map{}), true, "'s' expected type 'string', got unconvertible type 'map'"},
  };
  for (const auto& c : cases) {
    DecoderOption opt{"obfs", c.weak, nullptr};
    // A fresh object for each row, so a value from an earlier one cannot hide a field that was not
    // written.
    Scalars out;
    // The key is also the whole path at the top level, which is why the error texts quote it
    // unchanged.
    Error err = NewDecoder(opt).Decode(cfg::Map{{Value(c.key), c.src}}, &out);
    // On failure the error text takes the place of the value, so a row that expects an error
    // cannot pass with a stored number.
    EXPECT_EQ(err ? err.Message() : out.Show(c.key), c.want) << c.key << " weak=" << c.weak;
  }
}

// ---- records, lists, maps, optionals ------------------------------------

struct Tls {
  bool Enable = false;
  std::string SNI;
  std::vector<std::string> ALPN;
  static void Describe(Fields<Tls>& f) {
    // None of these keys has "omitempty", yet a nested record may leave them out, because only the
    // outermost record requires its keys.
    f.Field("Enable", &Tls::Enable, {{"proxy", "enable"}});
    f.Field("SNI", &Tls::SNI, {{"proxy", "sni"}});
    f.Field("ALPN", &Tls::ALPN, {{"proxy", "alpn"}});
  }
};

struct Dial {
  std::string Interface;
  int32_t RoutingMark = 0;
  static void Describe(Fields<Dial>& f) {
    // Read through the embedded field of Option, so these keys stand beside "server" and "port" in
    // the source.
    f.Field("Interface", &Dial::Interface, {{"proxy", "interface-name,omitempty"}});
    f.Field("RoutingMark", &Dial::RoutingMark, {{"proxy", "routing-mark,omitempty"}});
  }
};

struct Option {
  Dial BasicOption;
  std::string Server;
  int32_t Port = 0;
  std::optional<bool> UDP;
  // The defaults here and in Headers are not empty, so the tests can tell a replaced list from a
  // map that is added to.
  std::vector<std::string> ALPN{"h2", "http/1.1"};
  std::map<std::string, std::string> Headers{{"User-Agent", "default"}, {"Host", "old"}};
  // Integer keys, which make the decoder convert the keys of a map as well as its values.
  std::map<int32_t, std::string> Ports;
  // A list of bytes accepts both base64 text and a list of numbers; the tests use both forms.
  std::vector<uint8_t> Key;
  std::vector<std::vector<int>> Matrix;
  std::vector<std::optional<int>> Maybe;
  std::optional<Tls> TLS;
  cfg::Value Extra;
  // A type the decoder does not support. As the key is optional, the error appears only when the
  // source contains "odd".
  std::complex<double> Odd;
  static void Describe(Fields<Option>& f) {
    // Embedded fields carry no tag, and the name given here is what error paths start with.
    f.Embed("BasicOption", &Option::BasicOption);
    // Server and Port are the only required keys, so the YAML of tests that expect success has
    // both.
    f.Field("Server", &Option::Server, {{"proxy", "server"}});
    f.Field("Port", &Option::Port, {{"proxy", "port"}});
    f.Field("UDP", &Option::UDP, {{"proxy", "udp,omitempty"}});
    f.Field("ALPN", &Option::ALPN, {{"proxy", "alpn,omitempty"}});
    f.Field("Headers", &Option::Headers, {{"proxy", "headers,omitempty"}});
    f.Field("Ports", &Option::Ports, {{"proxy", "ports,omitempty"}});
    f.Field("Key", &Option::Key, {{"proxy", "key,omitempty"}});
    f.Field("Matrix", &Option::Matrix, {{"proxy", "matrix,omitempty"}});
    f.Field("Maybe", &Option::Maybe, {{"proxy", "maybe,omitempty"}});
    f.Field("TLS", &Option::TLS, {{"proxy", "tls,omitempty"}});
    f.Field("Extra", &Option::Extra, {{"proxy", "extra,omitempty"}});
    f.Field("Odd", &Option::Odd, {{"proxy", "odd,omitempty"}});
  }
};

// Decodes one document that touches nearly all field kinds, then a second one into a new object to
// show what happens without earlier values.
TEST(Decoder, NestedListsMapsAndOptionals) {
  Option o;
  // The target exists before the decode and its SNI is not in the source, which shows that the
  // record is filled in place and not rebuilt.
  o.TLS = Tls{false, "kept.example", {"keep"}};
  Error err = NewDecoder(ProxyOpt()).Decode(Yaml(R"(
server: example.com
port: "443"
interface-name: eth0
alpn: [h3]
headers: {Host: new.example, X-A: b}
ports: {"80": http, 443: https}
key: aGVsbG8=
matrix: [[1, 2], ~, []]
maybe: [1, ~]
tls: {enable: 1, alpn: [h2], unknown: 5}
extra: {a: [1, {b: c}]}
ignored: {any: thing}
)"),
                                             &o);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(o.Server, "example.com");
  // The source has the text "443", which is accepted because typing is weak.
  EXPECT_EQ(o.Port, 443);
  EXPECT_EQ(o.BasicOption.Interface, "eth0");
  EXPECT_EQ(o.BasicOption.RoutingMark, 0);        // missing in an embedded record: no error
  EXPECT_FALSE(o.UDP.has_value());                // omitempty keeps the default
  EXPECT_EQ(o.ALPN, std::vector<std::string>{"h3"});  // lists replace
  EXPECT_EQ(o.Headers, (std::map<std::string, std::string>{
                           {"User-Agent", "default"}, {"Host", "new.example"}, {"X-A", "b"}}));  // maps add
  // One key is text and the other a number in the source; both end up as int32 keys.
  EXPECT_EQ(o.Ports, (std::map<int32_t, std::string>{{80, "http"}, {443, "https"}}));
  // "aGVs" decodes to "hel". "bG8=" has three sextets, 18 bits, and gives the two bytes "lo".
  EXPECT_EQ(o.Key, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
  // The null in the middle keeps its place and becomes an empty list, so later elements do not
  // move up.
  EXPECT_EQ(o.Matrix, (std::vector<std::vector<int>>{{1, 2}, {}, {}}));
  // A null element of an optional type stays without a value rather than becoming 0.
  EXPECT_EQ(o.Maybe, (std::vector<std::optional<int>>{1, std::nullopt}));
  ASSERT_TRUE(o.TLS.has_value());
  EXPECT_TRUE(o.TLS->Enable);
  EXPECT_EQ(o.TLS->SNI, "kept.example");  // an existing target keeps what the source does not set
  EXPECT_EQ(o.TLS->ALPN, std::vector<std::string>{"h2"});
  // A field of any-value type receives the nested structure unchanged, so the number 1 is still an
  // integer and not text.
  EXPECT_EQ(o.Extra, Value(cfg::Map{{Value("a"), Value(cfg::List{Value(1), Value(cfg::Map{{Value("b"), Value("c")}})})}}));

  // A fresh optional gets a zero target; an empty map leaves the default; a
  // list of numbers fills a byte list element by element.
  Option p;
  err = NewDecoder(ProxyOpt()).Decode(
      Yaml("server: s\nport: 1\nudp: 1\ntls: {sni: x}\nheaders: {}\nkey: [1, 2, 255]\nextra: ~\n"), &p);
  ASSERT_FALSE(err) << err.Message();
  // The number 1 passes through the optional into the weak conversion to bool.
  EXPECT_EQ(p.UDP, std::optional<bool>(true));
  ASSERT_TRUE(p.TLS.has_value());
  EXPECT_EQ(p.TLS->SNI, "x");
  EXPECT_FALSE(p.TLS->Enable);
  // Both default headers are still there, as an empty source map adds nothing.
  EXPECT_EQ(p.Headers.size(), 2u);
  EXPECT_EQ(p.Key, (std::vector<uint8_t>{1, 2, 255}));
  EXPECT_TRUE(p.Extra.IsNull());
}

// Follows null through its three places: at the top level it counts as a missing key, inside a
// record it leaves scalars alone, and in a list the element type and the typing mode decide.
TEST(Decoder, NullValues) {
  const DecoderOption strict{"proxy", false, nullptr};
  // A required key given as null is missing; an optional one keeps its value.
  Option o;
  o.UDP = true;
  // The outermost record stops at its first error, so the text names only "server".
  EXPECT_EQ(NewDecoder(ProxyOpt()).Decode(Yaml("server: ~\nport: 1\n"), &o).Message(), "key 'server' missing");
  o.Server = "s";
  ASSERT_FALSE(NewDecoder(ProxyOpt()).Decode(Yaml("server: s\nport: 1\nudp: ~\n"), &o));
  EXPECT_EQ(o.UDP, std::optional<bool>(true));
  // Inside a record a null leaves the field as it was.
  o.TLS = Tls{true, "sni", {}};
  // These nulls are found by the lookup and reach the decoder of each field, which returns without
  // writing.
  ASSERT_FALSE(NewDecoder(ProxyOpt()).Decode(Yaml("server: s\nport: 1\ntls: {enable: ~, sni: ~}\n"), &o));
  EXPECT_TRUE(o.TLS->Enable);
  EXPECT_EQ(o.TLS->SNI, "sni");
  // Null list elements: zero when weak or for list/map elements, else an error.
  EXPECT_EQ(NewDecoder(strict).Decode(Yaml("server: s\nport: 1\nalpn: [a, ~]\n"), &o).Message(),
            "'alpn[1]' can not be null");
  // Passes although typing is strict, because the elements are lists themselves.
  ASSERT_FALSE(NewDecoder(strict).Decode(Yaml("server: s\nport: 1\nmatrix: [~, [1]]\n"), &o));
  EXPECT_EQ(o.Matrix, (std::vector<std::vector<int>>{{}, {1}}));
  // Same input as the strict case above, but with weak typing the null becomes an empty string.
  ASSERT_FALSE(NewDecoder(ProxyOpt()).Decode(Yaml("server: s\nport: 1\nalpn: [a, ~]\n"), &o));
  EXPECT_EQ(o.ALPN, (std::vector<std::string>{"a", ""}));
}

// ---- error texts and paths ----------------------------------------------

struct Inner {
  std::string Name;
  int64_t Level = 0;
  static void Describe(Fields<Inner>& f) {
    f.Field("Name", &Inner::Name, {{"proxy", "name"}});
    f.Field("Level", &Inner::Level, {{"proxy", "level"}});
  }
};

struct Squashing {
  std::string Own;
  Inner Shared;
  std::string Bad;
  static void Describe(Fields<Squashing>& f) {
    f.Field("Own", &Squashing::Own, {{"proxy", "own"}});
    // The part before the comma is empty: a squashed record has no key of its own and its fields
    // are looked up in the map of the outer one.
    f.Field("Shared", &Squashing::Shared, {{"proxy", ",squash"}});
    // The option is found in any place after the key. A string cannot be squashed, so this field
    // always adds an error.
    f.Field("Bad", &Squashing::Bad, {{"proxy", "bad,omitempty,squash"}});
  }
};

struct Outer {
  std::optional<Squashing> Nest;
  std::vector<Inner> Items;
  static void Describe(Fields<Outer>& f) {
    // Puts the squashing record one level down, so that it is decoded by the nested rules, which
    // handle the option and gather errors.
    f.Field("Nest", &Outer::Nest, {{"proxy", "nest,omitempty"}});
    f.Field("Items", &Outer::Items, {{"proxy", "items,omitempty"}});
  }
};

// The keys "name" and "level" belong to Inner but stand beside "own" in the source. The error for
// Bad does not stop the other fields, which is why the values can be checked after a failure.
TEST(Decoder, SquashReadsFromTheSameMap) {
  Outer o;
  Error err = NewDecoder(ProxyOpt()).Decode(Yaml("nest: {own: a, name: b, level: '3', bad: x}\n"), &o);
  EXPECT_EQ(err.Message(), "Bad: unsupported type for squash: string");
  ASSERT_TRUE(o.Nest.has_value());
  EXPECT_EQ(o.Nest->Own, "a");
  EXPECT_EQ(o.Nest->Shared.Name, "b");
  // The text '3' shows that weak conversion works for squashed fields too.
  EXPECT_EQ(o.Nest->Shared.Level, 3);
  // A field refused for squashing is not looked up at all, so the "bad" key in the source has no
  // effect.
  EXPECT_TRUE(o.Nest->Bad.empty());
}

// Each row is a document with the full error text expected for it. Paths join record keys with
// dots and put list indexes and map keys in brackets, as in "matrix[1][0]". Nested records and
// maps list all their errors, separated by commas, in the order of the fields or entries. In the
// "ports" row only "abc" fails, as 70000 fits an int32 key.
TEST(Decoder, ErrorTextsNameTheKeyPath) {
  // Supplies the two required keys, so that a row fails only through the part it adds.
  const std::string base = "server: s\nport: 1\n";
  const struct {
    std::string yaml;
    bool weak;
    std::string err;
  } cases[] = {
      {"port: 1\n", true, "key 'server' missing"},
      {"server: s\n", true, "key 'port' missing"},
      {base + "tls: 5\n", true, "'tls' expected a map, got 'int'"},
      {base + "tls: ~\n", true, "<nil>"},
      {base + "headers: [a]\n", true, "'headers' expected a map, got 'slice'"},
      {base + "headers: ~\n", true, "<nil>"},  // top level: null is missing, omitempty keeps it
      {base + "tls: {alpn: h2}\n", true, "'tls.alpn' is not a slice"},
      {base + "tls: {alpn: [h2, [x]]}\n", true, "'tls.alpn[1]' expected type 'string', got unconvertible type 'slice'"},
      {base + "tls: {enable: 'true', alpn: 5, sni: ok}\n", true,
       "'tls.enable' expected type 'bool', got unconvertible type 'string','tls.alpn' is not a slice"},
      {base + "headers: {Host: ~}\n", true, "filed headers[Host] invalid"},
      {base + "headers: {a: [1], b: ~}\n", true,
       "'headers[a]' expected type 'string', got unconvertible type 'slice',filed headers[b] invalid"},
      {base + "ports: {abc: x, 70000: y}\n", true,
       "cannot parse 'ports[abc]' as int: parsing \"abc\": invalid syntax"},
      {base + "ports: {80: x}\n", false, "<nil>"},
      {base + "ports: {'80': x}\n", false, "'ports[80]' expected type 'int32', got unconvertible type 'string'"},
      {base + "key: '!!!'\n", true, "try decode 'key' by base64 error: illegal base64 data at input byte 0"},
      {base + "key: aGVsbG8\n", true, "try decode 'key' by base64 error: illegal base64 data at input byte 6"},
      {base + "key: 5\n", true, "'key' is not a slice"},
      {base + "alpn: h2\n", true, "'alpn' is not a slice"},
      {base + "matrix: [[1], [x]]\n", true,
       "cannot parse 'matrix[1][0]' as int: parsing \"x\": invalid syntax"},
      {base + "interface-name: [1]\n", true,
       "'BasicOption.interface-name' expected type 'string', got unconvertible type 'slice'"},
      {base + "interface-name: [1]\nrouting-mark: x\n", true,
       "'BasicOption.interface-name' expected type 'string', got unconvertible type 'slice',"
       "cannot parse 'BasicOption.routing-mark' as int: parsing \"x\": invalid syntax"},
      {base + "odd: 1\n", true, "type complex128 not support"},
      {base + "Port_: 1\n", true, "<nil>"},  // unknown keys are ignored
  };
  for (const auto& c : cases) {
    // A new Option for each row, since a failing decode can leave some fields already written.
    Option o;
    DecoderOption opt{"proxy", c.weak, &DefaultKeyReplacer};
    EXPECT_EQ(NewDecoder(opt).Decode(Yaml(c.yaml), &o).Message(), c.err) << c.yaml;
  }

  // Nested lists of records report their element paths; fields decoded before
  // a failure keep their values, and a failing map still takes the good entries.
  Outer outer;
  // The first element lacks "level" and passes, so the error comes from the second, whose index is
  // in the path.
  EXPECT_EQ(NewDecoder(ProxyOpt()).Decode(Yaml("items: [{name: a}, {level: x}]\n"), &outer).Message(),
            "cannot parse 'items[1].level' as int: parsing \"x\": invalid syntax");
  Option o;
  // The null value of "Bad" causes the error, while "Good" is stored all the same.
  EXPECT_FALSE(NewDecoder(ProxyOpt()).Decode(Yaml(base + "headers: {Good: yes, Bad: ~}\n"), &o).IsNil());
  // Server is described before Headers and had been decoded when the error arose.
  EXPECT_EQ(o.Server, "s");
  EXPECT_EQ(o.Headers.at("Good"), "yes");
}

}  // namespace
}  // namespace core::structure
