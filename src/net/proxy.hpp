#pragma once
// The proxy from the environment, for HTTPS requests and the relay socket: https_proxy, then all_proxy
// (lower case before upper case), unless no_proxy names the host. Only HTTP proxies are spoken to, through
// a CONNECT tunnel.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelm::net {

struct ProxyUrl {
    std::string host;  // an IPv6 literal without its brackets
    unsigned short port = 80;
    bool hasCredentials = false;
    std::string user, password;  // percent escapes decoded

    std::string hostAndPort() const;
    // "Basic " and the base64 of user:password, for Proxy-Authorization.
    std::string basicAuthorization() const;
};

// "http://[user[:password]@]host[:port][/]"; without a scheme http is meant. Error texts never repeat the
// address, as it may hold a password.
Result<ProxyUrl> parseProxyUrl(std::string_view text);

// Whether a no_proxy list names `host` (a name or an IP literal, IPv6 with or without brackets) on `port`.
// Entries are separated by commas and matched without regard to case: "*" names every host; a domain
// ("example.com", ".example.com" or "*.example.com") names itself and every name below it; an IP literal
// or a CIDR block names those addresses; any entry may end in ":port" to name that port only.
bool noProxyMatches(std::string_view noProxy, std::string_view host, unsigned short port);

using EnvLookup = std::function<std::string(const std::string& name)>;

// The proxy to reach host:port through, or none to go direct. localhost and loopback addresses are
// always reached directly. An unusable proxy setting is an error, not a silent direct connection.
Result<std::optional<ProxyUrl>> proxyFor(std::string_view host, unsigned short port, const EnvLookup& env);

}  // namespace kelm::net
