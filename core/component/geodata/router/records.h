// The records of the GeoSite and GeoIP data files (Protocol Buffers, proto3)
// and their decoding, with a small wire decoder of our own: only the fields
// below are read, unknown fields are skipped.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"

namespace core::geodata::router {

enum class Domain_Type : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };

struct Domain_Attribute {
  std::string Key;
  // The one-of typed_value: none, bool_value or int_value.
  enum class Kind : uint8_t { None, Bool, Int } TypedValue = Kind::None;
  bool BoolValue = false;
  int64_t IntValue = 0;
};

struct Domain {
  Domain_Type Type = Domain_Type::Plain;
  std::string Value;
  std::vector<Domain_Attribute> Attribute;
};

struct GeoSite {
  std::string CountryCode;
  std::vector<router::Domain> Domain;
};

struct GeoSiteList {
  std::vector<GeoSite> Entry;
};

struct CIDR {
  std::string Ip;  // 4 or 16 bytes in a valid file
  uint32_t Prefix = 0;
};

struct GeoIP {
  std::string CountryCode;
  std::vector<CIDR> Cidr;
  bool ReverseMatch = false;
};

struct GeoIPList {
  std::vector<GeoIP> Entry;
};

// Decoding errors; a truncated or malformed message gives ErrInvalidWire.
extern const Error ErrInvalidWire;  // "proto: cannot parse invalid wire-format data"

Result<GeoSite> UnmarshalGeoSite(std::span<const uint8_t> b);
Result<GeoSiteList> UnmarshalGeoSiteList(std::span<const uint8_t> b);
Result<GeoIP> UnmarshalGeoIP(std::span<const uint8_t> b);
Result<GeoIPList> UnmarshalGeoIPList(std::span<const uint8_t> b);

// The wire layer, shared with the streaming loader.
namespace wire {
// Reads a varint at b[*pos]; false when it is cut short or longer than 10 bytes.
bool ReadVarint(std::span<const uint8_t> b, size_t* pos, uint64_t* v);
}  // namespace wire

}  // namespace core::geodata::router
