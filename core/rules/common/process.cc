/*
 * Compares the connection's process name or path, as nameOnly_ chooses, with the whole configured
 * text; a part of the name or path is not enough.
 */
#include "core/rules/common/process.h"

#include "core/common/structure/key_match.h"

namespace core::rules::common {

std::pair<bool, std::string> Process::Match(const constant::Metadata& metadata) const {
  return Matched(structure::EqualFold(nameOnly_ ? metadata.Process : metadata.ProcessPath, process_), adapter_);
}

std::shared_ptr<Process> NewProcess(std::string_view process, std::string_view adapter, bool nameOnly) {
  return std::make_shared<Process>(std::string(adapter), std::string(process), nameOnly);
}

}  // namespace core::rules::common
