#include "core/component/trie/domain_set.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <bit>
#include <deque>

#include "core/component/trie/text.h"

namespace core::trie {
namespace internal {

std::unique_ptr<DomainSet> BuildDomainSet(std::vector<std::string> names) {
  std::vector<std::string>& keys = names;
  for (auto& k : keys) std::reverse(k.begin(), k.end());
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

namespace {

// The position of the first 1 bit at or after position from; the bit array
// holds one (every node ends with its closing 1 bit).
size_t NextOne(const std::vector<uint64_t>& bm, size_t from) {
  size_t w = from >> 6;
  uint64_t x = bm[w] & (~uint64_t{0} << (from & 63));
  while (x == 0) x = bm[++w];
  return w * 64 + static_cast<size_t>(std::countr_zero(x));
}

// The offset of c among n edge bytes, or n when absent.
size_t FindEdge(const char* edges, size_t n, char c) {
  for (size_t k = 0; k < n; ++k) {
    if (edges[k] == c) return k;
  }
  return n;
}

}  // namespace

bool DomainSet::Has(std::string_view name) const {
  if (labelBitmap.empty()) return false;
  // Lower-cased as the trie does it, then reversed byte by byte: two labels
  // give the same key exactly when their bytes are equal, valid UTF-8 or not
  // (reversing by code points would turn some invalid sequences into valid
  // ones and let them meet a stored character).
  std::string key = internal::ToLower(name);
  std::reverse(key.begin(), key.end());

  // A "*" edge met on the way: its bit position and the key position there.
  struct wildcardCursor {
    size_t bmIdx;
    size_t index;
  };
  boost::container::small_vector<wildcardCursor, 8> cursors;

  // The first bit of node z (z > 0): one after the closing bit of node z - 1.
  auto firstBit = [&](size_t z) { return index.selectIthOne(labelBitmap, z - 1) + 1; };

  size_t node = 0;  // current node number
  size_t bm = 0;    // first bit of the current node
  size_t i = 0;     // position in the key
  while (true) {
    // A node's edges are the bytes labels[bm - node, close - node), sorted.
    // At every node "*" is remembered and "+" answers before the key byte is
    // looked for, even for a byte that sorts below them (such as "!" or "$"):
    // otherwise a name holding one could descend past a "+." pattern that
    // covers it. "*" and "+" never match as characters.
    bool dead = false;
    while (i < key.size()) {
      const size_t degree = NextOne(labelBitmap, bm) - bm;
      const char* edges = labels.data() + (bm - node);
      const char c = key[i];
      // Sorted edges: skip the bytes below "*", then "*" and "+" if present.
      size_t k = 0;
      while (k < degree && static_cast<unsigned char>(edges[k]) < '*') ++k;
      size_t hit = degree;
      if (static_cast<unsigned char>(c) < '*') {
        size_t low = FindEdge(edges, k, c);
        if (low < k) hit = low;
      }
      if (k < degree && edges[k] == '*') cursors.push_back({bm + k++, i});
      if (k < degree && edges[k] == '+') return true;
      if (static_cast<unsigned char>(c) > '+') {
        while (k < degree && static_cast<unsigned char>(edges[k]) < static_cast<unsigned char>(c)) ++k;
        if (k < degree && edges[k] == c) hit = k;
      }
      if (hit == degree) {
        dead = true;
        break;
      }
      node = bm + hit + 1 - node;  // the edge's index in labels, plus one
      bm = firstBit(node);
      ++i;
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
      size_t first = firstBit(star);
      size_t degree = NextOne(labelBitmap, first) - first;
      size_t dot = FindEdge(labels.data() + (first - star), degree, '.');
      if (dot < degree) {
        node = first + dot + 1 - star;
        bm = firstBit(node);
        i = j + 1;
        resumed = true;
      }
    }
  }
}

}  // namespace core::trie
