/*
 * Parses text with a Boost.JSON stream parser and copies string members into caller-given targets
 * or into a sorted map. Writing walks the value tree itself, so object keys come out sorted and
 * selected characters are escaped. Only numbers are left to Boost's serializer.
 */
#include "core/json.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <vector>

namespace kelm::json {
namespace {

// Case is ignored only for ASCII letters; every other byte, including each byte of a multi-byte
// UTF-8 character, must match exactly, so "TOKEN" equals "token" but accented letters differing in
// case do not.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c); };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// In firstOnly mode write_some stops after the first complete value, so "{} x" parses as {}.
// finish is needed only when the text ended before the value did, and it then reports the value as
// incomplete. The other mode rejects anything but white space after the value.
Result<boost::json::value> parse(std::string_view text, bool firstOnly) {
    boost::json::stream_parser p;
    boost::system::error_code ec;
    if (firstOnly) {
        p.write_some(text.data(), text.size(), ec);
        if (!ec && !p.done()) p.finish(ec);
    } else {
        p.write(text.data(), text.size(), ec);
        if (!ec) p.finish(ec);
    }
    if (ec) return Error{"invalid JSON: " + ec.message()};
    return p.release();
}

Status fill(const boost::json::value& v, std::initializer_list<Member> members) {
    const auto* obj = v.if_object();
    if (!obj) return Error{"JSON value is not an object"};
    // Each object member is tested against every target. When two members differ only in case,
    // both match and the one visited later overwrites the earlier.
    for (const auto& kv : *obj) {
        for (const auto& m : members) {
            if (!equalFold(kv.key(), m.name)) continue;
            if (kv.value().is_null()) break;  // null leaves the field as it is
            const auto* s = kv.value().if_string();
            // Targets already assigned from earlier members keep their new text when this error is
            // returned.
            if (!s) return Error{"JSON member \"" + std::string(kv.key()) + "\" is not a string"};
            m.out->assign(s->data(), s->size());
            break;
        }
    }
    return {};
}

void writeString(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '<':
            case '>':
            case '&':
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                           (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
                            static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
                    // U+2028 and U+2029 end a line in script; keep them escaped as well.
                    out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
                    // Skips the two continuation bytes that the escape already stands for.
                    i += 2;
                } else {
                    // Any other byte, including the rest of multi-byte UTF-8 and any invalid
                    // sequence, is copied unchanged.
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void writeValue(std::string& out, const boost::json::value& v) {
    switch (v.kind()) {
        case boost::json::kind::null:
            out += "null";
            break;
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            break;
        case boost::json::kind::string:
            writeString(out, v.get_string());
            break;
        case boost::json::kind::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& e : v.get_array()) {
                if (!first) out.push_back(',');
                first = false;
                writeValue(out, e);
            }
            out.push_back(']');
            break;
        }
        case boost::json::kind::object: {
            const auto& obj = v.get_object();
            std::vector<const boost::json::key_value_pair*> kvs;
            kvs.reserve(obj.size());
            for (const auto& kv : obj) kvs.push_back(&kv);
            // Keys compare as raw bytes, so uppercase sorts before lowercase: keys b, a, B come
            // out as B, a, b.
            std::sort(kvs.begin(), kvs.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
            out.push_back('{');
            bool first = true;
            for (const auto* kv : kvs) {
                if (!first) out.push_back(',');
                first = false;
                writeString(out, kv->key());
                out.push_back(':');
                writeValue(out, kv->value());
            }
            out.push_back('}');
            break;
        }
        default:
            // Only the number kinds reach here, and integers and doubles keep Boost's own
            // formatting.
            out += boost::json::serialize(v);
            break;  // numbers
    }
}

}  // namespace

Status decodeStrings(std::string_view text, std::initializer_list<Member> members) {
    auto v = parse(text, false);
    if (!v) return v.error();
    return fill(v.value(), members);
}

Status decodeFirstStrings(std::string_view text, std::initializer_list<Member> members) {
    auto v = parse(text, true);
    if (!v) return v.error();
    return fill(v.value(), members);
}

// Unlike fill, every member must be a string, null included, and keys keep their exact case.
Result<Fields> decodeStringMap(std::string_view text) {
    auto v = parse(text, false);
    if (!v) return v.error();
    const auto* obj = v->if_object();
    if (!obj) return Error{"JSON value is not an object"};
    Fields out;
    for (const auto& kv : *obj) {
        const auto* s = kv.value().if_string();
        if (!s) return Error{"JSON member \"" + std::string(kv.key()) + "\" is not a string"};
        out[std::string(kv.key())] = std::string(s->data(), s->size());
    }
    return out;
}

std::string write(const boost::json::value& v) {
    std::string out;
    writeValue(out, v);
    return out;
}

std::string quote(std::string_view s) {
    std::string out;
    writeString(out, s);
    return out;
}

}  // namespace kelm::json
