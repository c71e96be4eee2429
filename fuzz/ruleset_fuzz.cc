// fuzz-deps: core_rules_provider
// Rule-set files: the input read as a YAML and as a text rule file, line by
// line, and as one YAML document through yaml-cpp. Where the line reader's
// quick path takes a line, yaml-cpp must read the same entry from the header
// and that line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/rules/provider/rule_file.h"

using namespace core;
namespace rp = core::rules::provider;
using core::constant::provider::RuleFormat;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t entries = 0;
  for (RuleFormat f : {RuleFormat::YamlRule, RuleFormat::TextRule}) {
    Error err = rp::ForEachEntry(in, f, [&](std::string_view e) {
      if (e.size() > size) std::abort();  // an entry comes from the input
      ++entries;
    });
    if (err && !err.Is(rp::ErrNoPayloadField)) std::abort();
  }
  (void)rp::DecodeRulePayload(in);
  // The quick path against yaml-cpp, on the first line after a header.
  for (std::string_view header : {std::string_view("payload:\n"), std::string_view("rules:\n")}) {
    const std::string_view line = in.substr(0, in.find('\n'));
    std::optional<std::string> fast = rp::FastEntry(header, line);
    if (!fast) continue;
    const std::string doc = std::string(header) + std::string(line) + "\n";
    Result<rp::RulePayload> slow = rp::DecodeRulePayload(doc);
    if (!slow.ok()) std::abort();
    const std::vector<std::string>& list = header[0] == 'p' ? slow->Payload : slow->Rules;
    if (list.size() != 1 || list[0] != *fast) std::abort();
  }
  return 0;
}
