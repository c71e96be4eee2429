#include "core/common/net/full_reader.h"

#include <cassert>

namespace core::net {

const Error ErrNoProgress = Error::New("multiple Read calls return no data or error");

Task<Error> FullReader::Fill(Conn& up, size_t n) {
  assert(n <= storage_.size());
  // Protocol layers may return zero bytes without an error (a consumed
  // handshake step); only a run of them means no progress.
  int empty = 0;
  while (len_ < n) {
    IoResult r = co_await up.Read(storage_.subspan(len_, n - len_));
    len_ += r.n;
    if (r.err) {
      if (len_ >= n) break;  // the end came with the last bytes: the next read sees it
      if (r.err.Is(ErrEOF)) co_return len_ == 0 ? ErrEOF : ErrUnexpectedEOF;
      co_return r.err;
    }
    empty = r.n == 0 ? empty + 1 : 0;
    if (empty == 100) co_return ErrNoProgress;
  }
  co_return Error();
}

Task<Error> ReadFull(Conn& conn, std::span<uint8_t> p) {
  FullReader r(p);
  co_return co_await r.Fill(conn, p.size());
}

}  // namespace core::net
