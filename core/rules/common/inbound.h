// Inbound rules: the listener's name, its user, or its type.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/common/base.h"

namespace core::rules::common {

// Exact, case-sensitive match against one of the "/"-separated names (empty
// items kept: a trailing "/" also matches the empty name).
class InName final : public Base {
 public:
  InName(std::vector<std::string> names, std::string adapter, std::string payload)
      : names_(std::move(names)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InName; }

 private:
  std::vector<std::string> names_;
  std::string adapter_;
  std::string payload_;
};

class InUser final : public Base {
 public:
  InUser(std::vector<std::string> users, std::string adapter, std::string payload)
      : users_(std::move(users)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InUser; }

 private:
  std::vector<std::string> users_;
  std::string adapter_;
  std::string payload_;
};

class InType final : public Base {
 public:
  InType(std::vector<constant::Type> types, std::string adapter, std::string payload)
      : types_(std::move(types)), adapter_(std::move(adapter)), payload_(std::move(payload)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  // Upper-cased.
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override { return constant::RuleType::InType; }

 private:
  std::vector<constant::Type> types_;
  std::string adapter_;
  std::string payload_;
};

std::shared_ptr<InName> NewInName(std::string_view iNames, std::string_view adapter);
std::shared_ptr<InUser> NewInUser(std::string_view iUsers, std::string_view adapter);
// Items are upper-cased, not trimmed; "SOCKS" stands for SOCKS4 and SOCKS5.
// The first item that is no inbound type fails with "unknown type: <ITEM>".
Result<std::shared_ptr<InType>> NewInType(std::string_view iTypes, std::string_view adapter);

}  // namespace core::rules::common
