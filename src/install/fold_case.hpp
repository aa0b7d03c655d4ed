#pragma once
// Comparing texts without regard to letter case, by Unicode simple case folding.
#include <string_view>

namespace kelm {

// The code point that `c` folds to (itself when it has no simple folding).
char32_t foldRune(char32_t c);

// True when the UTF-8 texts are equal under simple case folding, with no other normalisation. A byte
// that is not valid UTF-8 equals only the same byte.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace kelm
