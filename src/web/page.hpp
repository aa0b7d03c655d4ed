#pragma once
#include <string_view>

namespace kelm::web {
// The status page: one self-contained document, served unchanged at "/".
extern const std::string_view kStatusPage;
}  // namespace kelm::web
