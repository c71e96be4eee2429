// The check every decoder target makes: the first input byte picks a piece
// size, and the rest decoded whole and fed in pieces of that size must give
// the same Run (payload, bytes taken, error, where the input ended).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/common/error.h"

namespace fuzz {

// drive(input, piece) -> Run; Run compares with ==.
template <class Drive>
int WholeAndCutAgree(const uint8_t* data, size_t size, size_t max_piece, Drive drive) {
  if (size < 1) return 0;
  const size_t piece = data[0] % max_piece + 1;
  const std::span<const uint8_t> in(data + 1, size - 1);
  if (!(drive(in, in.size() + 1) == drive(in, piece))) __builtin_trap();
  return 0;
}

// What feeding a framed decoder left behind, for Run to compare.
struct Fed {
  size_t taken = 0;
  bool failed = false;   // the decoder refused the input there
  bool between = false;  // the input ended between two frames
  bool operator==(const Fed&) const = default;
};

// Feeds `in` in pieces of `piece` bytes to a resumable frame decoder (Need,
// Space, Feed returning {used, err, ...}, EndOfStream) and checks what every
// such decoder promises: it always asks for something and offers exactly that
// much space, takes no more than it asked for or was given, takes something
// unless it fails, and fails only with `bad`, asking for nothing after. Each
// step's output goes to on_out; feeding stops at a failure.
template <class Decoder, class OnOut>
Fed FeedInPieces(Decoder& dec, std::span<const uint8_t> in, size_t piece, const core::Error& bad, OnOut on_out) {
  Fed fed;
  while (!in.empty()) {
    std::span<const uint8_t> chunk = in.first(std::min(piece, in.size()));
    in = in.subspan(chunk.size());
    while (!chunk.empty()) {
      const size_t need = dec.Need();
      if (need == 0 || dec.Space().size() != need) __builtin_trap();
      auto o = dec.Feed(chunk);
      if (o.used > need || o.used > chunk.size()) __builtin_trap();
      if (o.used == 0 && !o.err) __builtin_trap();
      fed.taken += o.used;
      chunk = chunk.subspan(o.used);
      if (o.err) {
        if (!o.err.Is(bad) || dec.Need() != 0) __builtin_trap();
        fed.failed = true;
        return fed;
      }
      on_out(o);
    }
  }
  fed.between = dec.EndOfStream().Is(core::ErrEOF);
  return fed;
}

}  // namespace fuzz
