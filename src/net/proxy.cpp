/*
 * Decides from environment variables whether a host is reached through an HTTP proxy, and parses
 * that proxy's address. proxyFor first sends localhost and loopback direct, then takes the first
 * non-blank proxy variable and consults noProxyMatches. Only after that does it parse the setting,
 * so a malformed setting fails only for hosts that would use it. noProxyMatches walks the comma
 * list one entry at a time, using helpers for IP normalisation, CIDR membership, host:port
 * splitting and port parsing. ProxyUrl formats the CONNECT target and the Basic credentials.
 */
#include "net/proxy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <vector>

namespace kelm::net {
namespace {

namespace ip = boost::asio::ip;

// Lowercases byte by byte through unsigned char, so bytes outside ASCII pass through without
// undefined behaviour.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Strips brackets only when both are present, so "[::1]" becomes "::1" while "[::1" is left as it
// is.
std::string_view unbracket(std::string_view h) {
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') return h.substr(1, h.size() - 2);
    return h;
}

// Returns nothing for text that is not an IP literal; callers use this to tell names from
// addresses.
std::optional<ip::address> parseIp(std::string_view s) {
    boost::system::error_code ec;
    auto a = ip::make_address(std::string(unbracket(s)), ec);
    if (ec) return std::nullopt;
    // ::ffff:a.b.c.d and a.b.c.d are one host.
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return ip::address(ip::make_address_v4(ip::v4_mapped, a.to_v6()));
    return a;
}

// Accepts 1 to 5 decimal digits with a value from 1 to 65535. "0", "65536", "8o" and "" are
// rejected; the length check keeps n from overflowing.
bool parsePort(std::string_view s, unsigned short& out) {
    if (s.empty() || s.size() > 5) return false;
    unsigned n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    if (n == 0 || n > 65535) return false;
    out = static_cast<unsigned short>(n);
    return true;
}

bool inCidr(std::string_view entry, const ip::address& addr) {
    boost::system::error_code ec;
    std::string e(entry);
    if (addr.is_v4()) {
        auto net = ip::make_network_v4(e, ec);
        if (ec) return false;
        return (addr.to_v4().to_uint() & net.netmask().to_uint()) == net.network().to_uint();
    }
    auto net = ip::make_network_v6(e, ec);
    if (ec) return false;
    auto bytes = addr.to_v6().to_bytes();
    auto want = net.network().to_bytes();
    unsigned bits = net.prefix_length();
    // Compares whole bytes and then a partial byte. For /20, bytes 0 and 1 use 0xFF, byte 2 uses
    // 0xF0, and then bits reaches 0 and the loop stops.
    for (unsigned i = 0; i < 16 && bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
        unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((bytes[i] & mask) != (want[i] & mask)) return false;
    }
    return true;
}

// Splits "host:port", "[v6]:port", "[v6]", "v6" and "host" into host and port text.
void splitHostPort(std::string_view e, std::string_view& host, std::string_view& port) {
    port = {};
    if (!e.empty() && e.front() == '[') {
        auto close = e.find(']');
        // An opening bracket with no closing one keeps the whole text as the host; a later IP or
        // name comparison then fails.
        if (close == std::string_view::npos) {
            host = e;
            return;
        }
        host = e.substr(1, close - 1);
        if (close + 1 < e.size() && e[close + 1] == ':') port = e.substr(close + 2);
        return;
    }
    auto colon = e.find(':');
    // Only a single colon splits off a port. Text with two or more colons is taken whole as the
    // host.
    if (colon != std::string_view::npos && e.find(':', colon + 1) == std::string_view::npos) {
        host = e.substr(0, colon);
        port = e.substr(colon + 1);
        return;
    }
    host = e;
}

}  // namespace

std::string ProxyUrl::hostAndPort() const {
    // An IPv6 host is bracketed so the port colon stays unambiguous, for example "[::1]:3128".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

std::string ProxyUrl::basicAuthorization() const {
    std::string plain = user + ":" + password;
    // Base64 needs 4 characters per 3 input bytes, rounded up, plus the NUL that EVP_EncodeBlock
    // writes. For "ab:c", (4+2)/3 = 2 gives 8 characters plus 1 byte.
    std::vector<unsigned char> out(4 * ((plain.size() + 2) / 3) + 1);
    int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(plain.data()),
                            static_cast<int>(plain.size()));
    return "Basic " + std::string(reinterpret_cast<const char*>(out.data()), static_cast<size_t>(n));
}

Result<ProxyUrl> parseProxyUrl(std::string_view text) {
    text = trim(text);
    std::string withScheme(text);
    if (text.find("://") == std::string_view::npos) withScheme = "http://" + withScheme;
    auto parsed = boost::urls::parse_absolute_uri(withScheme);
    if (!parsed) return Error{"invalid proxy address"};
    const auto& u = *parsed;
    auto scheme = lower(u.scheme());
    if (scheme != "http") return Error{"unsupported proxy scheme \"" + scheme + "\""};
    ProxyUrl p;
    // For IPv6, the address is taken without its brackets, matching ProxyUrl::host.
    if (u.host_type() == boost::urls::host_type::ipv6) {
        p.host = lower(u.encoded_host_address());
    } else {
        p.host = lower(u.encoded_host());
    }
    // A '%' left in the encoded host, such as a percent escape or an IPv6 zone, is refused rather
    // than decoded.
    if (p.host.empty() || p.host.find('%') != std::string::npos) return Error{"invalid proxy address"};
    if (u.has_port() && !parsePort(u.port(), p.port)) return Error{"invalid proxy address"};
    auto path = u.encoded_path();
    // Only an empty path or "/" is allowed, and no query; anything more is not a proxy address.
    if (!(path.empty() || path == "/") || u.has_query()) return Error{"invalid proxy address"};
    if (u.has_userinfo()) {
        p.hasCredentials = true;
        p.user = u.user();
        p.password = u.password();
    }
    return p;
}

bool noProxyMatches(std::string_view noProxy, std::string_view rawHost, unsigned short port) {
    // Trailing dots are removed so that "example.com." compares equal to the entry "example.com".
    std::string host = lower(unbracket(rawHost));
    while (!host.empty() && host.back() == '.') host.pop_back();  // "example.com." is example.com
    auto hostIp = parseIp(host);
    while (!noProxy.empty()) {
        auto comma = noProxy.find(',');
        auto entry = lower(trim(noProxy.substr(0, comma)));
        // Advances past the comma before any continue below, so every path moves to the next
        // entry.
        noProxy = comma == std::string_view::npos ? std::string_view{} : noProxy.substr(comma + 1);
        if (entry.empty()) continue;
        if (entry == "*") return true;
        // A CIDR entry can only match a host given as an IP literal; for names it is skipped.
        if (entry.find('/') != std::string::npos) {
            if (hostIp && inCidr(entry, *hostIp)) return true;
            continue;
        }
        std::string_view eHost, ePort;
        // A bare IPv6 literal has several colons and no port.
        if (parseIp(entry)) {
            eHost = entry;
        } else {
            splitHostPort(entry, eHost, ePort);
        }
        unsigned short wantPort = 0;
        // An entry with an unreadable port is ignored as a whole rather than matching every port.
        if (!ePort.empty() && !parsePort(ePort, wantPort)) continue;
        if (wantPort != 0 && wantPort != port) continue;
        // An IP entry matches only an equal IP host, after v4-mapped normalisation, and never a
        // name.
        if (auto eIp = parseIp(eHost)) {
            if (hostIp && *hostIp == *eIp) return true;
            continue;
        }
        // A name entry never matches an IP literal host.
        if (hostIp) continue;
        if (eHost.starts_with("*.")) {
            eHost.remove_prefix(2);
        } else if (eHost.starts_with(".")) {
            eHost.remove_prefix(1);
        }
        while (!eHost.empty() && eHost.back() == '.') eHost.remove_suffix(1);
        if (eHost.empty()) continue;
        if (host == eHost) return true;
        // Requires a dot just before the suffix, so "example.com" matches "a.example.com" but not
        // "badexample.com".
        if (host.size() > eHost.size() && host.ends_with(eHost) &&
            host[host.size() - eHost.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

Result<std::optional<ProxyUrl>> proxyFor(std::string_view rawHost, unsigned short port,
                                         const EnvLookup& env) {
    auto host = lower(unbracket(rawHost));
    // These are returned as no proxy before any environment variable is read.
    if (host == "localhost" || host.ends_with(".localhost")) return std::optional<ProxyUrl>{};
    if (auto a = parseIp(host); a && a->is_loopback()) return std::optional<ProxyUrl>{};

    // Skips variables that are empty or only white space. The value is returned untrimmed, and
    // parseProxyUrl trims it.
    auto first = [&](std::initializer_list<const char*> names) {
        for (const char* n : names) {
            auto v = env(n);
            if (!trim(v).empty()) return v;
        }
        return std::string();
    };
    auto setting = first({"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"});
    if (setting.empty()) return std::optional<ProxyUrl>{};
    // no_proxy is read only when a proxy setting exists; it receives the already lowered,
    // unbracketed host.
    if (noProxyMatches(first({"no_proxy", "NO_PROXY"}), host, port)) return std::optional<ProxyUrl>{};
    auto p = parseProxyUrl(setting);
    if (!p) return p.error();
    return std::optional<ProxyUrl>(std::move(p.value()));
}

}  // namespace kelm::net
