// Text helpers shared by the domain trie and the domain set.
#pragma once

#include <string>
#include <string_view>

namespace core::trie::internal {

// Lower-cases text by Unicode simple case mapping, code point by code point.
// ASCII-only text takes a fast path; bytes that are not valid UTF-8 are kept
// as they are.
std::string ToLower(std::string_view text);

}  // namespace core::trie::internal
