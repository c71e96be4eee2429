// The HTTP/1.1 disguise: the first write goes out as the body of an HTTP
// request, the first read skips the response head; after that the stream
// carries the bytes unchanged.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/common/net/conn.h"

namespace core::transport::vmess {

struct HTTPConfig {
  std::string Method;  // "GET" when empty
  std::string Host;
  std::vector<std::string> Path;  // one is picked per connection
  std::map<std::string, std::vector<std::string>> Headers;
};

// An empty Path list: the first write fails with this instead of sending.
extern const Error ErrHTTPNoPath;  // "http: no path configured"

// The disguise over conn (already wrapped in TLS when TLS is on). One reader
// and one writer.
net::ConnPtr NewHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

}  // namespace core::transport::vmess
