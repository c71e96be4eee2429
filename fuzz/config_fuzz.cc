// fuzz-deps: core_common_structure core_common_utils
// A configuration document or a fetched provider as YAML text: read by
// yaml-cpp, turned into the value tree, and decoded by the option decoder into
// a record with every field kind it supports, strictly and weakly typed, with
// and without the key replacer. The first byte picks the decoder settings; the
// rest is the YAML text.
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/common/structure/structure.h"
#include "core/common/utils/ranges.h"
#include "core/common/utils/to_string_slice.h"

using namespace core;
using namespace core::structure;

namespace {

// The tag set decides which keys matter: RoutingMark has a key for proxy only, and IPv6 is named
// ip-version under proxy but ipv6 under group.
struct Dial {
  std::string Interface;
  int32_t RoutingMark = 0;
  bool IPv6 = false;
  static void Describe(Fields<Dial>& f) {
    f.Field("Interface", &Dial::Interface, {{"proxy", "interface-name,omitempty"}, {"group", "interface-name"}});
    f.Field("RoutingMark", &Dial::RoutingMark, {{"proxy", "routing-mark,omitempty"}});
    f.Field("IPv6", &Dial::IPv6, {{"proxy", "ip-version,omitempty"}, {"group", "ipv6,omitempty"}});
  }
};

// Record uses this type as a map value, an optional and a list element, so one description serves
// three kinds of container.
struct Inner {
  std::string Name;
  int64_t Level = 0;
  float Ratio = 0;
  static void Describe(Fields<Inner>& f) {
    f.Field("Name", &Inner::Name, {{"proxy", "name"}, {"group", "name"}});
    f.Field("Level", &Inner::Level, {{"proxy", "level"}, {"group", "level,omitempty"}});
    f.Field("Ratio", &Inner::Ratio, {{"proxy", "ratio,omitempty"}});
  }
};

struct Shared {
  std::string Path;
  uint16_t Port = 0;
  static void Describe(Fields<Shared>& f) {
    f.Field("Path", &Shared::Path, {{"proxy", "path,omitempty"}, {"group", "path"}});
    f.Field("Port", &Shared::Port, {{"proxy", "port,omitempty"}, {"group", "port"}});
  }
};

struct Record {
  Dial BasicOption;
  Shared Common;
  std::string Server;
  int8_t I8 = 0;
  int16_t I16 = 0;
  int32_t I32 = 0;
  uint8_t U8 = 0;
  uint32_t U32 = 0;
  uint64_t U64 = 0;
  double F64 = 0;
  std::optional<bool> UDP;
  // Filled before the first decode, like Headers below, so even that pass meets fields with
  // content.
  std::vector<std::string> ALPN{"h2"};
  std::vector<uint8_t> Key;
  std::vector<std::vector<int>> Matrix;
  std::vector<std::optional<int64_t>> Maybe;
  std::map<std::string, std::string> Headers{{"Host", "default"}};
  std::map<int32_t, std::vector<std::string>> Ports;
  std::unordered_map<std::string, Inner> Named;
  // Number keys, here and in Ports: a key has to fit the type, 0 to 255 for uint8_t.
  std::map<uint8_t, bool> Flags;
  std::optional<Inner> Nest;
  std::vector<Inner> Items;
  // Two levels of optional give three states: no outer value, an outer one holding an empty inner,
  // or text.
  std::optional<std::optional<std::string>> Deep;
  // Keeps the value tree's own type, so it can hold a list or map, which is then run through
  // Entries.
  cfg::Value Extra;
  static void Describe(Fields<Record>& f) {
    // Two ways to place a nested record: Embed takes no tags, while Common carries the squash
    // option, with an empty name under proxy and the name common under group.
    f.Embed("BasicOption", &Record::BasicOption);
    f.Field("Common", &Record::Common, {{"proxy", ",squash"}, {"group", "common,squash"}});
    f.Field("Server", &Record::Server, {{"proxy", "server"}, {"group", "server,omitempty"}});
    f.Field("I8", &Record::I8, {{"proxy", "i8,omitempty"}, {"group", "i8"}});
    f.Field("I16", &Record::I16, {{"proxy", "i16,omitempty"}});
    f.Field("I32", &Record::I32, {{"proxy", "i32,omitempty"}});
    f.Field("U8", &Record::U8, {{"proxy", "u8,omitempty"}});
    f.Field("U32", &Record::U32, {{"proxy", "u32,omitempty"}});
    f.Field("U64", &Record::U64, {{"proxy", "u64,omitempty"}, {"group", "u64,omitempty"}});
    f.Field("F64", &Record::F64, {{"proxy", "f64,omitempty"}});
    f.Field("UDP", &Record::UDP, {{"proxy", "udp,omitempty"}, {"group", "udp,omitempty"}});
    f.Field("ALPN", &Record::ALPN, {{"proxy", "alpn,omitempty"}});
    f.Field("Key", &Record::Key, {{"proxy", "key,omitempty"}});
    f.Field("Matrix", &Record::Matrix, {{"proxy", "matrix,omitempty"}});
    f.Field("Maybe", &Record::Maybe, {{"proxy", "maybe,omitempty"}});
    f.Field("Headers", &Record::Headers, {{"proxy", "headers,omitempty"}, {"group", "headers,omitempty"}});
    f.Field("Ports", &Record::Ports, {{"proxy", "ports,omitempty"}});
    f.Field("Named", &Record::Named, {{"proxy", "named,omitempty"}, {"group", "named,omitempty"}});
    f.Field("Flags", &Record::Flags, {{"proxy", "flags,omitempty"}});
    f.Field("Nest", &Record::Nest, {{"proxy", "nest,omitempty"}, {"group", "nest,omitempty"}});
    f.Field("Items", &Record::Items, {{"proxy", "items,omitempty"}, {"group", "items,omitempty"}});
    f.Field("Deep", &Record::Deep, {{"proxy", "deep,omitempty"}});
    f.Field("Extra", &Record::Extra, {{"proxy", "extra,omitempty"}, {"group", "extra,omitempty"}});
  }
};

// A tree holding NaN is unequal to itself.
bool HasNaN(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::Float: return std::isnan(v.AsFloat());
    case cfg::Value::Type::List:
      for (const auto& item : v.AsList()) {
        if (HasNaN(item)) return true;
      }
      return false;
    case cfg::Value::Type::Map:
      for (const auto& e : v.AsMap()) {
        // Keys are values too and may hold NaN, so both sides are searched. One hit is enough: for
        // a map whose list contains NaN, true passes up through both levels.
        if (HasNaN(e.key) || HasNaN(e.value)) return true;
      }
      return false;
    default: return false;
  }
}

// The value helpers the configuration reader applies to single entries.
void Entries(const cfg::Value& v) {
  (void)v.KindName();
  // Results are dropped, as only a crash matters here. Maps are taken entry by entry, a list goes
  // in whole, and a scalar gets no further than KindName.
  if (v.IsMap()) {
    for (const auto& e : v.AsMap()) {
      (void)cfg::KeyText(e.key);
      (void)utils::ToStringSlice(e.value);
      if (e.value.IsString()) (void)utils::NewIntRanges<uint16_t>(e.value.AsString());
    }
  } else if (v.IsList()) {
    (void)utils::ToStringSlice(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The settings byte is required; a single byte gives empty YAML text.
  if (size == 0) return 0;
  const uint8_t settings = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  YAML::Node node;
  // Only the library's own exceptions count as bad input; another type escapes and ends the run.
  try {
    node = YAML::Load(text);
  } catch (const YAML::Exception&) {
    return 0;  // not YAML: the reader stops before any conversion
  }
  auto value = cfg::FromYAML(node);
  if (!value.ok()) return 0;
  // A converted tree equals a copy of itself; the decoder only reads it.
  const cfg::Value copy = *value;
  // Runs before the map check so that lists and scalars reach the helpers too.
  Entries(*value);
  if (!value->IsMap()) return 0;
  // Bit 0 picks the tag, bit 1 the flag and bit 2 the replacer; higher bits are ignored. A byte of
  // 5 gives group, false and the replacer.
  DecoderOption opt{settings & 1 ? "group" : "proxy", (settings & 2) != 0,
                    settings & 4 ? &DefaultKeyReplacer : nullptr};
  Record r;
  (void)NewDecoder(opt).Decode(value->AsMap(), &r);
  // Decoding into a record that already holds values merges into it.
  (void)NewDecoder(opt).Decode(value->AsMap(), &r);
  if (r.Extra.IsMap() || r.Extra.IsList()) Entries(r.Extra);
  // The copy predates the helper and decode calls, so a mismatch without NaN means that one of
  // them changed the tree, or that copying or comparing went wrong. HasNaN runs only once the
  // comparison has failed.
  if (!(copy == *value) && !HasNaN(copy)) std::abort();
  return 0;
}
