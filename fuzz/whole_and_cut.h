// The check every decoder target makes: the first input byte picks a piece
// size, and the rest decoded whole and fed in pieces of that size must give
// the same Run (payload, bytes taken, error, where the input ended).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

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

}  // namespace fuzz
