// Host rules: they test the rule host (the sniffed name, else Host) byte for
// byte against the lower-cased payload; the host itself is not lower-cased.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"

namespace core::rules::common {

class Domain final : public Base {
 public:
  Domain(std::string domain, std::string adapter) : domain_(std::move(domain)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return domain_; }
  constant::RuleType RuleType() const override { return constant::RuleType::Domain; }

 private:
  std::string domain_;
  std::string adapter_;
};

// Matches the suffix itself and every name below it ("." + suffix).
class DomainSuffix final : public Base {
 public:
  DomainSuffix(std::string suffix, std::string adapter) : suffix_(std::move(suffix)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return suffix_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainSuffix; }

 private:
  std::string suffix_;
  std::string adapter_;
};

// Matches a host that holds the keyword anywhere (the empty keyword: all).
class DomainKeyword final : public Base {
 public:
  DomainKeyword(std::string keyword, std::string adapter)
      : keyword_(std::move(keyword)), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return keyword_; }
  constant::RuleType RuleType() const override { return constant::RuleType::DomainKeyword; }

 private:
  std::string keyword_;
  std::string adapter_;
};

std::shared_ptr<Domain> NewDomain(std::string_view domain, std::string_view adapter);
std::shared_ptr<DomainSuffix> NewDomainSuffix(std::string_view suffix, std::string_view adapter);
std::shared_ptr<DomainKeyword> NewDomainKeyword(std::string_view keyword, std::string_view adapter);

}  // namespace core::rules::common
