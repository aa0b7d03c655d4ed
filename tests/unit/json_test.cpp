#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/json.hpp"

using namespace kelm;

namespace {

TEST(JsonDecode, StringMembersCases) {
    const struct {
        const char* text;
        bool ok;
        const char* a;
        const char* b;
    } cases[] = {
        {R"({"alpha":"1","beta":"2"})", true, "1", "2"},
        {R"({"ALPHA":"1","Beta":"2"})", true, "1", "2"},       // names match without letter case
        {R"({"alpha":"1","other":5,"x":{}})", true, "1", ""},  // unexpected members ignored
        {R"({})", true, "", ""},                               // missing ones stay empty
        {R"({"alpha":1})", false, "", ""},                     // wrong type fails the whole decoding
        {R"({"alpha":"1","beta":["x"]})", false, "", ""},
        {R"(["alpha"])", false, "", ""},
        {R"("text")", false, "", ""},
        {R"(<html>)", false, "", ""},
        {R"({"alpha":"1"} trailing)", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        std::string a, b;
        auto st = json::decodeStrings(c.text, {{"alpha", &a}, {"beta", &b}});
        EXPECT_EQ(st.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(a, c.a) << c.text;
            EXPECT_EQ(b, c.b) << c.text;
        }
    }
}

TEST(JsonDecode, FirstValueOnlyIgnoresWhatFollows) {
    std::string v;
    EXPECT_TRUE(json::decodeFirstStrings(R"({"Version":"0.2.0"}<html>garbage)", {{"version", &v}}).ok());
    EXPECT_EQ(v, "0.2.0");
    EXPECT_FALSE(json::decodeFirstStrings("<html>", {{"version", &v}}).ok());
}

TEST(JsonDecode, StringMapRefusesAnyNonString) {
    auto ok = json::decodeStringMap(R"({"fullName":"Ada","dob":"1815-12-10"})");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->at("dob"), "1815-12-10");
    for (const char* bad : {R"({"age":36})", R"({"x":null})", R"(["a"])", "42", "{"}) {
        EXPECT_FALSE(json::decodeStringMap(bad).ok()) << bad;
    }
}

TEST(JsonWrite, SortedCompactAndHtmlSafe) {
    boost::json::value v =
        boost::json::parse(R"({"z":"<a href='x'>&</a>","a":[true,null,{"d":"\n","c":"\u2028"}]})");
    EXPECT_EQ(
        json::write(v),
        R"({"a":[true,null,{"c":"\u2028","d":"\n"}],"z":"\u003ca href='x'\u003e\u0026\u003c/a\u003e"})");
}

}  // namespace
