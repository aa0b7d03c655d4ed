#pragma once
// Who may read the program's data. Any web site open in the browser can reach a loopback port, so the
// data routes answer only the page itself, browser extensions and a user typing the address.
#include <string>
#include <string_view>

namespace kelm::web {

// The three headers the caller tests read: the first value of each, empty when absent.
struct CallerHeaders {
    std::string origin;
    std::string referer;
    std::string secFetchSite;
};

// A browser extension, or a direct navigation carrying neither Origin nor Referer.
bool extensionOrigin(const CallerHeaders& h);

// May read the scans: an extension, the page itself, or a request referred from the page.
bool trustedCaller(const CallerHeaders& h);

// The Host header names this program: a page on a rebound host name is same-origin to the browser,
// so the caller tests alone would let it in. `hostCount` is how many Host headers came.
bool localHost(std::size_t hostCount, std::string_view host);

}  // namespace kelm::web
