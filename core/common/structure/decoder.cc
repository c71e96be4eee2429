// The decoding walk over type descriptions. Each function takes the key path
// of what it decodes, the source value and the destination object.
#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>

#include "core/common/structure/key_match.h"
#include "core/common/structure/number_text.h"
#include "core/common/structure/structure.h"

namespace core::structure {

// Finds the declaration by a linear scan for an exact tag match. A tag the field does not declare
// gives an empty view, which the callers treat differently: Walk::Top then looks up the empty key,
// while StructFromMap falls back to the field's name.
std::string_view FieldInfo::Decl(std::string_view tag) const {
  for (const auto& [t, d] : decls) {
    if (t == tag) return d;
  }
  return {};
}

namespace {

using cfg::Value;

// A temporary object of a described type, freed on every way out.
struct Temp {
  // Held by reference, so the description must outlive the temporary; the destructor needs it to
  // free the object.
  const TypeInfo& type;
  void* ptr;
  explicit Temp(const TypeInfo& t) : type(t), ptr(t.make()) {}
  ~Temp() { type.destroy(ptr); }
  // A copy would hold the same ptr, and both destructors would destroy it.
  Temp(const Temp&) = delete;
  Temp& operator=(const Temp&) = delete;
};

// Width handed to the text parsers, so that they can reject a number the destination cannot hold.
// Int64, Uint64 and Float64 take the default of 64.
int Bits(Kind k) {
  switch (k) {
    case Kind::Int8: case Kind::Uint8: return 8;
    case Kind::Int16: case Kind::Uint16: return 16;
    case Kind::Int32: case Kind::Uint32: case Kind::Float32: return 32;
    default: return 64;
  }
}

// Stores the low bits of v in an integer of the destination's width.
void StoreInt(Kind k, void* dst, uint64_t v) {
  // The cast keeps the low bits without a range check. For example 200 is 0xC8, which reads as -56
  // in an Int8, and 70000 - 65536 leaves 4464 in a Uint16. Writing through a pointer of the exact
  // width also keeps the store inside the field.
  switch (k) {
    case Kind::Int8: *static_cast<int8_t*>(dst) = static_cast<int8_t>(v); break;
    case Kind::Int16: *static_cast<int16_t*>(dst) = static_cast<int16_t>(v); break;
    case Kind::Int32: *static_cast<int32_t*>(dst) = static_cast<int32_t>(v); break;
    case Kind::Int64: *static_cast<int64_t*>(dst) = static_cast<int64_t>(v); break;
    case Kind::Uint8: *static_cast<uint8_t*>(dst) = static_cast<uint8_t>(v); break;
    case Kind::Uint16: *static_cast<uint16_t*>(dst) = static_cast<uint16_t>(v); break;
    case Kind::Uint32: *static_cast<uint32_t*>(dst) = static_cast<uint32_t>(v); break;
    case Kind::Uint64: *static_cast<uint64_t*>(dst) = v; break;
    default: break;
  }
}

void StoreFloat(Kind k, void* dst, double v) {
  if (k == Kind::Float32) {
    *static_cast<float*>(dst) = static_cast<float>(v);
  } else {
    *static_cast<double*>(dst) = v;
  }
}

Error Unconvertible(const std::string& path, const TypeInfo& t, const Value& src) {
  return Error::New(fmt::format("'{}' expected type '{}', got unconvertible type '{}'", path, t.name, src.KindName()));
}

Error CannotParse(const std::string& path, const Error& cause) {
  return Error::New(fmt::format("cannot parse '{}' as int: {}", path, cause.Message()));
}

Error Joined(const std::vector<std::string>& texts) {
  // No texts means success: the callers test the returned Error as a condition, and the default
  // one counts as no error.
  if (texts.empty()) return Error();
  return Error::New(fmt::format("{}", fmt::join(texts, ",")));
}

// Whole-number part of f as 64 bits: signed for negatives, so they wrap like
// signed integers when cut to an unsigned width. Floats beyond 64 bits, and
// NaN, have no such value.
Result<uint64_t> TruncateFloat(const std::string& path, double f) {
  constexpr double kTwo63 = 9223372036854775808.0;
  // The range test has to come before the cast, because converting a double that does not fit the
  // integer type is undefined. The cast drops the fraction, so -1.5 becomes -1 and then the
  // all-ones 64-bit pattern, which a Uint16 destination stores as 65535.
  if (f >= -kTwo63 && f < 0) return static_cast<uint64_t>(static_cast<int64_t>(f));
  // The upper bound is 2^64, exact in a double, so 1.8e19 still passes. NaN fails both comparisons
  // and ends in the error below.
  if (f >= 0 && f < 2 * kTwo63) return static_cast<uint64_t>(f);
  return Error::New(fmt::format("cannot parse '{}' as int: {}: value out of range", path, f));
}

// Standard base64 with "=" padding; line breaks are skipped.
Result<std::string> DecodeBase64(std::string_view s) {
  static constexpr auto kTable = [] {
    std::array<int8_t, 256> t{};
    // Every byte outside the alphabet stays -1, so one sign test rejects it. The index is an
    // unsigned char because a plain char may be negative.
    t.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
    return t;
  }();
  std::string out;
  out.reserve(s.size() / 4 * 3);
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // "=" seen
  size_t offset = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\r' || c == '\n') continue;
    // Remembers the last byte that was not a line break, so that an input which ends too early is
    // reported at that place.
    offset = i;
    if (c == '=') {
      // Padding only completes a quantum of two or three sextets.
      if (have < 2 || have + padding >= 4) {
        return Error::New(fmt::format("illegal base64 data at input byte {}", i));
      }
      ++padding;
      continue;
    }
    // Once a "=" was seen, only more padding or line breaks may follow.
    if (padding > 0 || kTable[c] < 0) return Error::New(fmt::format("illegal base64 data at input byte {}", i));
    acc = (acc << 6) | static_cast<uint32_t>(kTable[c]);
    // Four sextets make 24 bits, that is three whole bytes. The casts to char cut each shifted
    // value to its low 8 bits.
    if (++have == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0) return out;
  // A lone sextet holds 6 bits, too few for a byte, and a short quantum must be padded to four
  // characters. "aGVsbG8" ends with three sextets and no "=", so it fails at byte 6.
  if (have == 1 || have + padding != 4) {
    return Error::New(fmt::format("illegal base64 data at input byte {}", offset));
  }
  // Trailing bits of a short quantum must be zero for a canonical encoding;
  // accepting them is harmless, so only the bytes that exist are kept.
  if (have == 2) {
    // Two sextets are 12 bits: the upper 8 form the byte and the lower 4 are dropped.
    out += static_cast<char>(acc >> 4);
  } else {
    // Three sextets are 18 bits: the bytes sit at bits 17 to 10 and 9 to 2, and the last 2 bits
    // are dropped.
    out += static_cast<char>(acc >> 10);
    out += static_cast<char>(acc >> 2);
  }
  return out;
}

class Walk {
 public:
  // Keeps a reference to the options, so they must outlive the walk.
  explicit Walk(const DecoderOption& opt) : opt_(opt), weak_(opt.WeaklyTypedInput) {}

  struct Found {
    const Value* value = nullptr;
    std::string key;  // the key as the path names it
  };

  // Exact match first, then a match without regard to case after rewriting
  // both sides with the key replacer. Keys that are not text never match.
  Found Lookup(const cfg::Map& map, std::string_view key) const {
    // A complete pass for the exact key comes first; merging it with the loose pass would let an
    // earlier entry that differs in case win over the exact one.
    for (const auto& e : map) {
      if (e.key.IsString() && e.key.AsString() == key) return {&e.value, std::string(key)};
    }
    // From here on the key is the rewritten one, also when nothing matches, so errors and paths
    // name that form. With a replacer that turns "_" into "-", "include_uid" is reported as
    // "include-uid".
    Found found{nullptr, opt_.KeyReplacer ? opt_.KeyReplacer->Replace(key) : std::string(key)};
    for (const auto& e : map) {
      if (!e.key.IsString()) continue;
      const bool match = opt_.KeyReplacer ? EqualFold(opt_.KeyReplacer->Replace(e.key.AsString()), found.key)
                                          : EqualFold(e.key.AsString(), found.key);
      // Among several loose matches the first in map order wins. The pointer refers into the
      // source map, which must stay unchanged while the result is used.
      if (match) {
        found.value = &e.value;
        break;
      }
    }
    return found;
  }

  // Decodes the outermost record, with stricter rules than StructFromMap: a missing or null key is
  // an error unless the field is optional, and the first error ends the walk. Fields decoded
  // before that keep their new values.
  Error Top(const cfg::Map& src, const RecordInfo& rec, void* dst) const {
    for (const auto& f : rec.fields) {
      void* field = f.get(f, dst);
      if (f.embedded) {
        // An embedded record reads from the same source map, not from a nested one. It goes
        // through StructFromMap, so its missing keys are no error, and its field name becomes the
        // first part of the path, as in "BasicOption.interface-name".
        Error err = StructFromMap(f.name, src, f.type->record(), field);
        if (err) return err;
        continue;
      }
      const std::string_view decl = f.Decl(opt_.TagName);
      const size_t comma = decl.find(',');
      const std::string_view key = decl.substr(0, comma);
      // The whole rest after the first comma must be "omitempty"; with a further option behind it
      // the field counts as required.
      const bool optional = comma != std::string_view::npos && decl.substr(comma + 1) == "omitempty";
      Found found = Lookup(src, key);
      // Null is handled here as if the key were absent, so an optional list or map given as null
      // keeps its value instead of reaching the mismatch error in Decode.
      if (found.value == nullptr || found.value->IsNull()) {
        if (optional) continue;
        return Error::New(fmt::format("key '{}' missing", found.key));
      }
      Error err = Decode(found.key, *found.value, *f.type, field);
      if (err) return err;
    }
    return Error();
  }

 private:
  Error Decode(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    if (src.IsNull()) {
      // A null value leaves a scalar, record or any-value field as it was, as
      // a missing key does; maps and lists report the mismatch below.
      const TypeInfo* inner = &t;
      while (inner->kind == Kind::Ptr) inner = inner->elem;
      if (inner->kind != Kind::Slice && inner->kind != Kind::Map) return Error();
    }
    switch (t.kind) {
      case Kind::Bool: return DecodeBool(path, src, t, dst);
      case Kind::Int8: case Kind::Int16: case Kind::Int32: case Kind::Int64: return DecodeInt(path, src, t, dst);
      case Kind::Uint8: case Kind::Uint16: case Kind::Uint32: case Kind::Uint64: return DecodeUint(path, src, t, dst);
      case Kind::Float32: case Kind::Float64: return DecodeFloat(path, src, t, dst);
      // Stores the source value as it is, with no conversion and no regard to weak typing.
      case Kind::Interface: *static_cast<Value*>(dst) = src; return Error();
      case Kind::Map: return DecodeMap(path, src, t, dst);
      // The path stays the same, as a pointer adds no key. An existing target is decoded into, so
      // a record behind it keeps the fields the source does not mention. The target is made before
      // the inner decode runs, hence it is there even if that fails.
      case Kind::Ptr: return Decode(path, src, *t.elem, t.ensure(dst));
      case Kind::Slice: return DecodeSlice(path, src, t, dst);
      case Kind::String: return DecodeString(path, src, t, dst);
      case Kind::Struct: return DecodeStruct(path, src, t, dst);
      case Kind::Unsupported: break;
    }
    return Error::New(fmt::format("type {} not support", t.name));
  }

  // Numbers are accepted only with weak typing, and any nonzero one is true. Text such as "true"
  // and floats fall through to the error in both modes.
  Error DecodeBool(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    bool* out = static_cast<bool*>(dst);
    switch (src.type()) {
      case Value::Type::Bool: *out = src.AsBool(); return Error();
      case Value::Type::Int: if (weak_) { *out = src.AsInt() != 0; return Error(); } break;
      case Value::Type::Uint: if (weak_) { *out = src.AsUint() != 0; return Error(); } break;
      default: break;
    }
    return Unconvertible(path, t, src);
  }

  // A signed source is stored in both modes and cut to the destination's width; the other number
  // types and text need weak typing. Only text is checked against the width: the number 200
  // becomes -56 in an Int8, while the text "128" is an error.
  Error DecodeInt(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    switch (src.type()) {
      case Value::Type::Int: StoreInt(t.kind, dst, static_cast<uint64_t>(src.AsInt())); return Error();
      // The bits are reinterpreted, so the largest uint64 becomes -1 in an Int64.
      case Value::Type::Uint: if (weak_) { StoreInt(t.kind, dst, src.AsUint()); return Error(); } break;
      case Value::Type::Float:
        if (weak_) {
          // Beyond int64 a signed destination has no value to wrap to.
          if (src.AsFloat() >= 9223372036854775808.0) {
            return Error::New(fmt::format("cannot parse '{}' as int: {}: value out of range", path, src.AsFloat()));
          }
          // Handles what the test above lets through: -2.7 gives -2, while NaN and values below
          // -2^63 come back as errors.
          auto v = TruncateFloat(path, src.AsFloat());
          if (!v) return v.error();
          StoreInt(t.kind, dst, *v);
          return Error();
        }
        break;
      case Value::Type::String:
        if (weak_) {
          auto v = ParseInt(src.AsString(), Bits(t.kind));
          if (!v) return CannotParse(path, v.error());
          StoreInt(t.kind, dst, static_cast<uint64_t>(*v));
          return Error();
        }
        break;
      default: break;
    }
    return Unconvertible(path, t, src);
  }

  // Mirrors DecodeInt with the signs exchanged: unsigned sources are stored in both modes, signed
  // ones only when weak, so -1 becomes 65535 in a Uint16. Floats may go up to 2^64 here, as there
  // is no extra bound at 2^63.
  Error DecodeUint(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    switch (src.type()) {
      case Value::Type::Uint: StoreInt(t.kind, dst, src.AsUint()); return Error();
      case Value::Type::Int: if (weak_) { StoreInt(t.kind, dst, static_cast<uint64_t>(src.AsInt())); return Error(); } break;
      case Value::Type::Float:
        if (weak_) {
          auto v = TruncateFloat(path, src.AsFloat());
          if (!v) return v.error();
          StoreInt(t.kind, dst, *v);
          return Error();
        }
        break;
      case Value::Type::String:
        if (weak_) {
          // The parser takes no sign, so the text "-1" is an error although the number -1 wraps.
          auto v = ParseUint(src.AsString(), Bits(t.kind));
          if (!v) return CannotParse(path, v.error());
          StoreInt(t.kind, dst, *v);
          return Error();
        }
        break;
      default: break;
    }
    return Unconvertible(path, t, src);
  }

  // Floats and unsigned integers are accepted in both modes, signed integers and text only when
  // weak.
  Error DecodeFloat(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    switch (src.type()) {
      case Value::Type::Float: StoreFloat(t.kind, dst, src.AsFloat()); return Error();
      case Value::Type::Uint: StoreFloat(t.kind, dst, static_cast<double>(src.AsUint())); return Error();
      case Value::Type::Int: if (weak_) { StoreFloat(t.kind, dst, static_cast<double>(src.AsInt())); return Error(); } break;
      case Value::Type::String:
        if (weak_) {
          auto v = ParseFloat(src.AsString(), Bits(t.kind));
          if (!v) return CannotParse(path, v.error());
          StoreFloat(t.kind, dst, *v);
          return Error();
        }
        break;
      default: break;
    }
    return Unconvertible(path, t, src);
  }

  // Numbers become text only with weak typing: integers in plain decimal, floats through
  // FormatFloat, which writes 1.5 as "1.5E+00". Booleans, lists and maps are refused in both
  // modes.
  Error DecodeString(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    auto* out = static_cast<std::string*>(dst);
    switch (src.type()) {
      case Value::Type::String: *out = src.AsString(); return Error();
      case Value::Type::Int: if (weak_) { *out = fmt::format("{}", src.AsInt()); return Error(); } break;
      case Value::Type::Uint: if (weak_) { *out = fmt::format("{}", src.AsUint()); return Error(); } break;
      case Value::Type::Float: if (weak_) { *out = FormatFloat(src.AsFloat()); return Error(); } break;
      default: break;
    }
    return Unconvertible(path, t, src);
  }

  Error DecodeSlice(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    // Text for a list of bytes is base64; a list of numbers for the same field takes the element
    // loop further down.
    if (src.IsString() && t.elem->kind == Kind::Uint8) {
      auto bytes = DecodeBase64(src.AsString());
      if (!bytes) return Error::Wrap(fmt::format("try decode '{}' by base64 error: %w", path), bytes.error());
      Temp list(t);
      t.resize(list.ptr, bytes->size());
      // An empty result has no element 0 to point at, so the copy is skipped.
      if (!bytes->empty()) std::memcpy(t.at(list.ptr, 0), bytes->data(), bytes->size());
      t.move_assign(dst, list.ptr);
      return Error();
    }
    if (!src.IsList()) return Error::New(fmt::format("'{}' is not a slice", path));
    const cfg::List& items = src.AsList();
    // Elements are built in a temporary list, so an error at any of them leaves the destination as
    // it was.
    Temp list(t);
    t.resize(list.ptr, items.size());
    // A null element is accepted if typing is weak or the element is itself a map or list. It then
    // keeps the value that resize gave it.
    const bool nullable = weak_ || t.elem->kind == Kind::Map || t.elem->kind == Kind::Slice;
    for (size_t i = 0; i < items.size(); ++i) {
      std::string item_path = fmt::format("{}[{}]", path, i);
      if (items[i].IsNull()) {
        if (nullable) continue;
        return Error::New(fmt::format("'{}' can not be null", item_path));
      }
      Error err = Decode(item_path, items[i], *t.elem, t.at(list.ptr, i));
      if (err) return err;
    }
    // The new list takes the place of the old one, nothing is appended.
    t.move_assign(dst, list.ptr);
    return Error();
  }

  // Entries are added to the map already in the destination; a failing entry
  // is reported after all others were tried.
  Error DecodeMap(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    if (!src.IsMap()) return Error::New(fmt::format("'{}' expected a map, got '{}'", path, src.KindName()));
    std::vector<std::string> errors;
    for (const auto& e : src.AsMap()) {
      std::string entry_path = fmt::format("{}[{}]", path, cfg::KeyText(e.key));
      // Key and value get fresh temporaries for each entry, so nothing carries over from one entry
      // to the next, and the destination map is touched only after both have decoded.
      Temp key(*t.key);
      if (Error err = Decode(entry_path, e.key, *t.key, key.ptr)) {
        errors.push_back(err.Message());
        continue;
      }
      // A null value is refused even with weak typing. It must be caught here, because Decode
      // would accept null for a scalar and a zero value would be stored.
      if (e.value.IsNull()) {
        errors.push_back(fmt::format("filed {} invalid", entry_path));
        continue;
      }
      Temp value(*t.elem);
      if (Error err = Decode(entry_path, e.value, *t.elem, value.ptr)) {
        errors.push_back(err.Message());
        continue;
      }
      t.put(dst, key.ptr, value.ptr);
    }
    return Joined(errors);
  }

  // Decodes straight into dst without a temporary, so fields the source leaves out keep their
  // values, and those decoded before a failure stay changed.
  Error DecodeStruct(const std::string& path, const Value& src, const TypeInfo& t, void* dst) const {
    if (!src.IsMap()) return Error::New(fmt::format("'{}' expected a map, got '{}'", path, src.KindName()));
    return StructFromMap(path, src.AsMap(), t.record(), dst);
  }

  // Looks only behind the first comma, because the part before it is the key: ",squash" matches, a
  // bare "squash" does not.
  static bool HasSquash(std::string_view decl) {
    size_t comma = decl.find(',');
    while (comma != std::string_view::npos) {
      const size_t next = decl.find(',', comma + 1);
      // In "bad,omitempty,squash" the commas are at 3 and 13, so the first option is the 9
      // characters from 4, and the second runs from 14 to the end.
      if (decl.substr(comma + 1, next == std::string_view::npos ? next : next - comma - 1) == "squash") return true;
      comma = next;
    }
    return false;
  }

  // Missing keys are skipped here; failures of all fields are gathered.
  Error StructFromMap(const std::string& path, const cfg::Map& src, const RecordInfo& rec, void* dst) const {
    struct Slot {
      const FieldInfo* field;
      void* ptr;
    };
    std::vector<std::string> errors;
    std::vector<Slot> slots;
    // A queue gives breadth-first order, so a record's own fields are decoded, and their errors
    // listed, before those of the records squashed into it.
    std::deque<std::pair<const RecordInfo*, void*>> queue{{&rec, dst}};
    while (!queue.empty()) {
      // The pair is copied before the pop; a reference to the front element would dangle after it.
      auto [r, obj] = queue.front();
      queue.pop_front();
      for (const auto& f : r->fields) {
        if (HasSquash(f.Decl(opt_.TagName))) {
          if (f.type->kind == Kind::Struct) {
            queue.emplace_back(&f.type->record(), f.get(f, obj));
          } else {
            errors.push_back(fmt::format("{}: unsupported type for squash: {}", f.name, f.type->name));
          }
          continue;
        }
        slots.push_back({&f, f.get(f, obj)});
      }
    }
    for (const auto& slot : slots) {
      const std::string_view decl = slot.field->Decl(opt_.TagName);
      std::string_view key = decl.substr(0, decl.find(','));
      if (key.empty()) key = slot.field->name;
      Found found = Lookup(src, key);
      // Only an absent key is skipped. A null value goes on to Decode, where a list or map field
      // reports a mismatch.
      if (found.value == nullptr) continue;
      // The key can be moved out because nothing reads it afterwards. Inside "tls" the key "alpn"
      // gives "tls.alpn".
      std::string field_path = path.empty() ? std::move(found.key) : fmt::format("{}.{}", path, found.key);
      if (Error err = Decode(field_path, *found.value, *slot.field->type, slot.ptr)) errors.push_back(err.Message());
    }
    return Joined(errors);
  }

  const DecoderOption& opt_;
  const bool weak_;
};

}  // namespace

Error Decoder::DecodeRecord(const cfg::Map& src, const TypeInfo& type, void* dst) const {
  // Checked before the walk, which computes field addresses from dst.
  if (dst == nullptr) return Error::New("decode must recive a ptr struct");
  return Walk(*option_).Top(src, type.record(), dst);
}

}  // namespace core::structure
