// Rules: what the routing tunnel matches each connection against.
//
// Implemented by the rule kinds of the rule layer (basic rules, logic rules,
// sub-rules, rule sets). Rules are immutable once parsed and are read by every
// connection at once: Match may run on any thread concurrently.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/constant/enums.h"
#include "core/constant/metadata.h"

namespace core::geodata::router {
// The compiled GeoSite domain matcher. Its owner, the GeoSite data code,
// sits above this layer and is not written yet; the interfaces here only hand
// it around by shared_ptr, so a declaration is all they need. The owner must
// define it as a class.
class DomainMatcher;
}  // namespace core::geodata::router

namespace core::constant {

class Rule {
 public:
  virtual ~Rule() = default;

  // The name of the rule's target proxy or group.
  virtual std::string Adapter() const = 0;
  // Whether the rule matches, and the target to use: Adapter() for every kind
  // but the sub-rule kind, which gives the target of the rule that matched
  // inside its sub-rule list.
  virtual std::pair<bool, std::string> Match(const Metadata& metadata) const = 0;
  // The payload as configured.
  virtual std::string Payload() const = 0;
  virtual constant::RuleType RuleType() const = 0;
  // The rule needs Process and ProcessPath filled before Match.
  virtual bool ShouldFindProcess() const = 0;
  // The rule needs DstIP resolved before Match: the tunnel resolves Host first
  // when this is true and Host is not empty.
  virtual bool ShouldResolveIP() const = 0;
};

using RulePtr = std::shared_ptr<Rule>;

// Offered by the GeoSite rule kind: its compiled domain matcher, shared
// read-only.
class RuleGeoSite {
 public:
  virtual ~RuleGeoSite() = default;
  virtual std::shared_ptr<const geodata::router::DomainMatcher> GetDomainMatcher() const = 0;
};

}  // namespace core::constant
