#include "install/version.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace kelm {
namespace {

std::vector<std::string_view> splitDots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        s.remove_prefix(dot + 1);
    }
}

// A part as a signed decimal integer: white space around it ignored, an optional sign, then digits only.
// Anything else reads as 0; a number out of range reads as the nearest end of the 64-bit range.
int64_t partValue(std::string_view p) {
    const char* ws = " \t\r\n\v\f";
    auto b = p.find_first_not_of(ws);
    if (b == std::string_view::npos) return 0;
    p = p.substr(b, p.find_last_not_of(ws) - b + 1);
    bool negative = false;
    if (p.front() == '+' || p.front() == '-') {
        negative = p.front() == '-';
        p.remove_prefix(1);
    }
    if (p.empty()) return 0;
    for (char c : p) {
        if (c < '0' || c > '9') return 0;
    }
    constexpr auto kMax = std::numeric_limits<int64_t>::max();
    constexpr auto kMin = std::numeric_limits<int64_t>::min();
    uint64_t v = 0;
    const uint64_t limit = negative ? static_cast<uint64_t>(kMax) + 1 : static_cast<uint64_t>(kMax);
    for (char c : p) {
        const auto d = static_cast<uint64_t>(c - '0');
        if (v > (limit - d) / 10) return negative ? kMin : kMax;
        v = v * 10 + d;
    }
    if (!negative) return static_cast<int64_t>(v);
    return v == limit ? kMin : -static_cast<int64_t>(v);
}

}  // namespace

bool newer(std::string_view candidate, std::string_view current) {
    const auto a = splitDots(candidate);
    const auto b = splitDots(current);
    for (std::size_t i = 0; i < a.size() || i < b.size(); ++i) {
        const int64_t x = i < a.size() ? partValue(a[i]) : 0;
        const int64_t y = i < b.size() ? partValue(b[i]) : 0;
        if (x != y) return x > y;
    }
    return false;
}

}  // namespace kelm
