// UUIDs: the value type, the process-wide generator (random version 4 and
// time-ordered version 6 from the fast random source and the wall clock), the
// name-based version 5, and UUIDMap, which turns any configured user id into
// a UUID.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/common/error.h"

namespace core::utils {

class UUID {
 public:
  UUID() = default;  // the nil UUID (16 zero bytes)
  explicit UUID(const std::array<uint8_t, 16>& b) : bytes_(b) {}

  // Accepts the 36-character hyphenated form, the 32-digit form, either in
  // braces, or either after "urn:uuid:"; hex digits in either case.
  static Result<UUID> FromString(std::string_view text);

  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }
  int Version() const { return bytes_[6] >> 4; }
  bool IsNil() const { return *this == UUID(); }
  // Canonical lower-case form, 8-4-4-4-12.
  std::string String() const;

  friend bool operator==(const UUID&, const UUID&) = default;
  friend std::strong_ordering operator<=>(const UUID&, const UUID&) = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A random (version 4) UUID.
UUID NewUUIDV4();
// The name-based (version 5, SHA-1) UUID of name in namespace ns.
UUID NewUUIDV5(const UUID& ns, std::string_view name);
// A time-ordered (version 6) UUID; successive calls in one process give
// strictly increasing values.
UUID NewUUIDV6();

// The UUID that text spells, or else NewUUIDV5 of text in the nil namespace.
// Never fails: the error is always nil.
Result<UUID> UUIDMap(std::string_view text);

}  // namespace core::utils
