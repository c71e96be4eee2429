/*
 * Compares the rule host with a lower-cased domain, suffix or keyword and returns the adapter on a
 * match. The New functions do the lower-casing, so a rule constructed directly must be given
 * lower-case text.
 */
#include "core/rules/common/domain.h"

#include "core/component/trie/text.h"

namespace core::rules::common {

std::pair<bool, std::string> Domain::Match(const constant::Metadata& metadata) const {
  return Matched(RuleHostOf(metadata) == domain_, adapter_);
}

std::pair<bool, std::string> DomainSuffix::Match(const constant::Metadata& metadata) const {
  const std::string& host = RuleHostOf(metadata);
  if (host.size() == suffix_.size()) return Matched(host == suffix_, adapter_);
  const bool below = host.size() > suffix_.size() && host.ends_with(suffix_) &&
                     host[host.size() - suffix_.size() - 1] == '.';
  return Matched(below, adapter_);
}

std::pair<bool, std::string> DomainKeyword::Match(const constant::Metadata& metadata) const {
  return Matched(RuleHostOf(metadata).find(keyword_) != std::string::npos, adapter_);
}

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter) {
  return std::make_shared<Domain>(trie::internal::ToLower(domain), std::string(adapter));
}

std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter) {
  return std::make_shared<DomainSuffix>(trie::internal::ToLower(suffix), std::string(adapter));
}

std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter) {
  return std::make_shared<DomainKeyword>(trie::internal::ToLower(keyword), std::string(adapter));
}

}  // namespace core::rules::common
