/*
 * Compiles the name and type filter texts into a Filters value, stopping at the first pattern that
 * does not compile.
 */
#include "core/adapter/provider/filters.h"

#include <string_view>

#include "core/common/utils/strings.h"

namespace core::adapter::provider {

Result<Filters> CompileFilters(const std::string& filter, const std::string& excludeFilter,
                               const std::string& excludeType) {
  Filters f;
  // The exclude filter is compiled first, so if both patterns are invalid, the error names
  // excludeFilter. When it is empty the pointer stays null.
  if (!excludeFilter.empty()) {
    Result<pcre::RegexpPtr> re = pcre::Regexp::Compile(excludeFilter);
    if (!re.ok()) return Error::Wrap("invalid excludeFilter regex: %w", re.error());
    f.excludeFilterReg = *re;
  }
  if (!excludeType.empty()) {
    for (std::string_view part : utils::Split(excludeType, '|')) f.excludeTypeArray.emplace_back(part);
  }
  if (!filter.empty()) {
    for (std::string_view part : utils::Split(filter, '`')) {
      Result<pcre::RegexpPtr> re = pcre::Regexp::Compile(part);
      if (!re.ok()) return Error::Wrap("invalid filter regex: %w", re.error());
      f.filterRegs.push_back(*re);
    }
  }
  return f;
}

}  // namespace core::adapter::provider
