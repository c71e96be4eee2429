// Semantic versions: "1.4.2", "v1.10.0", "2.0.0-rc.1+build.5" (minor and
// patch may be left out and count as 0).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace desktop::constant {

struct SemVer {
  unsigned long long Major = 0, Minor = 0, Patch = 0;
  std::vector<std::string> Pre;  // dot-separated pre-release identifiers
};

// Nothing when text is not a version.
std::optional<SemVer> ParseSemVer(std::string_view text);

// <0, 0, >0 by semantic-version precedence (build metadata ignored).
int Compare(const SemVer& a, const SemVer& b);

// The version check's answer: false only when published is a version newer
// than current (a published text that is no version changes nothing).
bool IsUpToDate(std::string_view current, std::string_view published);

}  // namespace desktop::constant
