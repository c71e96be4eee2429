// Random host names and browser User-Agents for WebSocket transports that are
// configured without a Host header, so the request looks like ordinary
// browser traffic to a CDN.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace core::convert {

// An HTTP header set: canonical header name -> its values in order.
using Header = std::map<std::string, std::vector<std::string>>;

// A random host name: a 17-character label ("abc---de-fghijklm", lower case)
// made from a fresh random UUID, followed by one of 20 CDN domain suffixes.
std::string RandHost();

// When header has no "User-Agent" or an empty first value, sets it to one
// entry of the User-Agent table drawn uniformly; otherwise leaves it alone.
void SetUserAgent(Header& header);

}  // namespace core::convert
