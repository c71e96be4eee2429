// Process rules: the owning process's name (PROCESS-NAME) or full path
// (PROCESS-PATH), compared ignoring case by Unicode simple folding. The
// tunnel looks the process up first (ShouldFindProcess).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/rules/common/base.h"

namespace core::rules::common {

class Process final : public Base {
 public:
  Process(std::string adapter, std::string process, bool nameOnly)
      : adapter_(std::move(adapter)), process_(std::move(process)), nameOnly_(nameOnly) {}
  std::string Adapter() const override { return adapter_; }
  std::pair<bool, std::string> Match(const constant::Metadata& metadata) const override;
  std::string Payload() const override { return process_; }
  constant::RuleType RuleType() const override {
    return nameOnly_ ? constant::RuleType::Process : constant::RuleType::ProcessPath;
  }
  bool ShouldFindProcess() const override { return true; }

 private:
  std::string adapter_;
  std::string process_;
  bool nameOnly_;
};

std::shared_ptr<Process> NewProcess(std::string_view process, std::string_view adapter, bool nameOnly);

}  // namespace core::rules::common
