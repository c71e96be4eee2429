// The option decoder: fills a typed option record from a configuration map.
//
// A record describes its fields once, in declaration order, with the key each
// family of configuration entries reads it under:
//
//   struct Basic {
//     std::string Interface;
//     static void Describe(structure::Fields<Basic>& f) {
//       f.Field("Interface", &Basic::Interface,
//               {{"proxy", "interface-name,omitempty"}, {"group", "interface-name,omitempty"}});
//     }
//   };
//   struct TrojanOption {
//     Basic BasicOption;
//     std::string Server;
//     int64_t Port = 0;
//     std::optional<bool> UDP;
//     static void Describe(structure::Fields<TrojanOption>& f) {
//       f.Embed("BasicOption", &TrojanOption::BasicOption);
//       f.Field("Server", &TrojanOption::Server, {{"proxy", "server"}});
//       f.Field("Port", &TrojanOption::Port, {{"proxy", "port"}});
//       f.Field("UDP", &TrojanOption::UDP, {{"proxy", "udp,omitempty"}});
//     }
//   };
//
//   structure::DecoderOption opt{"proxy", true, &structure::DefaultKeyReplacer};
//   TrojanOption o;  // pre-filled with defaults
//   core::Error err = structure::NewDecoder(opt).Decode(entry.AsMap(), &o);
//
// Field types: bool, integers of 8 to 64 bits, float, double, std::string,
// std::vector, std::map / std::unordered_map, std::optional, cfg::Value (the
// "any" slot), and other described records. A key declaration is the key,
// optionally followed by ",omitempty" (the key may be missing at the top
// level) or by ",squash" among its options (a nested record read from the same
// map as its parent).
//
// The decoder never logs; errors carry fixed texts naming the key path
// ("tls.alpn[2]", "headers[Host]").
#pragma once

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/structure/type_info.h"
#include "core/common/structure/value.h"

namespace core::structure {

// A text rewriter replacing every occurrence of one text by another. Constant-
// initialised, so process-wide instances are ready before any static
// constructor runs.
struct Replacer {
  std::string_view from;
  std::string_view to;
  std::string Replace(std::string_view s) const;
};

// Replaces every "_" by "-": for proxies and listeners an underscore in a key
// counts as a dash.
extern const Replacer DefaultKeyReplacer;

struct DecoderOption {
  std::string TagName;
  bool WeaklyTypedInput = false;
  const Replacer* KeyReplacer = nullptr;  // none when null
};

// One field of a record: name, type, key declarations per family tag, and how
// to reach it inside an object of the record.
struct FieldInfo {
  std::string name;
  const TypeInfo* type = nullptr;
  bool embedded = false;
  std::vector<std::pair<std::string, std::string>> decls;  // tag -> declaration
  void* (*get)(const FieldInfo&, void* record) = nullptr;
  alignas(std::max_align_t) unsigned char member[16] = {};  // the member pointer's bytes

  // The declaration for tag; empty when the field has none.
  std::string_view Decl(std::string_view tag) const;
};

struct RecordInfo {
  std::vector<FieldInfo> fields;
};

template <class T>
class Fields {
 public:
  // A field read under the given key declarations, one per family tag.
  template <class M>
  void Field(std::string_view name, M T::*member,
             std::initializer_list<std::pair<std::string_view, std::string_view>> decls) {
    Add(name, member, false, decls);
  }
  // An embedded record: at the top level its fields are read from the whole
  // map, as if they were the outer record's own.
  template <class M>
  void Embed(std::string_view name, M T::*member,
             std::initializer_list<std::pair<std::string_view, std::string_view>> decls = {}) {
    static_assert(TypeOf<M>::info.kind == Kind::Struct, "only a described record can be embedded");
    Add(name, member, true, decls);
  }

  RecordInfo& info() { return info_; }

 private:
  template <class M>
  static void* Get(const FieldInfo& f, void* record) {
    M T::*member;
    std::memcpy(&member, f.member, sizeof member);
    return &(static_cast<T*>(record)->*member);
  }

  template <class M>
  void Add(std::string_view name, M T::*member, bool embedded,
           std::initializer_list<std::pair<std::string_view, std::string_view>> decls) {
    static_assert(sizeof member <= sizeof(FieldInfo::member));
    FieldInfo f;
    f.name = std::string(name);
    f.type = &TypeOf<M>::info;
    f.embedded = embedded;
    for (const auto& [tag, decl] : decls) f.decls.emplace_back(std::string(tag), std::string(decl));
    f.get = &Get<M>;
    std::memcpy(f.member, &member, sizeof member);
    info_.fields.push_back(std::move(f));
  }

  RecordInfo info_;
};

// The description of T, built once on first use from T::Describe.
template <class T>
const RecordInfo& RecordOf() {
  static const RecordInfo info = [] {
    Fields<T> f;
    T::Describe(f);
    return std::move(f.info());
  }();
  return info;
}

class Decoder {
 public:
  // Keeps a reference to option, which must outlive the decoder.
  explicit Decoder(const DecoderOption& option) : option_(&option) {}

  // Fills *dst from src. Keys absent from src keep the values already in *dst;
  // a required top-level key that is absent or null fails with
  // "key '<key>' missing". The first failing top-level field ends decoding;
  // fields decoded before it keep their new values. A null dst fails with
  // "decode must recive a ptr struct".
  template <class T>
  Error Decode(const cfg::Map& src, T* dst) const {
    return DecodeRecord(src, TypeOf<T>::info, dst);
  }

 private:
  Error DecodeRecord(const cfg::Map& src, const TypeInfo& type, void* dst) const;

  const DecoderOption* option_;
};

inline Decoder NewDecoder(const DecoderOption& option) { return Decoder(option); }

}  // namespace core::structure
