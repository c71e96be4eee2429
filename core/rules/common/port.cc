#include "core/rules/common/port.h"

namespace core::rules::common {

std::pair<bool, std::string> Port::Match(const constant::Metadata& metadata) const {
  uint16_t port = metadata.DstPort;
  if (ruleType_ == constant::RuleType::SrcPort) port = metadata.SrcPort;
  if (ruleType_ == constant::RuleType::InPort) port = metadata.InPort;
  for (const auto& r : portRanges_) {
    if (r.Contains(port)) return {true, adapter_};
  }
  return {false, std::string()};
}

Result<std::shared_ptr<Port>> NewPort(std::string_view port, std::string_view adapter, constant::RuleType ruleType) {
  // Read wide first: a number that does not fit a port is refused rather than
  // cut to its low bits.
  auto wide = utils::NewIntRanges<uint64_t>(port);
  // The payload error stays the one callers test for; the list's text follows.
  if (!wide.ok()) return Error::Wrap("%w, " + wide.error().Message(), ErrPayloadRule);
  if (wide->empty()) return ErrPayloadRule;
  utils::IntRanges<uint16_t> ranges;
  for (const auto& r : *wide) {
    if (r.End() > 65535) return ErrPayloadRule;
    ranges.push_back(utils::NewRange(static_cast<uint16_t>(r.Start()), static_cast<uint16_t>(r.End())));
  }
  return std::make_shared<Port>(std::string(adapter), std::string(port), ruleType, std::move(ranges));
}

}  // namespace core::rules::common
