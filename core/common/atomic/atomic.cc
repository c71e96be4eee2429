/*
 * Gives the flag and integer cells their text and JSON forms. Reading runs in two stages: the text
 * is parsed and checked against the cell's type first, and the cell is written with one Store only
 * after that succeeds, so a refused text leaves the old value. Parser exceptions are turned into
 * Error values on the way.
 */
#include "core/common/atomic/atomic.h"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace core::atomic {
namespace {

template <class T>
constexpr std::string_view TypeName() {
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
}

template <class T>
Error Mismatch(const nlohmann::json& j) {
  // Numbers are quoted with their value, other kinds only by name: 1.5 read into an int32 gives
  // "cannot unmarshal number 1.5 into value of type int32".
  return Error::New(fmt::format("json: cannot unmarshal {} into value of type {}",
                                j.is_number() ? "number " + j.dump() : std::string(j.type_name()),
                                TypeName<T>()));
}

// Parses the whole text as one JSON value; the reader's own message on failure.
Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Error::New(e.what());
  }
}

// Reads a JSON integer into T, refusing fractions and values out of range.
template <class T>
Result<T> ReadInteger(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed.ok()) return parsed.error();
  const nlohmann::json& j = *parsed;
  if (j.is_null()) return T{0};
  // Must be tested first, because is_number_integer is also true for unsigned values. For int32,
  // 2147483648 exceeds the maximum and falls through to Mismatch.
  if (j.is_number_unsigned()) {
    auto v = j.get<uint64_t>();
    if (v <= static_cast<uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(v);
  } else if (j.is_number_integer()) {
    auto v = j.get<int64_t>();
    // For uint32 the minimum is 0, so -1 stops here. The v < 0 test keeps negatives away from the
    // unsigned cast, where they would become huge.
    if (v >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
        (v < 0 || static_cast<uint64_t>(v) <= static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return static_cast<T>(v);
    }
  }
  return Mismatch<T>(j);
}

}  // namespace

std::string Bool::String() const { return Load() ? "true" : "false"; }
std::string Bool::MarshalJSON() const { return String(); }

Error Bool::UnmarshalJSON(std::string_view json) {
  auto parsed = ParseJSON(json);
  if (!parsed.ok()) return parsed.error();
  if (parsed->is_null()) {
    Store(false);
  } else if (parsed->is_boolean()) {
    Store(parsed->get<bool>());
  } else {
    return Mismatch<bool>(*parsed);
  }
  return Error();
}

namespace detail {

template <class T>
std::string IntCell<T>::String() const {
  return fmt::format("{}", Load());
}

template <class T>
std::string IntCell<T>::MarshalJSON() const {
  return String();
}

template <class T>
Error IntCell<T>::UnmarshalJSON(std::string_view json) {
  auto v = ReadInteger<T>(json);
  if (!v.ok()) return v.error();
  Store(*v);
  return Error();
}

// The member bodies above are visible only here, so a new integer type needs a line here, an
// extern line in the header and a TypeName branch.
template class IntCell<int32_t>;
template class IntCell<int64_t>;
template class IntCell<uint32_t>;

}  // namespace detail
}  // namespace core::atomic
