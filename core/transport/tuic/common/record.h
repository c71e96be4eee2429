// Reading one command record from a stream with a sans-I/O decoder: the
// decoder says how many bytes it still needs, the reader reads exactly that
// many, so nothing past the record is taken from the stream.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"
#include "core/common/runtime.h"

namespace core::transport::tuic {

// What a decoder made of the bytes it was given.
struct Decoded {
  size_t need = 0;  // > 0: this many more bytes are needed before it can go on
  size_t used = 0;  // bytes the record took (when need == 0 and no error)
  Error err;
};

inline Decoded Need(size_t have, size_t want) { return Decoded{want - have, 0, {}}; }

using DecodeFn = std::function<Decoded(std::span<const uint8_t>)>;

// Grows buf by exactly what decode asks for until it has a record. A stream
// that ends before the record fails with ErrEOF, inside it with
// ErrUnexpectedEOF. decode is a reference: a temporary with a destructor
// passed inside a co_await expression is destroyed twice by g++ 12.
Task<Error> ReadRecord(net::Conn& r, std::vector<uint8_t>& buf, const DecodeFn& decode);

}  // namespace core::transport::tuic
