// The standard loader's parts: the whole data file is read and decoded for
// every load.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/common/error.h"
#include "core/component/geodata/router/records.h"

namespace core::geodata::standard {

// The whole file; "failed to open file: %s, base error: %s" on error.
Result<std::string> ReadFile(const std::string& path);
// ReadFile of the name joined to the home directory; the error names the
// file as given.
Result<std::string> ReadAsset(const std::string& file);

// The cidr list of the first country whose code equals `code` ignoring case;
// "country %s not found" when none does.
Result<std::vector<router::CIDR>> loadIP(std::span<const uint8_t> b, const std::string& code);
// The domain list of the first list named `list` ignoring case; "list %s not
// found" when none is.
Result<std::vector<router::Domain>> loadSite(std::span<const uint8_t> b, const std::string& list);

}  // namespace core::geodata::standard
