// The core's HTTP/1.1 client (rule-set, provider and geodata downloads): each
// request's connections go through the routing tunnel as inner connections,
// and straight to the server while the tunnel takes none yet.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/common/context.h"
#include "core/common/error.h"
#include "core/common/runtime.h"
#include "core/component/http/exchange.h"

namespace core::http {

// The process-wide default User-Agent ("global-ua"); "quorl.zint" at start.
void SetGlobalUserAgent(std::string ua);
std::string GlobalUserAgent();

inline constexpr int kMaxRedirects = 10;

// Sends one request and returns the response (the caller closes its body).
// Every value of every header entry is added under its canonical name; when
// the table has no entry named exactly "User-Agent", the global user agent
// is set. User information in the URL becomes basic authentication. ctx
// bounds the whole exchange, body included. Redirects are followed, at most
// 10; one to another host or port drops the credentials (Authorization and
// cookies), so they never reach a server they were not meant for. The
// status is not checked.
Task<Result<Response>> HttpRequest(ContextPtr ctx, std::string url, std::string method,
                                   std::map<std::string, std::vector<std::string>> header,
                                   std::optional<std::string> body);

}  // namespace core::http
