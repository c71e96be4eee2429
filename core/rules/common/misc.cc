/*
 * Builds the NETWORK and MATCH rules and refuses UID ones; a bad network name or a UID rule comes
 * back as an error, not as a rule that matches nothing.
 */
#include "core/rules/common/misc.h"

namespace core::rules::common {

namespace {
const Error ErrNetworkType = Error::New("unsupported network type, only TCP/UDP");
const Error ErrUid = Error::New("uid rule not support this platform");
}  // namespace

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string_view adapter) {
  // Only ASCII letters change and nothing is trimmed: "Tcp" is accepted, " tcp" is not.
  std::string up(network);
  for (char& c : up) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (up == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::string(adapter));
  if (up == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::string(adapter));
  return ErrNetworkType;
}

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter) {
  return std::make_shared<MatchRule>(std::string(adapter));
}

Error NewUid(std::string_view, std::string_view) { return ErrUid; }

}  // namespace core::rules::common
