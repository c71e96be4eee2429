#include "core/component/trie/domain_set.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <deque>

#include "core/component/trie/text.h"

namespace core::trie {
namespace internal {

std::string ReverseRunes(std::string_view text) {
  std::string out(text.size(), '\0');
  size_t w = text.size();
  for (size_t i = 0; i < text.size();) {
    // Length of the UTF-8 sequence at i, or 1 for a stray byte.
    auto c = static_cast<unsigned char>(text[i]);
    size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (i + n > text.size()) n = 1;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) {
        n = 1;
        break;
      }
    }
    w -= n;
    std::copy_n(text.data() + i, n, out.data() + w);
    i += n;
  }
  return out;
}

std::unique_ptr<DomainSet> BuildDomainSet(std::vector<std::string> names) {
  std::vector<std::string>& keys = names;
  for (auto& k : keys) k = ReverseRunes(k);
  // Ascending by bytes, a key that is a prefix of another first. Duplicates
  // would leave a key shorter than its run's column, so they go.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  if (keys.empty()) return nullptr;

  auto set = std::make_unique<DomainSet>();
  // A range of the sorted keys, end excluded, whose first col bytes agree;
  // the entry taken k-th from the queue is node k.
  struct qElt {
    size_t s, e, col;
  };
  std::deque<qElt> queue{{0, keys.size(), 0}};
  size_t bit = 0;
  for (size_t node = 0; !queue.empty(); ++node) {
    qElt q = queue.front();
    queue.pop_front();
    if (keys[q.s].size() == q.col) {
      setBit(set->leaves, node, true);
      ++q.s;
    }
    for (size_t j = q.s; j < q.e;) {
      char c = keys[j][q.col];
      size_t start = j;
      while (j < q.e && keys[j][q.col] == c) ++j;
      queue.push_back({start, j, q.col + 1});
      set->labels.push_back(c);
      setBit(set->labelBitmap, bit++, false);
    }
    setBit(set->labelBitmap, bit++, true);
  }
  set->labels.shrink_to_fit();
  set->leaves.shrink_to_fit();
  set->labelBitmap.shrink_to_fit();
  set->index.init(set->labelBitmap);
  set->index.ranks.shrink_to_fit();
  set->index.selects.shrink_to_fit();
  return set;
}

}  // namespace internal

bool DomainSet::Has(std::string_view name) const {
  if (labelBitmap.empty()) return false;
  const std::string key = internal::ToLower(internal::ReverseRunes(name));

  // A "*" edge met on the way: its bit position and the key position there.
  struct wildcardCursor {
    size_t bmIdx;
    size_t index;
  };
  boost::container::small_vector<wildcardCursor, 8> cursors;

  // The first bit of node z (z > 0): one after the closing bit of node z - 1.
  auto firstBit = [&](size_t z) { return index.selectIthOne(labelBitmap, z - 1) + 1; };

  size_t node = 0;  // current node number
  size_t bm = 0;    // current bit position inside the node
  size_t i = 0;     // position in the key
  while (true) {
    bool dead = false;
    while (i < key.size() && !dead) {
      for (;; ++bm) {
        if (internal::getBit(labelBitmap, bm)) {
          dead = true;
          break;
        }
        char c = labels[bm - node];
        if (c == '+') return true;
        if (c == '*') {
          cursors.push_back({bm, i});
          continue;
        }
        if (c == key[i]) {
          node = bm + 1 - node;  // the edge's index in labels, plus one
          bm = firstBit(node);
          ++i;
          break;
        }
      }
    }
    if (!dead && internal::getBit(leaves, node)) return true;

    // Dead end: go back to the most recent "*", let it take the key's
    // characters up to the next ".", and continue below its node's "." edge.
    bool resumed = false;
    while (!resumed) {
      if (cursors.empty()) return false;
      wildcardCursor cur = cursors.back();
      cursors.pop_back();
      size_t star = index.countZeros(labelBitmap, cur.bmIdx + 1);
      size_t j = key.find('.', cur.index);
      if (j == std::string::npos) {
        if (internal::getBit(leaves, star)) return true;
        continue;
      }
      for (size_t b = firstBit(star); !internal::getBit(labelBitmap, b); ++b) {
        if (labels[b - star] == '.') {
          node = b + 1 - star;
          bm = firstBit(node);
          i = j + 1;
          resumed = true;
          break;
        }
      }
    }
  }
}

}  // namespace core::trie
