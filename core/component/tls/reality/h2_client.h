// A one-request HTTP/2 client over an already handshaken stream. libnghttp2
// stays behind this header.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/common/error.h"
#include "core/common/net/conn.h"

namespace core::tls::reality {

struct H2Request {
  std::string method = "GET";
  std::string scheme = "https";
  std::string authority;
  std::string path = "/";
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
};

// Sends the connection preface, SETTINGS and the request, then reads until
// the response headers arrive and returns their :status. The response body
// is left unread; the caller closes conn. No time limit of its own: bound it
// with the connection's deadlines or by cancelling the awaiting coroutine.
Task<Result<int>> H2RoundTripHeaders(net::ConnPtr conn, H2Request request);

}  // namespace core::tls::reality
