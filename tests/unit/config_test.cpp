/*
 * Tests loading, saving and locating the JSON config file against real files in a scratch folder
 * per test. The ConfigFiles fixture makes that folder before each test and removes it after, and
 * its write() helper creates parent folders before writing raw bytes. The tests check which file
 * contents load, that a save reads back equal in one fixed text layout with owner-only permissions
 * and no leftover temporary file, that a save replaces old content, that a save fails when its
 * path is blocked, and that configPath() follows the AppData variable.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "core/config.hpp"

using namespace kelm;
namespace fs = std::filesystem;

namespace {

struct ConfigFiles : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // The process id and test name keep concurrent test processes and different tests out of
        // each other's folders; remove_all first clears anything left by an earlier run that ended
        // early.
        dir = fs::temp_directory_path() / ("kelm-config-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the test reads the file.
        std::ofstream(p, std::ios::binary) << text;
    }
};

const Config kSample{"tok-123", "kelm-9", std::string(43, 'A'), std::string(87, 'B')};

TEST_F(ConfigFiles, LoadCases) {
    const struct {
        const char* name;
        const char* text;  // null: no file at all
        bool loads;
    } cases[] = {
        {"absent", nullptr, false},
        {"empty object", "{}", false},
        {"empty token", R"({"token":"","kelmId":"k"})", false},
        {"not JSON", "tok", false},
        {"token not a string", R"({"token":5})", false},
        {"extra members", R"({"token":"t","extra":[1,2],"privKey":"p"})", true},
        {"keys in capitals", R"({"TOKEN":"t","PrivKey":"p"})", true},
    };
    for (const auto& c : cases) {
        // Each case gets a subfolder named after it, so the "absent" case really has no file and
        // no case sees another's file.
        auto p = dir / c.name / "config.json";
        if (c.text) write(p, c.text);
        EXPECT_EQ(loadConfig(p).has_value(), c.loads) << c.name;
    }
}

TEST_F(ConfigFiles, SavedFileReadsBackEqualInTheFixedForm) {
    auto p = dir / "nested" / "sorven-kelm" / "config.json";
    ASSERT_TRUE(saveConfig(kSample, p).ok());
    auto back = loadConfig(p);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, kSample);

    std::ifstream in(p, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The saved text has a two-space indent, the member order token, kelmId, privKey, pubKey, and
    // no newline after the closing brace.
    EXPECT_EQ(text, "{\n  \"token\": \"tok-123\",\n  \"kelmId\": \"kelm-9\",\n  \"privKey\": \"" +
                        kSample.PrivKey + "\",\n  \"pubKey\": \"" + kSample.PubKey + "\"\n}");

    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // Both the file mode and its folder's mode are checked, since saveConfig created
    // "nested/sorven-kelm" itself.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(p.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Nothing of the temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(p.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(ConfigFiles, SaveReplacesExtraMembersAndOldContent) {
    auto p = dir / "config.json";
    // The extra member and the old pubKey must both be gone: the whole file is rewritten, not
    // merged.
    write(p, R"({"token":"old","extra":"gone","pubKey":"x"})");
    ASSERT_TRUE(saveConfig(kSample, p).ok());
    EXPECT_EQ(*loadConfig(p), kSample);
}

TEST_F(ConfigFiles, SaveFailsWhenTheFileCannotBeCreated) {
    auto p = dir / "config.json";
    // Creating directories at p turns config.json into a folder, so opening it as a file must
    // fail.
    fs::create_directories(p);  // a folder where the file belongs
    EXPECT_FALSE(saveConfig(kSample, p).ok());
    // The parent here is a regular file, so the folder for config.json cannot be created.
    auto blocked = dir / "file-not-folder";
    write(blocked, "x");
    EXPECT_FALSE(saveConfig(kSample, blocked / "config.json").ok());
}

TEST_F(ConfigFiles, PathFollowsAppData) {
    setenv("AppData", dir.c_str(), 1);
    EXPECT_EQ(configPath(), dir / "sorven-kelm" / "config.json");
    // An empty AppData falls back to "." just like an unset one.
    setenv("AppData", "", 1);
    EXPECT_EQ(configPath(), fs::path(".") / "sorven-kelm" / "config.json");
    unsetenv("AppData");
    EXPECT_EQ(configPath(), fs::path(".") / "sorven-kelm" / "config.json");
}

}  // namespace
