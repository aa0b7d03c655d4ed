/*
 * Compares UTF-8 strings without regard to case. Each side is decoded one code point at a time,
 * and each code point is mapped through a sorted range table before comparing. Malformed bytes are
 * consumed singly and mapped above the Unicode range.
 */
#include "install/fold_case.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kelm {
namespace {

// Each code point from first to last that lies a whole number of strides past first maps to itself
// plus delta.
struct FoldRange {
    char32_t first;
    char32_t last;
    int32_t delta;
    uint32_t stride;
};

constexpr FoldRange kFoldRanges[] = {
#include "install/fold_table.inc"
};

// Invalid bytes decode to values above the Unicode range, one per byte value, so they match only themselves.
constexpr char32_t kInvalidBase = 0x110000;

// Decodes one code point at `i` and advances past it.
char32_t nextRune(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        ++i;
        // A continuation byte, or a lead byte of 0xF8 or above, cannot start a sequence.
        return kInvalidBase + b0;
    }
    if (i + len > s.size()) {
        ++i;
        return kInvalidBase + b0;
    }
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return kInvalidBase + b0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    // Overlong forms, values past U+10FFFF and surrogates are rejected. For example, C0 80 decodes
    // to 0, below the minimum 0x80, so only C0 is consumed.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) {
        ++i;
        return kInvalidBase + b0;
    }
    i += len;
    return cp;
}

}  // namespace

char32_t foldRune(char32_t c) {
    // upper_bound finds the first range starting above c, so the one before it is the last range
    // starting at or below c; this needs the table sorted by first.
    auto it = std::upper_bound(std::begin(kFoldRanges), std::end(kFoldRanges), c,
                               [](char32_t v, const FoldRange& r) { return v < r.first; });
    if (it == std::begin(kFoldRanges)) return c;
    const auto& r = *std::prev(it);
    // For a range starting at F with stride 2, F+1 is left alone and F+2 is shifted by delta.
    if (c > r.last || (c - r.first) % r.stride != 0) return c;
    return static_cast<char32_t>(static_cast<int32_t>(c) + r.delta);
}

bool equalFold(std::string_view a, std::string_view b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (foldRune(nextRune(a, i)) != foldRune(nextRune(b, j))) return false;
    }
    // Both inputs must be used up, so a string never equals a proper prefix of itself.
    return i == a.size() && j == b.size();
}

}  // namespace kelm
