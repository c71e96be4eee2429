#include "core/common/convert/util.h"

#include <array>
#include <cctype>
#include <string_view>

#include <openssl/evp.h>

#include "core/common/convert/user_agents.h"
#include "core/common/utils/fastrand.h"
#include "core/common/utils/uuid.h"

namespace core::convert {
namespace {

// Suffixes of content-delivery networks; the label goes directly in front.
constexpr std::array<std::string_view, 20> kHostSuffixes = {
    ".cloudfront.net",  ".akamaized.net",  ".akamaihd.net",     ".edgekey.net",   ".edgesuite.net",
    ".fastly.net",      ".fastlylb.net",   ".azureedge.net",    ".azurefd.net",   ".b-cdn.net",
    ".cdn77.org",       ".llnwd.net",      ".kxcdn.com",        ".hwcdn.net",     ".stackpathdns.com",
    ".alicdn.com",      ".wscdns.com",     ".cdn.cloudflare.net", ".gcdn.co",     "-a.akamaihd.net",
};

// The UUID in the URL-safe base64 alphabet, lower-cased, with "-" and "_"
// (the URL-safe forms of "+" and "/") and the padding dropped.
std::string CleanedBase64(const utils::UUID& u) {
  unsigned char b64[25];
  EVP_EncodeBlock(b64, u.Bytes().data(), 16);  // 24 characters with "==" padding
  std::string out;
  for (int i = 0; i < 22; ++i) {
    const char c = static_cast<char>(b64[i]);
    if (c == '+' || c == '/') continue;
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

}  // namespace

std::string RandHost() {
  std::string t = CleanedBase64(utils::NewUUIDV4());
  // Fewer than 8 characters would need 15 of 22 to be "-" or "_": draw again.
  while (t.size() < 8) t = CleanedBase64(utils::NewUUIDV4());
  std::string host;
  host.reserve(17 + 20);
  host.append(t, 0, 3).append("---").append(t, 6, 2).append("-").append(t, t.size() - 8, 8);
  host.append(kHostSuffixes[utils::FastRandN(kHostSuffixes.size())]);
  return host;
}

void SetUserAgent(Header& header) {
  auto it = header.find("User-Agent");
  if (it != header.end() && !it->second.empty() && !it->second.front().empty()) return;
  header["User-Agent"] = {std::string(kUserAgents[utils::FastRandN(kUserAgents.size())])};
}

}  // namespace core::convert
