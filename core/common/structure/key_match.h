// Key comparison for the option decoder.
#pragma once

#include <string_view>

namespace core::structure {

// True when a and b are equal under Unicode simple case folding. The folding
// table covers ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic plus the
// Kelvin and Angstrom signs; configuration keys are ASCII in practice.
// Invalid UTF-8 bytes compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace core::structure
