/*
 * Hands the address straight to the platform layer's URL opener.
 */
#include "core/browser.hpp"

#include "platform/platform.hpp"

namespace kelm {
void openBrowser(const std::string& url) {
    platform::openUrl(url);
}
}  // namespace kelm
