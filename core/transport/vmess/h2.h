// The HTTP/2 stream transport: one PUT request on an HTTP/2 connection of its
// own over the given stream; the request body carries the client's bytes and
// the response body the server's.
#pragma once

#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace core::transport::vmess {

struct H2Config {
  std::vector<std::string> Hosts;  // one is picked per connection
  std::string Path;
};

// An empty Hosts list: the first read or write fails with this.
extern const Error ErrH2NoHost;  // "h2: no host configured"

// Starts the HTTP/2 connection (preface and SETTINGS) over conn; the request
// is opened by the first Read or Write, whichever comes first.
Result<net::ConnPtr> StreamH2Conn(net::ConnPtr conn, H2Config cfg);

}  // namespace core::transport::vmess
