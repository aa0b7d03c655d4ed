#pragma once
// Ordering of dotted version texts.
#include <string_view>

namespace kelm {

// True when `candidate` is a later version than `current`: the parts between dots are compared as signed
// integers, position by position; a missing or unreadable part counts as 0.
bool newer(std::string_view candidate, std::string_view current);

}  // namespace kelm
