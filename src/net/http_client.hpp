#pragma once
// Outbound HTTPS: one request helper for the pairing service's operations, the version feed and the
// update download. TLS always verifies the peer and its host name; the proxy comes from the environment.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/constants.hpp"
#include "core/error.hpp"

namespace kelm::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // absolute https:// address; other schemes are refused
    Headers headers;  // sent as given, after Host (and Content-Length when there is a body)
    std::string body;
};

struct HttpResponse {
    unsigned status = 0;
    std::string body;  // empty when the body went to a sink
};

struct FetchOptions {
    std::chrono::nanoseconds timeout = kHttpTimeout;  // the whole exchange: connect, TLS, request, body
    // Redirects (301, 302, 303, 307, 308 with a Location) followed; 0 hands the redirect back as the
    // response. One more than the limit is an error.
    int maxRedirects = 0;
    std::size_t maxBody = 1 << 20;  // a longer body is an error (ignored when a sink takes the body)
    // Called once the final response's status is known; an error aborts the exchange with that error.
    std::function<Status(unsigned status)> onStatus;
    // When set, the body is handed over chunk by chunk instead of being kept; an error aborts.
    std::function<Status(std::string_view chunk)> sink;
};

// Runs one exchange on the calling coroutine's executor. Error texts name the method and the address
// without its query ("GET https://host/path: connect host:443: Connection refused").
boost::asio::awaitable<Result<HttpResponse>> fetch(HttpRequest req, FetchOptions opts = {});

// The pairing service's base address ("https://host[:port]", no trailing slash): SORVEN_KELM_SERVICE
// when set, else the built-in address.
std::string serviceBase();

}  // namespace kelm::net
