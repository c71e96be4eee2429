// Address rules: a prefix that must contain the tested address, and a suffix
// whose low-order bits must equal the tested address's. The tested address is
// the source when the rule is a source rule, else the destination.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/netip.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

class IPCIDR final : public Base {
 public:
  IPCIDR(IPPrefix ipnet, std::string adapter);
  std::string Adapter() const override { return adapter_; }
  // A prefix holds only addresses of its own family.
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  // Address as written (not masked), "/", length.
  std::string Payload() const override { return ipnet_.String(); }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPCIDR : constant::RuleType::IPCIDR;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  friend struct IPCIDROptionAccess;
  IPPrefix ipnet_;
  // The prefix's network bytes, masked once: Match compares in place.
  std::array<uint8_t, 16> masked_{};
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

using IPCIDROption = std::function<void(IPCIDR&)>;
IPCIDROption WithIPCIDRSourceIP(bool b);
IPCIDROption WithIPCIDRNoResolve(bool b);

// ErrPayloadRule when the payload is no "address/length".
Result<std::shared_ptr<IPCIDR>> NewIPCIDR(std::string_view s, std::string_view adapter,
                                          const std::vector<IPCIDROption>& opts = {});

class IPSuffix final : public Base {
 public:
  IPSuffix(IPAddr ip, int bits, std::string payload, std::string adapter, bool isSrc, bool noResolve);
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return payload_; }
  constant::RuleType RuleType() const override {
    return isSourceIP_ ? constant::RuleType::SrcIPSuffix : constant::RuleType::IPSuffix;
  }
  bool ShouldResolveIP() const override { return !noResolveIP_; }

 private:
  std::array<uint8_t, 16> ipBytes_{};
  size_t size_ = 0;  // 4 or 16
  int bits_ = 0;
  std::string payload_;
  std::string adapter_;
  bool isSourceIP_ = false;
  bool noResolveIP_ = false;
};

// ErrPayloadRule when the payload is no "address/length".
Result<std::shared_ptr<IPSuffix>> NewIPSuffix(std::string_view payload, std::string_view adapter, bool isSrc,
                                              bool noResolve);

}  // namespace core::rules::common
