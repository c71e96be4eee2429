// Port rules: the source, inbound or destination port within a range list.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/common/utils/ranges.h"
#include "core/rules/common/base.h"

namespace core::rules::common {

class Port final : public Base {
 public:
  Port(std::string adapter, std::string port, constant::RuleType ruleType, utils::IntRanges<uint16_t> portRanges)
      : adapter_(std::move(adapter)),
        port_(std::move(port)),
        ruleType_(ruleType),
        portRanges_(std::move(portRanges)) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return port_; }
  constant::RuleType RuleType() const override { return ruleType_; }

 private:
  std::string adapter_;
  std::string port_;
  constant::RuleType ruleType_;
  utils::IntRanges<uint16_t> portRanges_;
};

// ruleType is SrcPort, DstPort or InPort. An empty list (an empty payload or
// "*") and a number above 65535 fail with ErrPayloadRule; a list error with
// "payloadRule error, <list error>".
Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType);

}  // namespace core::rules::common
