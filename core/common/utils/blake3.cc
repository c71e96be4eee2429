#include "core/common/utils/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace core::utils {

namespace {

constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;
constexpr uint32_t kKeyedHash = 16;
constexpr uint32_t kDeriveKeyContext = 32;
constexpr uint32_t kDeriveKeyMaterial = 64;
constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// The message word order of each of the seven rounds (the permutation
// applied round after round).
constexpr std::array<std::array<uint8_t, 16>, 7> kSchedule = [] {
  constexpr std::array<uint8_t, 16> perm = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};
  std::array<std::array<uint8_t, 16>, 7> s{};
  for (uint8_t i = 0; i < 16; ++i) s[0][i] = i;
  for (size_t r = 1; r < 7; ++r) {
    for (size_t i = 0; i < 16; ++i) s[r][i] = s[r - 1][perm[i]];
  }
  return s;
}();

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t x, uint32_t y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

template <size_t R>
inline void Round(uint32_t* s, const uint32_t* m) {
  constexpr const std::array<uint8_t, 16>& o = kSchedule[R];
  G(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  G(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  G(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  G(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  G(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  G(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  G(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  G(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// The full 16-word compression output.
void Compress(const std::array<uint32_t, 8>& cv, const uint8_t* block, uint64_t counter, uint32_t block_len,
              uint32_t flags, uint32_t out[16]) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i) m[i] = Load32(block + 4 * i);
  uint32_t s[16] = {cv[0],  cv[1],  cv[2],  cv[3],  cv[4],  cv[5],  cv[6],  cv[7],
                    kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter), static_cast<uint32_t>(counter >> 32),
                    block_len, flags};
  // Unrolled with the schedule known at compile time, so the state and the
  // message stay in registers.
  [&]<size_t... R>(std::index_sequence<R...>) { (Round<R>(s, m), ...); }(std::make_index_sequence<7>{});
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

std::array<uint32_t, 8> ChainingValue(const std::array<uint32_t, 8>& cv, const uint8_t* block, uint64_t counter,
                                      uint32_t block_len, uint32_t flags) {
  uint32_t out[16];
  Compress(cv, block, counter, block_len, flags, out);
  std::array<uint32_t, 8> r;
  std::copy(out, out + 8, r.begin());
  return r;
}

// A node not yet compressed: the last chunk's block, or a parent.
struct Node {
  std::array<uint32_t, 8> cv;
  std::array<uint8_t, 64> block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> Cv() const { return ChainingValue(cv, block.data(), counter, block_len, flags); }
};

Node ParentNode(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right,
                const std::array<uint32_t, 8>& key, uint32_t flags) {
  Node n{key, {}, 0, kBlockLen, flags | kParent};
  for (int i = 0; i < 8; ++i) {
    for (int b = 0; b < 4; ++b) {
      n.block[4 * i + b] = static_cast<uint8_t>(left[i] >> (8 * b));
      n.block[32 + 4 * i + b] = static_cast<uint8_t>(right[i] >> (8 * b));
    }
  }
  return n;
}

// Four whole chunks at once, one per lane of a 4 x 32-bit vector (GCC
// vector extensions: SSE2 on x86-64, NEON on ARM, plain code elsewhere).
using V4 = uint32_t __attribute__((vector_size(16)));
constexpr size_t kLanes = 4;

inline V4 Rotr4(V4 x, int n) { return (x >> n) | (x << (32 - n)); }
inline V4 Splat(uint32_t x) { return V4{x, x, x, x}; }

inline void G4(V4* s, int a, int b, int c, int d, V4 x, V4 y) {
  s[a] = s[a] + s[b] + x;
  s[d] = Rotr4(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr4(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + y;
  s[d] = Rotr4(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr4(s[b] ^ s[c], 7);
}

template <size_t R>
inline void Round4(V4* s, const V4* m) {
  constexpr const std::array<uint8_t, 16>& o = kSchedule[R];
  G4(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  G4(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  G4(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  G4(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  G4(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  G4(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  G4(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  G4(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// The chaining values of the kLanes chunks at in (chunk counters counter,
// counter + 1, ...), none of them the root.
void HashChunks4(const uint8_t* in, const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags,
                 std::array<uint32_t, 8>* out) {
  V4 cv[8];
  for (int i = 0; i < 8; ++i) cv[i] = Splat(key[i]);
  V4 lo, hi;
  for (size_t l = 0; l < kLanes; ++l) {
    lo[l] = static_cast<uint32_t>(counter + l);
    hi[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    V4 m[16];
    if constexpr (std::endian::native == std::endian::little) {
      // Four words of each lane loaded whole, then a 4 x 4 transpose.
      for (size_t w = 0; w < 16; w += 4) {
        V4 r[kLanes];
        for (size_t l = 0; l < kLanes; ++l) std::memcpy(&r[l], in + l * kChunkLen + b * kBlockLen + 4 * w, 16);
        const V4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
        const V4 t1 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
        const V4 t2 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
        const V4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
        m[w] = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
        m[w + 1] = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
        m[w + 2] = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
        m[w + 3] = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
      }
    } else {
      for (size_t w = 0; w < 16; ++w) {
        for (size_t l = 0; l < kLanes; ++l) m[w][l] = Load32(in + l * kChunkLen + b * kBlockLen + 4 * w);
      }
    }
    const uint32_t f = flags | (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    V4 s[16] = {cv[0],          cv[1],          cv[2],          cv[3],          cv[4], cv[5],
                cv[6],          cv[7],          Splat(kIV[0]), Splat(kIV[1]), Splat(kIV[2]), Splat(kIV[3]),
                lo,             hi,             Splat(kBlockLen), Splat(f)};
    [&]<size_t... R>(std::index_sequence<R...>) { (Round4<R>(s, m), ...); }(std::make_index_sequence<7>{});
    for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
  }
  for (size_t l = 0; l < kLanes; ++l) {
    for (int i = 0; i < 8; ++i) out[l][i] = cv[i][l];
  }
}

std::array<uint32_t, 8> KeyWords(const uint8_t* key) {
  std::array<uint32_t, 8> w;
  for (int i = 0; i < 8; ++i) w[i] = Load32(key + 4 * i);
  return w;
}

}  // namespace

Blake3::Blake3() : Blake3(kIV, 0) {}

Blake3::Blake3(const std::array<uint32_t, 8>& key, uint32_t flags) : key_(key), flags_(flags) { ResetChunk(0); }

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeySize> key) { return Blake3(KeyWords(key.data()), kKeyedHash); }

Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIV, kDeriveKeyContext);
  ctx.Update(context);
  const std::array<uint8_t, 32> context_key = ctx.Sum();
  return Blake3(KeyWords(context_key.data()), kDeriveKeyMaterial);
}

void Blake3::ResetChunk(uint64_t counter) {
  chunk_.cv = key_;
  chunk_.counter = counter;
  chunk_.block.fill(0);
  chunk_.block_len = 0;
  chunk_.blocks_done = 0;
}

void Blake3::PushChunk(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Every completed subtree (a trailing zero bit of the count) merges into
  // its parent; the lazy merge keeps the last chunk's subtree open for
  // Finalize, which needs it to set the root flag.
  while ((total_chunks & 1) == 0) {
    cv = ParentNode(stack_[--stack_len_], cv, key_, flags_).Cv();
    total_chunks >>= 1;
  }
  stack_[stack_len_++] = cv;
}

void Blake3::Update(std::span<const uint8_t> in) {
  while (!in.empty()) {
    if (chunk_.Len() == kChunkLen) {
      // The chunk is full and more input follows: it is not the root.
      const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      const std::array<uint32_t, 8> cv =
          ChainingValue(chunk_.cv, chunk_.block.data(), chunk_.counter, chunk_.block_len, flags_ | start | kChunkEnd);
      const uint64_t total = chunk_.counter + 1;
      PushChunk(cv, total);
      ResetChunk(total);
    }
    if (chunk_.Len() == 0 && in.size() > kLanes * kChunkLen) {
      // Whole chunks with more input after them (the last one may be the
      // root and stays for Finalize): several at a time.
      std::array<uint32_t, 8> cvs[kLanes];
      HashChunks4(in.data(), key_, chunk_.counter, flags_, cvs);
      for (size_t l = 0; l < kLanes; ++l) PushChunk(cvs[l], chunk_.counter + l + 1);
      ResetChunk(chunk_.counter + kLanes);
      in = in.subspan(kLanes * kChunkLen);
      continue;
    }
    if (chunk_.block_len == kBlockLen) {
      const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
      chunk_.cv = ChainingValue(chunk_.cv, chunk_.block.data(), chunk_.counter, kBlockLen, flags_ | start);
      ++chunk_.blocks_done;
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const size_t take = std::min(kBlockLen - chunk_.block_len, std::min(in.size(), kChunkLen - chunk_.Len()));
    std::memcpy(chunk_.block.data() + chunk_.block_len, in.data(), take);
    chunk_.block_len = static_cast<uint8_t>(chunk_.block_len + take);
    in = in.subspan(take);
  }
}

void Blake3::Finalize(std::span<uint8_t> out) const {
  const uint32_t start = chunk_.blocks_done == 0 ? kChunkStart : 0;
  Node node{chunk_.cv, chunk_.block, chunk_.counter, chunk_.block_len, flags_ | start | kChunkEnd};
  for (size_t i = stack_len_; i > 0; --i) node = ParentNode(stack_[i - 1], node.Cv(), key_, flags_);
  // The root node again and again, its counter numbering the 64-byte blocks
  // of the output stream.
  uint64_t counter = 0;
  while (!out.empty()) {
    uint32_t words[16];
    Compress(node.cv, node.block.data(), counter++, node.block_len, node.flags | kRoot, words);
    const size_t n = std::min<size_t>(out.size(), 64);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(words[i / 4] >> (8 * (i % 4)));
    out = out.subspan(n);
  }
}

std::array<uint8_t, 32> Blake3Sum(std::span<const uint8_t> in) {
  Blake3 h;
  h.Update(in);
  return h.Sum();
}

void Blake3DeriveKey(std::string_view context, std::span<const uint8_t> material, std::span<uint8_t> out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace core::utils
