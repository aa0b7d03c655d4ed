/*
 * Turns absolute http, https, ws and wss addresses into the parts a request needs, resolves
 * redirect targets against a base, and strips user information, query and fragment from addresses
 * shown in error texts. parseUrl lets Boost.URL check the syntax and then adds its own rules: one
 * of four lower-cased schemes, an IP literal or a name without percent escapes, a port of 1 to
 * 65535 or the scheme's default, and a target that starts with "/". Every error text built here
 * passes the input through redactUrl.
 */
#include "net/url.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>

namespace kelm::net {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Only https and wss map to 443; http, ws and any other scheme get 80.
unsigned short defaultPort(std::string_view scheme) {
    return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

}  // namespace

std::string Url::hostHeader() const {
    // An IPv6 host is stored without brackets, so any colon marks it. Example: host "::1", scheme
    // https and port 8443 give "[::1]:8443", while port 443 gives "[::1]".
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != defaultPort(scheme)) h += ":" + std::to_string(port);
    return h;
}

std::string Url::hostAndPort() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

Result<Url> parseUrl(std::string_view text) {
    auto parsed = boost::urls::parse_absolute_uri(text.substr(0, text.find('#')));
    if (!parsed) return Error{"invalid address " + redactUrl(text)};
    const auto& u = *parsed;
    Url url;
    url.scheme = lower(u.scheme());
    if (url.scheme != "https" && url.scheme != "http" && url.scheme != "wss" && url.scheme != "ws") {
        return Error{"unsupported scheme \"" + url.scheme + "\""};
    }
    switch (u.host_type()) {
        case boost::urls::host_type::ipv4:
            url.hostIsIp = true;
            url.host = std::string(u.encoded_host());
            break;
        case boost::urls::host_type::ipv6:
            url.hostIsIp = true;
            url.host = lower(u.encoded_host_address());
            break;
        case boost::urls::host_type::name: {
            auto h = u.encoded_host();
            // Percent escapes in a host name would reach DNS and the certificate check in two spellings.
            if (h.find('%') != std::string_view::npos) return Error{"invalid host in " + redactUrl(text)};
            url.host = lower(h);
            break;
        }
        // IPvFuture literals and an absent host leave host empty, which the check below refuses.
        default:
            break;
    }
    if (url.host.empty()) return Error{"no host in " + redactUrl(text)};
    if (u.has_port()) {
        auto p = u.port();
        unsigned long n = 0;
        // At most five digits keeps n far from overflow. "0", "65536", "123456" and an empty port
        // after ':' are all refused.
        bool digits = !p.empty() && p.size() <= 5;
        for (char c : p) {
            digits = digits && c >= '0' && c <= '9';
            if (digits) n = n * 10 + static_cast<unsigned long>(c - '0');
        }
        if (!digits || n == 0 || n > 65535) return Error{"invalid port in " + redactUrl(text)};
        url.port = static_cast<unsigned short>(n);
    } else {
        url.port = defaultPort(url.scheme);
    }
    url.target = std::string(u.encoded_path());
    // After an authority a path starts with "/"; anything else means a malformed authority ("host:12a/").
    if (!url.target.empty() && url.target.front() != '/') return Error{"invalid address " + redactUrl(text)};
    if (url.target.empty()) url.target = "/";
    if (u.has_query()) url.target += "?" + std::string(u.encoded_query());
    return url;
}

Result<std::string> resolveUrl(std::string_view base, std::string_view ref) {
    auto b = boost::urls::parse_absolute_uri(base.substr(0, base.find('#')));
    if (!b) return Error{"invalid address " + redactUrl(base)};
    auto r = boost::urls::parse_uri_reference(ref);
    if (!r) return Error{"invalid redirect address " + redactUrl(ref)};
    boost::urls::url dest;
    if (auto rv = boost::urls::resolve(*b, *r, dest); !rv) {
        return Error{"invalid redirect address " + redactUrl(ref)};
    }
    // Only the fragment is removed; the query of the resolved address is kept.
    dest.remove_fragment();
    return std::string(dest.buffer());
}

std::string redactUrl(std::string_view text) {
    text = text.substr(0, text.find_first_of("?#"));
    std::string out(text);
    // Drop user information: everything between "//" and the last "@" of the authority.
    auto start = out.find("//");
    if (start != std::string::npos) {
        start += 2;
        auto end = out.find('/', start);
        auto at = out.rfind('@', end == std::string::npos ? out.size() : end);
        if (at != std::string::npos && at >= start) out.erase(start, at + 1 - start);
    }
    return out;
}

}  // namespace kelm::net
