/*
 * Judges a caller from its Origin, Referer and Sec-Fetch-Site headers and its Host header; the
 * server applies these checks to the data routes, the event stream and the extension socket.
 */
#include "web/callers.hpp"

namespace kelm::web {

namespace {
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
}  // namespace

bool extensionOrigin(const CallerHeaders& h) {
    if (startsWith(h.origin, "chrome-extension://")) return true;
    if (startsWith(h.origin, "moz-extension://")) return true;
    if (!h.origin.empty()) return false;
    if (!h.referer.empty()) return false;
    return h.secFetchSite == "none";
}

bool trustedCaller(const CallerHeaders& h) {
    if (extensionOrigin(h)) return true;
    if (h.secFetchSite == "same-origin") return true;
    // A foreign Origin refuses even when the Referer names the page; with no Origin, only the
    // Referer decides.
    if (!h.origin.empty() && h.origin != "http://127.0.0.1:4780" && h.origin != "http://localhost:4780") {
        return false;
    }
    return startsWith(h.referer, "http://127.0.0.1:4780/") || startsWith(h.referer, "http://localhost:4780/");
}

bool localHost(std::size_t hostCount, std::string_view host) {
    return hostCount == 1 && (host == "127.0.0.1:4780" || host == "localhost:4780");
}

}  // namespace kelm::web
