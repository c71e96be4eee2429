/*
 * Grows the caller's buffer and decodes it again from the start until the decoder reports a whole
 * record or an error.
 */
#include "core/transport/tuic/common/record.h"

namespace core::transport::tuic {

Task<Error> ReadRecord(net::Conn& r, std::vector<uint8_t>& buf, const DecodeFn& decode) {
  for (;;) {
    Decoded d = decode(buf);
    if (d.err) co_return d.err;
    if (d.need == 0) co_return Error();
    size_t have = buf.size();
    buf.resize(have + d.need);
    while (have < buf.size()) {
      IoResult n = co_await r.Read(std::span(buf).subspan(have));
      have += n.n;
      // A read can deliver bytes along with an error; the error is dropped when they complete the
      // request.
      if (n.err) {
        if (n.err.Is(ErrEOF) && have < buf.size()) co_return have == 0 ? ErrEOF : ErrUnexpectedEOF;
        if (have < buf.size()) co_return n.err;
      }
    }
  }
}

}  // namespace core::transport::tuic
