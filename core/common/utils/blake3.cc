#include "core/common/utils/blake3.h"

#include <algorithm>
#include <atomic>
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

// Several whole chunks at once, one per lane of a vector of N 32-bit words
// (GCC vector extensions). N = 4 is 16-byte vectors, SSE2 on x86-64 and NEON
// on ARM; N = 8 is instantiated only inside a function built for AVX2. The
// helpers are forced inline so they take the instruction set of the caller.
template <size_t N>
struct VecOf;
template <>
struct VecOf<4> {
  using Type = uint32_t __attribute__((vector_size(16)));
};
template <>
struct VecOf<8> {
  using Type = uint32_t __attribute__((vector_size(32)));
};
template <size_t N>
using Vec = typename VecOf<N>::Type;

// Vectors go in and out by reference: a 32-byte vector passed by value from
// a function built without AVX is a different ABI (GCC warns), even though
// every call is inlined.
#define B3_INLINE [[gnu::always_inline]] inline

template <size_t N>
B3_INLINE void Splat(Vec<N>& v, uint32_t x) {
  v = Vec<N>{} + x;
}

template <size_t N, int R>
B3_INLINE void RotrIn(Vec<N>& x) {
  if constexpr (N == 8 && (R == 16 || R == 8)) {
    // AVX2 shuffles bytes within each 16-byte half in one instruction.
    using B = uint8_t __attribute__((vector_size(32)));
    const B b = reinterpret_cast<const B&>(x);
    B r;
    if constexpr (R == 16) {
      r = __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13, 18, 19, 16, 17, 22, 23,
                                  20, 21, 26, 27, 24, 25, 30, 31, 28, 29);
    } else {
      r = __builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12, 17, 18, 19, 16, 21, 22,
                                  23, 20, 25, 26, 27, 24, 29, 30, 31, 28);
    }
    x = reinterpret_cast<const Vec<N>&>(r);
  } else {
    x = (x >> R) | (x << (32 - R));
  }
}

template <size_t N>
B3_INLINE void GV(Vec<N>* s, int a, int b, int c, int d, const Vec<N>& x, const Vec<N>& y) {
  s[a] += s[b] + x;
  s[d] ^= s[a];
  RotrIn<N, 16>(s[d]);
  s[c] += s[d];
  s[b] ^= s[c];
  RotrIn<N, 12>(s[b]);
  s[a] += s[b] + y;
  s[d] ^= s[a];
  RotrIn<N, 8>(s[d]);
  s[c] += s[d];
  s[b] ^= s[c];
  RotrIn<N, 7>(s[b]);
}

template <size_t N, size_t R>
B3_INLINE void RoundV(Vec<N>* s, const Vec<N>* m) {
  constexpr const std::array<uint8_t, 16>& o = kSchedule[R];
  GV<N>(s, 0, 4, 8, 12, m[o[0]], m[o[1]]);
  GV<N>(s, 1, 5, 9, 13, m[o[2]], m[o[3]]);
  GV<N>(s, 2, 6, 10, 14, m[o[4]], m[o[5]]);
  GV<N>(s, 3, 7, 11, 15, m[o[6]], m[o[7]]);
  GV<N>(s, 0, 5, 10, 15, m[o[8]], m[o[9]]);
  GV<N>(s, 1, 6, 11, 12, m[o[10]], m[o[11]]);
  GV<N>(s, 2, 7, 8, 13, m[o[12]], m[o[13]]);
  GV<N>(s, 3, 4, 9, 14, m[o[14]], m[o[15]]);
}

// Interleaves the low (Hi = false) or high halves of a and b: a0 b0 a1 b1 ...
template <size_t N, bool Hi>
B3_INLINE void Interleave(Vec<N>& out, const Vec<N>& a, const Vec<N>& b) {
  constexpr size_t o = Hi ? N / 2 : 0;
  if constexpr (N == 4) {
    out = __builtin_shufflevector(a, b, o, o + 4, o + 1, o + 5);
  } else {
    out = __builtin_shufflevector(a, b, o, o + 8, o + 1, o + 9, o + 2, o + 10, o + 3, o + 11);
  }
}

// Rows r[0..N) become columns: log2(N) rounds of interleaving row i with row
// i + N/2 transpose the N x N matrix.
template <size_t N>
B3_INLINE void Transpose(Vec<N>* r) {
  for (size_t step = 1; step < N; step *= 2) {
    Vec<N> t[N];
    for (size_t i = 0; i < N / 2; ++i) {
      Interleave<N, false>(t[2 * i], r[i], r[i + N / 2]);
      Interleave<N, true>(t[2 * i + 1], r[i], r[i + N / 2]);
    }
    for (size_t i = 0; i < N; ++i) r[i] = t[i];
  }
}

// The chaining values of the N chunks at in (chunk counters counter,
// counter + 1, ...), none of them the root.
template <size_t N>
B3_INLINE void HashChunks(const uint8_t* in, const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags,
                          std::array<uint32_t, 8>* out) {
  Vec<N> cv[8];
  for (int i = 0; i < 8; ++i) Splat<N>(cv[i], key[i]);
  Vec<N> lo{}, hi{};
  for (size_t l = 0; l < N; ++l) {
    lo[l] = static_cast<uint32_t>(counter + l);
    hi[l] = static_cast<uint32_t>((counter + l) >> 32);
  }
  for (size_t b = 0; b < kChunkLen / kBlockLen; ++b) {
    Vec<N> m[16];
    if constexpr (std::endian::native == std::endian::little) {
      // N words of each lane loaded whole, then an N x N transpose.
      for (size_t w = 0; w < 16; w += N) {
        for (size_t l = 0; l < N; ++l) std::memcpy(&m[w + l], in + l * kChunkLen + b * kBlockLen + 4 * w, 4 * N);
        Transpose<N>(m + w);
      }
    } else {
      for (size_t w = 0; w < 16; ++w) {
        for (size_t l = 0; l < N; ++l) m[w][l] = Load32(in + l * kChunkLen + b * kBlockLen + 4 * w);
      }
    }
    const uint32_t f = flags | (b == 0 ? kChunkStart : 0) | (b == kChunkLen / kBlockLen - 1 ? kChunkEnd : 0);
    Vec<N> s[16]{};
    for (int i = 0; i < 8; ++i) s[i] = cv[i];
    for (int i = 0; i < 4; ++i) Splat<N>(s[8 + i], kIV[i]);
    s[12] = lo;
    s[13] = hi;
    Splat<N>(s[14], kBlockLen);
    Splat<N>(s[15], f);
    [&]<size_t... R>(std::index_sequence<R...>) { (RoundV<N, R>(s, m), ...); }(std::make_index_sequence<7>{});
    for (int i = 0; i < 8; ++i) cv[i] = s[i] ^ s[i + 8];
  }
  for (size_t l = 0; l < N; ++l) {
    for (int i = 0; i < 8; ++i) out[l][i] = cv[i][l];
  }
}

#undef B3_INLINE

void HashChunks4(const uint8_t* in, const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags,
                 std::array<uint32_t, 8>* out) {
  HashChunks<4>(in, key, counter, flags, out);
}

#if defined(__x86_64__) || defined(__i386__)
constexpr bool kHaveWide = true;
__attribute__((target("avx2"))) void HashChunks8(const uint8_t* in, const std::array<uint32_t, 8>& key,
                                                 uint64_t counter, uint32_t flags, std::array<uint32_t, 8>* out) {
  HashChunks<8>(in, key, counter, flags, out);
}
bool CpuHasAvx2() {
  // Also runs from a static initializer, possibly before libgcc's own.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
#else
constexpr bool kHaveWide = false;
void HashChunks8(const uint8_t* in, const std::array<uint32_t, 8>& key, uint64_t counter, uint32_t flags,
                 std::array<uint32_t, 8>* out) {
  HashChunks<4>(in, key, counter, flags, out);
  HashChunks<4>(in + 4 * kChunkLen, key, counter + 4, flags, out + 4);
}
bool CpuHasAvx2() { return false; }
#endif

std::atomic<bool> g_wide{kHaveWide && CpuHasAvx2()};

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
    if (chunk_.Len() == 0 && in.size() > 4 * kChunkLen) {
      // Whole chunks with more input after them (the last one may be the
      // root and stays for Finalize): eight or four at a time.
      const size_t lanes = in.size() > 8 * kChunkLen && g_wide.load(std::memory_order_relaxed) ? 8 : 4;
      std::array<uint32_t, 8> cvs[8];
      (lanes == 8 ? HashChunks8 : HashChunks4)(in.data(), key_, chunk_.counter, flags_, cvs);
      for (size_t l = 0; l < lanes; ++l) PushChunk(cvs[l], chunk_.counter + l + 1);
      ResetChunk(chunk_.counter + lanes);
      in = in.subspan(lanes * kChunkLen);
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

namespace detail {

bool Blake3Avx2Available() { return kHaveWide && CpuHasAvx2(); }

void Blake3UseAvx2(bool on) { g_wide = on && Blake3Avx2Available(); }

}  // namespace detail

}  // namespace core::utils
