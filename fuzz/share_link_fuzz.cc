// fuzz-deps: core_adapter_provider
// Subscriptions of share links: the input is the subscription. Whatever it
// holds, every entry has a text name and one of the seven types, and the same
// text wrapped in base64 (unpadded, and padded in lines of 76 columns) gives
// the same entries, unless the text was base64 already. The base64 prefix
// decoder agrees with the strict one wherever that one succeeds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/adapter/provider/share_link.h"
#include "core/common/utils/base64.h"

using namespace core;
namespace provider = core::adapter::provider;

namespace {

// The random User-Agent differs between runs of the same links.
void DropUserAgents(cfg::Value& v) {
  if (v.IsList()) {
    for (cfg::Value& e : v.AsList()) DropUserAgents(e);
  } else if (v.IsMap()) {
    for (cfg::MapEntry& e : v.AsMap()) {
      if (e.key == cfg::Value("User-Agent")) e.value = cfg::Value();
      DropUserAgents(e.value);
    }
  }
}

std::vector<cfg::Value> Run(std::string_view text) {
  std::vector<cfg::Value> out;
  Result<std::vector<cfg::Map>> got = provider::ConvertsV2Ray(text);
  if (!got.ok()) return out;
  if (got->empty()) std::abort();
  for (cfg::Map& e : *got) {
    cfg::Value v(std::move(e));
    DropUserAgents(v);
    out.push_back(std::move(v));
  }
  return out;
}

void Base64Agrees(std::string_view s) {
  using namespace core::utils;
  for (Base64Encoding enc : {kStdEncoding, kRawStdEncoding, kURLEncoding, kRawURLEncoding}) {
    const auto strict = DecodeBase64(s, enc);
    const Base64Prefix prefix = DecodeBase64Prefix(s, enc);
    if (strict && (!prefix.ok || prefix.bytes != *strict)) std::abort();
    if (prefix.ok && s.find_first_of("\r\n") == std::string_view::npos && !strict) std::abort();
    if (prefix.ok && EncodeBase64(prefix.bytes, enc).size() > s.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Base64Agrees(text);

  static const std::set<std::string> kTypes = {"ss", "ssr", "tuic", "vless", "vmess", "trojan", "hysteria"};
  const std::vector<cfg::Value> plain = Run(text);
  for (const cfg::Value& e : plain) {
    const cfg::Value* name = e.Find("name");
    const cfg::Value* type = e.Find("type");
    if (!name || !name->IsString() || !type || !type->IsString() || !kTypes.count(type->AsString())) std::abort();
  }
  if (provider::tryDecodeBase64(text).ok()) return 0;

  if (Run(utils::EncodeBase64(text, utils::kRawStdEncoding)) != plain) std::abort();
  const std::string padded = utils::EncodeBase64(text);
  std::string wrapped;
  for (size_t i = 0; i < padded.size(); i += 76) wrapped += padded.substr(i, 76) + "\n";
  if (Run(wrapped) != plain) std::abort();
  return 0;
}
