#pragma once
// Absolute addresses of the outbound requests: https:// for requests, wss:// for the relay socket.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::net {

struct Url {
    std::string scheme;       // lower case
    std::string host;         // lower case; an IPv6 literal without its brackets
    unsigned short port = 0;  // as written, else the scheme's default
    bool hostIsIp = false;
    std::string target;  // path and query as sent in the request line, "/" at least

    // host[:port] for the Host header and CONNECT: brackets around IPv6, the port only when not the
    // scheme's default.
    std::string hostHeader() const;
    // host:port, always with the port.
    std::string hostAndPort() const;
};

// Parses an absolute http, https, ws or wss address. User information is dropped, a fragment ignored.
Result<Url> parseUrl(std::string_view text);

// The address that `ref` (a Location value, absolute or relative) names, seen from `base`.
Result<std::string> resolveUrl(std::string_view base, std::string_view ref);

// The address without user information, query and fragment, for error texts: a query may carry a token.
std::string redactUrl(std::string_view text);

}  // namespace kelm::net
