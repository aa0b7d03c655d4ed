#pragma once
#include <string>

namespace kelm {
// Opens a page in the default browser without waiting; a failure to start the browser is ignored.
void openBrowser(const std::string& url);
}  // namespace kelm
