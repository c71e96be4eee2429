/*
 * Writes a request and feeds what comes back to Beast's parser until one response is complete,
 * then returns status, body and whether the connection can be reused. Bytes the parser leaves are
 * kept at the front of the buffer for the next round.
 */
#include "core/dns/http1.h"

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/vector_body.hpp>
#include <fmt/format.h>

namespace core::dns {

namespace http = boost::beast::http;

Task<Result<HTTP1Response>> HTTP1RoundTrip(net::Conn& conn, const std::string& request, size_t body_limit) {
  HTTP1Response out;
  std::span<const uint8_t> head(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  IoResult w = co_await conn.Write(head);
  if (w.err) co_return w.err;

  http::response_parser<http::vector_body<uint8_t>> parser;
  parser.body_limit(body_limit);
  // Lets one put go on from the header into the body; otherwise it would stop after the header.
  parser.eager(true);
  std::vector<uint8_t> buf(16 * 1024);
  size_t have = 0;  // bytes in buf not yet taken by the parser
  while (!parser.is_done()) {
    // The parser took nothing from a full buffer, so another read would have no room.
    if (have == buf.size()) co_return Error::New("http: response header too large");
    std::span<uint8_t> space(buf.data() + have, buf.size() - have);
    IoResult r = co_await conn.Read(space);
    boost::system::error_code ec;
    if (r.err.Is(ErrEOF)) {
      if (!out.got_bytes) co_return r.err;
      // A body without a declared length ends with the connection; put_eof accepts that and
      // reports an error if the response was cut short.
      parser.put_eof(ec);
      if (ec) co_return Error::New(fmt::format("http: reading the response: {}", ec.message()));
      break;
    }
    if (r.err) co_return r.err;
    out.got_bytes = true;
    have += r.n;
    size_t used = parser.put(asio::buffer(buf.data(), have), ec);
    if (ec == http::error::need_more) ec = {};
    if (ec == http::error::body_limit) co_return Error::New(fmt::format("http: response body larger than {} bytes", body_limit));
    if (ec) co_return Error::New(fmt::format("http: malformed response: {}", ec.message()));
    // With 1000 bytes held and 900 used, the last 100 move to the front and the next read lands
    // behind them.
    std::copy(buf.begin() + used, buf.begin() + have, buf.begin());
    have -= used;
  }
  out.status = static_cast<int>(parser.get().result_int());
  out.body = std::move(parser.get().body());
  // Bytes left over would be taken for the start of the next response.
  out.keep_alive = parser.get().keep_alive() && have == 0;
  co_return out;
}

}  // namespace core::dns
