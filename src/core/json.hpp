#pragma once
// JSON in and out, the program's way.
// In: an object of expected string members, names matched without regard to letter case, other members
// ignored, missing ones left empty, a member of another type failing the whole decoding.
// Out: compact, object keys in ascending byte order, and "<", ">", "&" written as \u003c, \u003e, \u0026.
#include <boost/json/fwd.hpp>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

namespace kelm::json {

using Fields = std::map<std::string, std::string>;

struct Member {
    std::string_view name;
    std::string* out;
};

// Decodes `text` (exactly one JSON value, white space around it allowed) as an object and fills the
// members named in `members`.
Status decodeStrings(std::string_view text, std::initializer_list<Member> members);

// The same, reading only the first JSON value of `text` and ignoring whatever follows it.
Status decodeFirstStrings(std::string_view text, std::initializer_list<Member> members);

// Decodes `text` as an object whose members are all strings.
Result<Fields> decodeStringMap(std::string_view text);

// Compact text of a value with sorted keys and the HTML-safe escapes.
std::string write(const boost::json::value& v);

// A JSON string literal of `s`, with the same escapes.
std::string quote(std::string_view s);

}  // namespace kelm::json
