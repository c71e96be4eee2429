// DomainSet: a read-only, compact membership set of domain patterns, built
// once from a DomainTrie (DomainTrie::NewDomainSet) and then only asked Has.
//
// It is a succinct trie over the pattern texts reversed byte by byte, one
// byte per edge, in breadth-first order (a level-order unary degree
// sequence): per edge one byte of labels and one 0 bit of labelBitmap, per
// node one closing 1 bit and one leaf bit, plus a rank and select index. No
// pointers, no hashing.
//
// Immutable once built: any number of threads may call Has at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/component/trie/bitmap.h"

namespace core::trie {

class DomainSet;

namespace internal {

// Builds the set from the names DomainTrie::Foreach lists (each stored
// reversed byte by byte); nullptr when there are none.
std::unique_ptr<DomainSet> BuildDomainSet(std::vector<std::string> names);

}  // namespace internal

class DomainSet {
 public:
  // The empty set (what "no set" stands for): Has is false for every name.
  DomainSet() = default;

  // Whether the name is in the set. The name is lower-cased and reversed, and
  // is not checked in any other way. A "+" edge admits every name that
  // reaches it with at least one character left; a "*" edge stands for the
  // name's characters up to the next "." (or the end). The trie admits "*"
  // and "+" only as whole labels, so every such edge is a wildcard.
  bool Has(std::string_view name) const;

 private:
  friend std::unique_ptr<DomainSet> internal::BuildDomainSet(std::vector<std::string> names);

  std::vector<uint64_t> leaves;       // bit k: node k ends a key
  std::vector<uint64_t> labelBitmap;  // per node: a 0 per edge, then a closing 1
  std::string labels;                 // edge bytes, in the order of labelBitmap's 0 bits
  internal::RankSelect index;         // rank and select over labelBitmap
};

}  // namespace core::trie
