// NETWORK, MATCH and the refused UID kind.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"

namespace core::rules::common {

class NetworkType final : public Base {
 public:
  NetworkType(constant::NetWork network, std::string adapter) : network_(network), adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override {
    return Matched(metadata.NetWork == network_, adapter_);
  }
  // "tcp" or "udp".
  std::string Payload() const override { return std::string(constant::String(network_)); }
  constant::RuleType RuleType() const override { return constant::RuleType::Network; }

 private:
  constant::NetWork network_;
  std::string adapter_;
};

// The payload, upper-cased, must be "TCP" or "UDP"; else "unsupported network
// type, only TCP/UDP".
Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view network, std::string_view adapter);

// MATCH: matches everything; the payload is empty. (A class cannot be named
// like the Match method it overrides.)
class MatchRule final : public Base {
 public:
  explicit MatchRule(std::string adapter) : adapter_(std::move(adapter)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata&) const override { return {true, adapter_}; }
  std::string Payload() const override { return std::string(); }
  constant::RuleType RuleType() const override { return constant::RuleType::Match; }

 private:
  std::string adapter_;
};

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter);

// User-id rules are not built on this platform: always "uid rule not support
// this platform".
Error NewUid(std::string_view uids, std::string_view adapter);

}  // namespace core::rules::common
