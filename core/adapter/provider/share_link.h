// Subscriptions made of share links (ss://, ssr://, vmess://, ...), one per
// line and possibly wrapped in base64, turned into proxy entries shaped like
// those of a `proxies` list, so a YAML provider and a subscription reach
// ParseProxy alike. Ports stay the texts found in the links.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/error.h"
#include "core/common/structure/value.h"
#include "core/component/http/url.h"

namespace core::adapter::provider {

// The entries of the readable links in line order; the schemes are ss, ssr,
// tuic, vless, vmess, trojan and hysteria. A link that cannot be read is
// skipped; "convert v2ray subscribe error: format invalid" when none is left.
Result<std::vector<cfg::Map>> ConvertsV2Ray(std::span<const uint8_t> buf);
Result<std::vector<cfg::Map>> ConvertsV2Ray(std::string_view buf);

// Name -> how many times it was seen again, for one subscription.
using NameTable = std::unordered_map<std::string, int>;

// The name unchanged the first time, then "<name>-01", "<name>-02", ...;
// the names made so are not recorded themselves.
std::string uniqueName(NameTable& names, const std::string& name);

// Standard alphabet without padding, else with it; line breaks are skipped.
Result<std::string> tryDecodeBase64(std::string_view text);

// "+" -> "-" and "/" -> "_".
std::string urlSafe(std::string_view text);

// The part of an entry that vless and vmess links share; fails for a link
// without host name or port (after the name was taken) and for a bad "ed".
Error handleVShareLink(NameTable& names, const http::URL& url, std::string_view scheme, cfg::Map& entry);

}  // namespace core::adapter::provider
