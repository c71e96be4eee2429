// Reading rule files: text (one entry per line) and YAML (block lists under a
// top-level "payload" or "rules" key, read one line at a time so a large file
// is never decoded as one document). Sans-I/O: bytes in, entries out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/error.h"
#include "core/constant/provider/types.h"

namespace core::rules::provider {

// "file must have a `payload` field".
extern const Error ErrNoPayloadField;

// The record a YAML test document decodes into.
struct RulePayload {
  std::vector<std::string> Payload;
  std::vector<std::string> Rules;
};

// Decodes one YAML document through yaml-cpp: a null document is empty, a
// map takes its "payload" and "rules" lists (null counts as empty; each item
// a scalar, taken as its text, null items as ""), every other shape fails.
Result<RulePayload> DecodeRulePayload(std::string_view doc);

// The entry that the document header + line gives, for the common line
// shapes ("- x", "- 'x'", "- \"x\"", any indentation of blanks, a trailing
// comment); nullopt when the line is not one of them and only the YAML
// reader can tell. header is the header line with its line end.
std::optional<std::string> FastEntry(std::string_view header, std::string_view line);

// Calls insert with every entry of a rule file in order. Only a YAML file
// whose last line has no line end and that has no header fails
// (ErrNoPayloadField); everything else that is no entry is skipped.
Error ForEachEntry(std::string_view bytes, constant::provider::RuleFormat format,
                   const std::function<void(std::string_view entry)>& insert);

}  // namespace core::rules::provider
