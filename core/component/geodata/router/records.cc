/*
 * Decodes GeoSite and GeoIP records, and lists of them, from protobuf wire format. ForEachField
 * walks one message and hands its varint and length-delimited fields to a callback, which stores
 * them or decodes a nested message from its part of the buffer. A false from any depth stops the
 * whole walk and becomes ErrInvalidWire, so no half-filled record is returned. Text is copied out
 * of the input, so the records do not depend on the buffer afterwards.
 */
#include "core/component/geodata/router/records.h"

#include <functional>

namespace core::geodata::router {

const Error ErrInvalidWire = Error::New("proto: cannot parse invalid wire-format data");

namespace wire {

// Each byte adds 7 bits, lowest group first: 0x96 0x01 gives 22 + 128 = 150. On failure *v is
// untouched, but *pos may have moved.
bool ReadVarint(std::span<const uint8_t> b, size_t* pos, uint64_t* v) {
  uint64_t x = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= b.size()) return false;
    const uint8_t c = b[(*pos)++];
    // Nine bytes fill 63 bits, so the tenth may add a single bit and must be the last.
    if (i == 9 && c > 1) return false;  // more than 64 bits
    x |= uint64_t{static_cast<uint8_t>(c & 0x7f)} << (7 * i);
    if (c < 0x80) {
      *v = x;
      return true;
    }
  }
  return false;
}

}  // namespace wire

namespace {

// One field of a message: its number, wire type and value (the varint, or
// the bytes of a length-delimited field).
struct Field {
  uint32_t num = 0;
  int type = 0;
  uint64_t varint = 0;
  // A view into the input, valid only as long as that buffer.
  std::span<const uint8_t> bytes;
};

// Calls f for every field in order; fixed-width fields are skipped. False on
// malformed input (or when f refuses a field).
bool ForEachField(std::span<const uint8_t> b, const std::function<bool(const Field&)>& f) {
  size_t pos = 0;
  // An empty message is valid: f is not called, and the record keeps its defaults.
  while (pos < b.size()) {
    uint64_t key;
    if (!wire::ReadVarint(b, &pos, &key)) return false;
    Field fl;
    // The low three bits of the key are the wire type and the rest the field number: 0x0A is field
    // 1, type 2.
    fl.num = static_cast<uint32_t>(key >> 3);
    fl.type = static_cast<int>(key & 7);
    // The range is checked on the 64-bit key, since the cast to 32 bits could turn a too large
    // number into a valid one.
    if (fl.num == 0 || (key >> 3) > 0x1fffffff) return false;
    switch (fl.type) {
      case 0:
        if (!wire::ReadVarint(b, &pos, &fl.varint)) return false;
        break;
      case 1:
        if (b.size() - pos < 8) return false;
        pos += 8;
        // This skips f, so a known field sent with a fixed-width type is passed over, not refused
        // by Want.
        continue;
      case 5:
        if (b.size() - pos < 4) return false;
        pos += 4;
        continue;
      case 2: {
        uint64_t n;
        // pos never exceeds b.size(), so the subtraction cannot wrap, whereas pos + n could for a
        // huge n.
        if (!wire::ReadVarint(b, &pos, &n) || n > b.size() - pos) return false;
        fl.bytes = b.subspan(pos, static_cast<size_t>(n));
        pos += static_cast<size_t>(n);
        break;
      }
      default:  // groups are not part of these messages
        return false;
    }
    if (!f(fl)) return false;
  }
  return true;
}

std::string Text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// A known field with the wrong wire type is malformed; unknown ones pass.
bool Want(const Field& f, int type) { return f.type == type; }

// Fields 2 and 3 both set TypedValue, so if both are present the later one decides the kind.
bool DecodeAttribute(std::span<const uint8_t> b, Domain_Attribute* a) {
  return ForEachField(b, [a](const Field& f) {
    switch (f.num) {
      case 1:
        if (!Want(f, 2)) return false;
        a->Key = Text(f.bytes);
        return true;
      case 2:
        if (!Want(f, 0)) return false;
        a->TypedValue = Domain_Attribute::Kind::Bool;
        a->BoolValue = f.varint != 0;
        return true;
      case 3:
        if (!Want(f, 0)) return false;
        a->TypedValue = Domain_Attribute::Kind::Int;
        // Protobuf sends a negative int64 as its 64-bit two's complement, which the cast restores.
        a->IntValue = static_cast<int64_t>(f.varint);
        return true;
      default:
        return true;
    }
  });
}

bool DecodeDomain(std::span<const uint8_t> b, Domain* d) {
  return ForEachField(b, [d](const Field& f) {
    switch (f.num) {
      case 1:
        if (!Want(f, 0)) return false;
        // Unknown numbers are kept as they are; NewMphMatcherGroup refuses them later.
        d->Type = static_cast<Domain_Type>(static_cast<int32_t>(f.varint));
        return true;
      case 2:
        if (!Want(f, 2)) return false;
        d->Value = Text(f.bytes);
        return true;
      case 3: {
        if (!Want(f, 2)) return false;
        Domain_Attribute a;
        if (!DecodeAttribute(f.bytes, &a)) return false;
        // A repeated field appends one element per occurrence, whereas for single fields such as
        // Value the last occurrence wins.
        d->Attribute.push_back(std::move(a));
        return true;
      }
      default:
        return true;
    }
  });
}

bool DecodeGeoSite(std::span<const uint8_t> b, GeoSite* s) {
  return ForEachField(b, [s](const Field& f) {
    switch (f.num) {
      case 1:
        if (!Want(f, 2)) return false;
        s->CountryCode = Text(f.bytes);
        return true;
      case 2: {
        if (!Want(f, 2)) return false;
        Domain d;
        if (!DecodeDomain(f.bytes, &d)) return false;
        s->Domain.push_back(std::move(d));
        return true;
      }
      default:
        return true;
    }
  });
}

// Neither the address length nor the prefix range is checked here: GeoIPMatcher::Init refuses
// lengths other than 4 and 16 and handles large prefixes.
bool DecodeCIDR(std::span<const uint8_t> b, CIDR* c) {
  return ForEachField(b, [c](const Field& f) {
    switch (f.num) {
      case 1:
        if (!Want(f, 2)) return false;
        c->Ip = Text(f.bytes);
        return true;
      case 2:
        if (!Want(f, 0)) return false;
        c->Prefix = static_cast<uint32_t>(f.varint);
        return true;
      default:
        return true;
    }
  });
}

bool DecodeGeoIP(std::span<const uint8_t> b, GeoIP* g) {
  return ForEachField(b, [g](const Field& f) {
    switch (f.num) {
      case 1:
        if (!Want(f, 2)) return false;
        g->CountryCode = Text(f.bytes);
        return true;
      case 2: {
        if (!Want(f, 2)) return false;
        CIDR c;
        if (!DecodeCIDR(f.bytes, &c)) return false;
        g->Cidr.push_back(std::move(c));
        return true;
      }
      case 3:
        if (!Want(f, 0)) return false;
        g->ReverseMatch = f.varint != 0;
        return true;
      default:
        return true;
    }
  });
}

// entry decodes one element and also fixes the type Entry. Fields other than 1 are ignored, and
// one bad element fails the whole list.
template <class List, class Entry>
bool DecodeList(std::span<const uint8_t> b, List* l, bool (*entry)(std::span<const uint8_t>, Entry*)) {
  return ForEachField(b, [l, entry](const Field& f) {
    if (f.num != 1) return true;
    if (!Want(f, 2)) return false;
    Entry e;
    if (!entry(f.bytes, &e)) return false;
    l->Entry.push_back(std::move(e));
    return true;
  });
}

}  // namespace

// Takes the body of one entry, without the list's tag and length in front, which is what the file
// scanner's Decode returns. The bytes of a whole file belong in UnmarshalGeoSiteList.
Result<GeoSite> UnmarshalGeoSite(std::span<const uint8_t> b) {
  GeoSite s;
  if (!DecodeGeoSite(b, &s)) return ErrInvalidWire;
  return s;
}

Result<GeoSiteList> UnmarshalGeoSiteList(std::span<const uint8_t> b) {
  GeoSiteList l;
  if (!DecodeList(b, &l, &DecodeGeoSite)) return ErrInvalidWire;
  return l;
}

// As with GeoSite, b is a single entry's body; ReverseMatch changes from its default only if field
// 3 is present.
Result<GeoIP> UnmarshalGeoIP(std::span<const uint8_t> b) {
  GeoIP g;
  if (!DecodeGeoIP(b, &g)) return ErrInvalidWire;
  return g;
}

Result<GeoIPList> UnmarshalGeoIPList(std::span<const uint8_t> b) {
  GeoIPList l;
  if (!DecodeList(b, &l, &DecodeGeoIP)) return ErrInvalidWire;
  return l;
}

}  // namespace core::geodata::router
