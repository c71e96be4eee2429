// One HTTP/1.1 request and its response over an open connection: what the
// DoH client needs of HTTP/1.1 (a GET, a status, a bounded body), with
// Beast's parser kept in http1.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"

namespace core::dns {

struct HTTP1Response {
  int status = 0;
  std::vector<uint8_t> body;
  bool keep_alive = false;  // the connection may carry another request
  bool got_bytes = false;   // any response byte arrived (else a retry is safe)
};

// Writes request (a whole request head, no body) and reads one response;
// a body past body_limit fails. Deadlines and cancellation are the caller's.
Task<Result<HTTP1Response>> HTTP1RoundTrip(net::Conn& conn, const std::string& request, size_t body_limit);

}  // namespace core::dns
