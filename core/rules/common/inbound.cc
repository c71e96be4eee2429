/*
 * Matches a connection by the name, user or type of its inbound, each given as a slash-separated
 * list. The New functions split the text once, and Match then only searches the resulting list.
 * Names and users are compared exactly; type names are upper-cased before parsing.
 */
#include "core/rules/common/inbound.h"

#include <algorithm>

namespace core::rules::common {

namespace {

// Empty items are kept: "alice/bob/" gives "alice", "bob" and "", and an empty text gives one
// empty item.
std::vector<std::string> SplitSlash(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t slash = s.find('/', start);
    out.emplace_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

std::pair<bool, std::string> InName::Match(const constant::Metadata& metadata) const {
  return Matched(Contains(names_, metadata.InName), adapter_);
}

std::pair<bool, std::string> InUser::Match(const constant::Metadata& metadata) const {
  return Matched(Contains(users_, metadata.InUser), adapter_);
}

std::pair<bool, std::string> InType::Match(const constant::Metadata& metadata) const {
  return Matched(std::find(types_.begin(), types_.end(), metadata.Type) != types_.end(), adapter_);
}

std::shared_ptr<InName> NewInName(std::string_view iNames, std::string_view adapter) {
  return std::make_shared<InName>(SplitSlash(iNames), std::string(adapter), std::string(iNames));
}

std::shared_ptr<InUser> NewInUser(std::string_view iUsers, std::string_view adapter) {
  return std::make_shared<InUser>(SplitSlash(iUsers), std::string(adapter), std::string(iUsers));
}

Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string_view adapter) {
  std::vector<constant::Type> types;
  for (const std::string& item : SplitSlash(iTypes)) {
    const std::string up = Upper(item);
    // Handled before ParseType because this one word adds two types.
    if (up == "SOCKS") {
      types.push_back(constant::Type::Socks4);
      types.push_back(constant::Type::Socks5);
      continue;
    }
    auto t = constant::ParseType(up);
    // One unknown item fails the whole rule, even if earlier items were valid.
    if (!t.ok()) return t.error();
    types.push_back(*t);
  }
  // The payload is the upper-cased list, so "socks/http" reads back as "SOCKS/HTTP".
  return std::make_shared<InType>(std::move(types), std::string(adapter), Upper(iTypes));
}

}  // namespace core::rules::common
