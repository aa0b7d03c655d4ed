// The hello and mine replies and the hello body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pairing/device_key.hpp"
#include "pairing/registration.hpp"

namespace kelm {
namespace {

// The body is compared as one exact string. Any added whitespace, change in member order or other
// version text makes it fail.
TEST(PairingRegistration, HelloBodyIsCompactWithMembersInOrder) {
    std::string one(31, '\0');
    one.push_back('\x01');
    auto key = DeviceKey::fromPrivateText(base64UrlEncode(one));
    ASSERT_TRUE(key.ok());
    EXPECT_EQ(helloBody(key.value()),
              "{\"platform\":\"windows\",\"pubkey\":\"" + key->publicText() + "\",\"version\":\"0.1.9\"}");
}

TEST(PairingRegistration, DecodesHelloReplies) {
    struct Case {
        std::string name, body;
        HelloReply want;
        // A non-empty error ending in ": " is checked as a prefix, because the rest is the
        // parser's own message.
        std::string error;  // empty: success; else the exact text, or a prefix ending in ": "
    };
    // A non-empty "error" member wins even when issued members sit beside it, while an empty
    // "error" counts as absent. Member names match whatever their letter case, and unknown members
    // are skipped. Text that is not a JSON object, a member of the wrong type, or anything after
    // the object all fail with the "hello reply: " prefix.
    const std::vector<Case> cases = {
        {"issued", R"({"kelmId":"k1","token":"t1","pairCode":"ABC-123"})", {"k1", "t1", "ABC-123", ""}, ""},
        {"service refuses", R"({"error":"too many listeners"})", {}, "too many listeners"},
        {"error beside issued members", R"({"token":"t","error":"rate limited"})", {}, "rate limited"},
        {"empty object", "{}", {"", "", "", ""}, ""},
        {"empty error is no error", R"({"error":"","token":"t"})", {"", "t", "", ""}, ""},
        {"names in other letter case",
         R"({"KELMID":"k","Token":"t","pairCODE":"p"})",
         {"k", "t", "p", ""},
         ""},
        {"unknown members ignored", R"({"token":"t","extra":[1,2],"n":5})", {"", "t", "", ""}, ""},
        {"not JSON", "<html>Bad Gateway</html>", {}, "hello reply: "},
        {"empty body", "", {}, "hello reply: "},
        {"array", "[]", {}, "hello reply: "},
        {"member of another type", R"({"token":5})", {}, "hello reply: "},
        {"trailing garbage", R"({"token":"t"} x)", {}, "hello reply: "},
    };
    // Each row takes one of three paths, chosen by its error text: success, a prefix match, or an
    // exact match.
    for (const auto& c : cases) {
        auto r = decodeHello(c.body);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
            EXPECT_EQ(r->kelmId, c.want.kelmId) << c.name;
            EXPECT_EQ(r->token, c.want.token) << c.name;
            EXPECT_EQ(r->pairCode, c.want.pairCode) << c.name;
            // A reply that decodes as success must never carry an error, even when the body held
            // an empty one.
            EXPECT_EQ(r->error, "") << c.name;
        } else if (c.error.ends_with(": ")) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_TRUE(r.error().text.starts_with(c.error)) << c.name << ": " << r.error().text;
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error().text, c.error) << c.name;
        }
    }
}

// decodeMine also takes the HTTP status, because a 401 alone settles the result without reading
// the body.
TEST(PairingRegistration, DecodesMineReplies) {
    struct Case {
        std::string name;
        unsigned status;
        std::string body;
        MineReply want;
        bool decodeError;
    };
    // A 401 gives "gone" whatever the body holds, even HTML. Every other status, 500 included, has
    // its body decoded. Values keep their letter case ("Unclaimed" stays as sent), and only member
    // names match without case. A body that is not a usable object fails with the "mine reply: "
    // prefix.
    const std::vector<Case> cases = {
        {"unclaimed",
         200,
         R"({"status":"unclaimed","pairCode":"ABC-123"})",
         {"unclaimed", "ABC-123", ""},
         false},
        {"claimed", 200, R"({"status":"claimed","name":"Front desk"})", {"claimed", "", "Front desk"}, false},
        {"401 with JSON body is gone",
         401,
         R"({"status":"unclaimed","pairCode":"X"})",
         {"gone", "", ""},
         false},
        {"401 with HTML body is gone", 401, "<html></html>", {"gone", "", ""}, false},
        {"empty object", 200, "{}", {"", "", ""}, false},
        {"any other status is decoded", 500, R"({"status":"unclaimed"})", {"unclaimed", "", ""}, false},
        {"names in other letter case",
         200,
         R"({"STATUS":"Unclaimed","Name":"Desk","PairCode":"P"})",
         {"Unclaimed", "P", "Desk"},
         false},
        {"503 with HTML", 503, "<html>Service Unavailable</html>", {}, true},
        {"200 with empty body", 200, "", {}, true},
        {"member of another type", 200, R"({"status":null,"name":{}})", {}, true},
    };
    for (const auto& c : cases) {
        auto r = decodeMine(c.status, c.body);
        if (c.decodeError) {
            ASSERT_FALSE(r.ok()) << c.name;
            // A decode failure has no fields to check, so the row ends here.
            EXPECT_TRUE(r.error().text.starts_with("mine reply: ")) << c.name << ": " << r.error().text;
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().text;
        EXPECT_EQ(r->status, c.want.status) << c.name;
        EXPECT_EQ(r->pairCode, c.want.pairCode) << c.name;
        EXPECT_EQ(r->name, c.want.name) << c.name;
    }
}

}  // namespace
}  // namespace kelm
