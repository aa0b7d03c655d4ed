/*
 * Table tests for the header checks in web/callers.hpp. extensionOrigin and trustedCaller are
 * judged from the Origin, Referer and Sec-Fetch-Site values. localHost is judged from the number
 * of Host headers and their value.
 */
#include <gtest/gtest.h>

#include "web/callers.hpp"

using namespace kelm::web;

namespace {

// The rows fix these rules. same-origin is trusted whatever the origin. none is trusted only
// without a referer. A local origin needs a local referer as well. A local referer needs the slash
// after the port. The extension prefixes match case-sensitively and are trusted whatever referer
// or fetch site comes with them.
TEST(CallerTests, Matrix) {
    const struct {
        const char* what;
        CallerHeaders h;  // origin, referer, sec-fetch-site
        bool extension;
        bool trusted;
    } cases[] = {
        {"no headers at all", {"", "", ""}, false, false},
        {"address typed in the browser", {"", "", "none"}, true, true},
        {"typed, with a foreign referer", {"", "https://evil.example/", "none"}, false, false},
        {"the page itself", {"", "", "same-origin"}, false, true},
        {"same-origin beats a foreign origin", {"https://evil.example", "", "same-origin"}, false, true},
        {"local origin alone", {"http://127.0.0.1:4780", "", ""}, false, false},
        {"local origin and local referer",
         {"http://127.0.0.1:4780", "http://127.0.0.1:4780/", ""},
         false,
         true},
        {"referer without the closing slash", {"", "http://127.0.0.1:4780", ""}, false, false},
        {"localhost referer with a path", {"", "http://localhost:4780/x/y?z", ""}, false, true},
        {"localhost origin and referer",
         {"http://localhost:4780", "http://localhost:4780/", ""},
         false,
         true},
        {"foreign origin with local referer",
         {"https://evil.example", "http://127.0.0.1:4780/", ""},
         false,
         false},
        {"referer on another port", {"", "http://127.0.0.1:47800/", ""}, false, false},
        {"chrome extension", {"chrome-extension://abcdef", "", ""}, true, true},
        {"firefox extension", {"moz-extension://1234-5678", "", ""}, true, true},
        {"bare extension prefix", {"chrome-extension://", "", ""}, true, true},
        {"prefix in other letter case", {"Chrome-Extension://abc", "", ""}, false, false},
        {"extension with foreign referer",
         {"moz-extension://x", "https://evil.example/", "cross-site"},
         true,
         true},
        {"cross-site fetch", {"https://evil.example", "https://evil.example/", "cross-site"}, false, false},
    };
    for (const auto& c : cases) {
        // Each failure message names its row, so a broken rule is identified without counting
        // rows.
        EXPECT_EQ(extensionOrigin(c.h), c.extension) << c.what;
        EXPECT_EQ(trustedCaller(c.h), c.trusted) << c.what;
    }
}

TEST(CallerTests, HostMustNameThisProgram) {
    const struct {
        std::size_t count;
        const char* host;
        bool ok;
    } cases[] = {
        {1, "127.0.0.1:4780", true},  {1, "localhost:4780", true},       {0, "", false},
        {2, "127.0.0.1:4780", false}, {1, "evil.example:4780", false},   {1, "127.0.0.1", false},
        {1, "LOCALHOST:4780", false}, {1, "127.0.0.1:4780.evil", false},
    };
    // Failure messages show the host value and the header count.
    for (const auto& c : cases) EXPECT_EQ(localHost(c.count, c.host), c.ok) << c.host << " x" << c.count;
}

}  // namespace
