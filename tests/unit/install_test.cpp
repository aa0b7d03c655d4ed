// Self-installation, the log-on entry, copying, version order and letter-case folding.
#include "install/install.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "install/fold_case.hpp"
#include "install/version.hpp"
#include "install_test_util.hpp"

namespace kelm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::ScratchDir;
using testutil::writeFile;

TEST(InstallVersion, NewerThanCurrent) {
    struct Case {
        std::string candidate;
        bool want;
    };
    const std::vector<Case> cases = {
        {"0.1.10", true},
        {"0.2", true},
        {"1", true},
        {"0.1.9", false},
        {"0.1.9.0", false},
        {"0.1.9.1", true},
        {"0.1.8", false},
        {"V0.2.0", true},
        {"V1.0.0", false},
        {"0.1.9-beta", false},
        {"0 . 1 . 10", true},
        {"", false},
        {"+0.+1.+10", true},
        {"-1.5", false},
        {"0.1.99999999999999999999", true},
        {"0.1.-99999999999999999999", false},
    };
    // The candidate is streamed into the failure message so a failing case can be told apart.
    for (const auto& c : cases) EXPECT_EQ(newer(c.candidate, "0.1.9"), c.want) << c.candidate;
    // Numbers beyond the 64-bit range read as its ends, so they equal each other there.
    EXPECT_FALSE(newer("99999999999999999999", "9223372036854775807"));
    // "-99999999999999999999" reads as the lowest 64-bit value, one below -9223372036854775807, so
    // the second string counts as newer. The first check is false because both sides read as the
    // highest value.
    EXPECT_TRUE(newer("-9223372036854775807", "-99999999999999999999"));
}

TEST(InstallFold, EqualWithoutLetterCase) {
    struct Case {
        std::string a, b;
        bool want;
    };
    // Strings of different lengths that differ only in case still compare equal, as the ü/Ü and
    // Kelvin sign cases show. An invalid byte such as 0xFF matches only the identical byte.
    const std::vector<Case> cases = {
        {"C:\\Users\\Ann\\SORVEN Kelm.exe", "c:\\users\\ann\\sorven kelm.EXE", true},
        {"J\xC3\xBCrgen", "J\xC3\x9CRGEN", true},  // ü and Ü
        {"\xE2\x84\xAA", "k", true},               // Kelvin sign and k
        {"\xCF\x82", "\xCE\xA3", true},            // final sigma and capital sigma
        {"stra\xC3\x9F"
         "e",
         "STRASSE", false},        // ß has no simple folding to SS
        {"\xC4\xB1", "i", false},  // dotless i stays apart
        {"abc", "abcd", false},
        {"a\xFF", "A\xFF", true},  // an invalid byte equals itself
        {"a\xFF", "a\xFE", false},
        {"", "", true},
    };
    for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// installedPath() takes LOCALAPPDATA first. When LOCALAPPDATA and USERPROFILE are both empty it
// uses HOME plus AppData/Local, and when every one of the three is empty it fails.
TEST(InstallPaths, InstalledPathFromLocalAppDataOrHome) {
    ScratchDir tmp;
    {
        ScopedEnv local("LOCALAPPDATA", (tmp / "Local").string());
        auto p = installedPath();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.value(), tmp / "Local" / "Programs" / "SORVEN Kelm" / "SORVEN Kelm.exe");
    }
    {
        // "x/.." and the trailing separator are gone from the result, so installedPath()
        // normalizes the folder lexically before appending its parts.
        ScopedEnv local("LOCALAPPDATA", (tmp / "x" / ".." / "Local" / "").string());
        auto p = installedPath();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.value(), tmp / "Local" / "Programs" / "SORVEN Kelm" / "SORVEN Kelm.exe");
    }
    {
        // Each ScopedEnv restores the prior value when its block ends, so each block starts from
        // the process environment plus only its own settings.
        ScopedEnv local("LOCALAPPDATA", "");
        ScopedEnv profile("USERPROFILE", "");
        ScopedEnv home("HOME", (tmp / "home").string());
        auto p = installedPath();
        ASSERT_TRUE(p.ok());
        EXPECT_EQ(p.value(),
                  tmp / "home" / "AppData" / "Local" / "Programs" / "SORVEN Kelm" / "SORVEN Kelm.exe");
    }
    {
        ScopedEnv local("LOCALAPPDATA", "");
        ScopedEnv profile("USERPROFILE", "");
        ScopedEnv home("HOME", "");
        EXPECT_FALSE(installedPath().ok());
    }
}

// The result must equal the canonical form of the running test binary, so links in its path are
// resolved.
TEST(InstallPaths, AppBundlePathIsTheResolvedExecutable) {
    auto exe = platform::executablePath();
    auto bundle = appBundlePath();
    ASSERT_TRUE(exe.ok());
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(bundle.value(), fs::canonical(exe.value()));
    EXPECT_TRUE(fs::is_regular_file(bundle.value()));
}

// A scratch world for ensureInstalled: its own LOCALAPPDATA and XDG_CONFIG_HOME, no switch set.
struct InstallWorld {
    // tmp is declared first so it is built before the ScopedEnv members that use its path and
    // destroyed after they restore the environment.
    ScratchDir tmp;
    ScopedEnv local{"LOCALAPPDATA", (tmp / "Local App").string()};
    ScopedEnv xdg{"XDG_CONFIG_HOME", (tmp / "config").string()};
    // An empty switch leaves installation enabled; the first case in the next test sets it to "0".
    ScopedEnv noInstall{"SORVEN_KELM_NO_INSTALL", ""};
    fs::path target = tmp / "Local App" / "Programs" / "SORVEN Kelm" / "SORVEN Kelm.exe";
};

// In every case ensureInstalled returns false, logs nothing and writes no autostart entry.
TEST(InstallEnsure, StaysWhenSwitchedOffOrAlreadyInstalled) {
    struct Case {
        std::string name;
        std::string noInstall;
        // Makes the running path inside the world; may also create files.
        std::function<Result<fs::path>(InstallWorld&)> running;
    };
    const std::vector<Case> cases = {
        {"switch set to 0", "0", [](InstallWorld& w) -> Result<fs::path> { return w.tmp / "dl" / "kelm"; }},
        {"same path in other letter case", "",
         [](InstallWorld& w) -> Result<fs::path> {
             auto s = w.target.string();
             // Only the case of the path differs from the target, and this must still count as
             // already installed.
             for (auto& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
             return fs::path(s);
         }},
        {"symbolic link to the installed copy", "",
         [](InstallWorld& w) -> Result<fs::path> {
             writeFile(w.target, "installed build", fs::perms::owner_all);
             fs::create_symlink(w.target, w.tmp / "link to kelm");
             // The resolved link points at the target itself, so the running copy is the installed
             // one.
             return platform::resolveLinks(w.tmp / "link to kelm");
         }},
        {"running path unknown", "", [](InstallWorld&) -> Result<fs::path> { return Error{"no path"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallWorld w;
        // This ScopedEnv is destroyed before w, so variables are restored in reverse order of
        // setting.
        ScopedEnv noInstall("SORVEN_KELM_NO_INSTALL", c.noInstall);
        writeFile(w.tmp / "dl" / "kelm", "downloaded build", fs::perms::owner_all);
        LogCapture log;
        bool called = false;
        auto running = [&]() {
            called = true;
            return c.running(w);
        };
        EXPECT_FALSE(ensureInstalled(running, 1ms));
        // With the switch at "0" the running-path callback is never called, so the switch is
        // checked before the path is asked for.
        EXPECT_EQ(called, c.noInstall.empty());
        EXPECT_TRUE(log.messages().empty());
        EXPECT_FALSE(fs::exists(w.tmp / "config" / "autostart"));
        // The target exists only in the symbolic-link case, and its unchanged content shows
        // nothing was copied over it.
        if (fs::exists(w.target)) {
            EXPECT_EQ(readFile(w.target), "installed build");
        }
    }
}

TEST(InstallEnsure, CopiesRegistersAndStartsTheInstalledCopy) {
    InstallWorld w;
    const fs::path record = w.tmp / "started.txt";
    // The script appends its own invoked path ($0) and its argument count ($#) to the record file,
    // so the test can see which copy was started and how.
    const std::string script = "#!/bin/sh\necho \"started $0 $#\" >> '" + record.string() + "'\n";
    const fs::path source = w.tmp / "Downloads" / "kelm (1).exe";
    writeFile(source, script, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // An existing installed file is overwritten in place, not deleted first: a hard link sees the new bytes.
    writeFile(w.target, "old installed build that is longer than the new one", fs::perms::owner_all);
    // The hard link shares the target's file; deleting and recreating the target would leave the
    // link with the old bytes.
    fs::create_hard_link(w.target, w.tmp / "hard link");

    LogCapture log;
    ASSERT_TRUE(ensureInstalled([&]() -> Result<fs::path> { return source; }, 1ms));

    // The old content was longer, so an exact match also proves the file was truncated.
    EXPECT_EQ(readFile(w.target), script);
    EXPECT_EQ(readFile(w.tmp / "hard link"), script);
    const auto t = w.target.string();
    // The autostart entry is logged before the move-and-start message.
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"autostart: installed for " + t,
                                                        "install: moved to " + t + ", starting it"}));
    EXPECT_NE(readFile(w.tmp / "config" / "autostart" / "sorven-kelm.desktop").find("\nExec=\"" + t + "\"\n"),
              std::string::npos);
    // The installed copy was started detached, with no arguments.
    for (int i = 0; i < 200 && readFile(record).empty(); ++i) std::this_thread::sleep_for(10ms);
    // The loop above waits at most 200 × 10 ms = 2 s for the detached process to write; a count of
    // 0 means no arguments were passed.
    EXPECT_EQ(readFile(record), "started " + t + " 0\n");
}

// Each failure returns false, logs exactly one line and writes no autostart entry.
TEST(InstallEnsure, FailuresKeepThisCopyRunning) {
    struct Case {
        std::string name;
        std::function<void(InstallWorld&)> setup;
        std::string wantPrefix;  // of the one log line; the target path stands for "<target>"
    };
    const std::vector<Case> cases = {
        {"program folder cannot be created",
         [](InstallWorld& w) { writeFile(w.tmp / "Local App", "a file"); }, "install: mkdir "},
        {"installed path is a folder", [](InstallWorld& w) { fs::create_directories(w.target); },
         "install: copy to <target> failed: open <target>: Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallWorld w;
        writeFile(w.tmp / "dl" / "kelm", "build", fs::perms::owner_all);
        c.setup(w);
        LogCapture log;
        EXPECT_FALSE(ensureInstalled([&]() -> Result<fs::path> { return w.tmp / "dl" / "kelm"; }, 1ms));
        auto want = c.wantPrefix;
        // Every "<target>" (8 characters) is replaced by the real target path.
        for (auto at = want.find("<target>"); at != std::string::npos; at = want.find("<target>"))
            want.replace(at, 8, w.target.string());
        auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u);
        // Only a prefix is compared, because the rest of the message, such as the mkdir error
        // text, comes from the system.
        EXPECT_EQ(lines[0].substr(0, want.size()), want);
        EXPECT_FALSE(fs::exists(w.tmp / "config" / "autostart"));
    }
}

// A stand-in for the registry tool that records its arguments, one per line, and answers as told.
fs::path fakeReg(const fs::path& bin, const fs::path& record, const std::string& output, int status) {
    // The script writes each argument on its own line to the record file. It then prints the given
    // output through printf, so the "\\r\\n" sequences in the cases become real CR LF, and exits
    // with the given status.
    writeFile(bin / "reg",
              "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record.string() +
                  "'\nprintf '" + output + "'\nexit " + std::to_string(status) + "\n",
              fs::perms::owner_all);
    return bin / "reg";
}

TEST(InstallAutostart, RegAddArgumentsAndErrors) {
    ScratchDir tmp;
    const fs::path exe = tmp / "Program Files" / "SORVEN Kelm.exe";
    // These are the nine arguments in order, with the executable path in double quotes as the
    // value data.
    const std::string nine =
        "add\nHKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n/v\nSORVEN Kelm\n/t\n"
        "REG_SZ\n/d\n\"" +
        exe.string() + "\"\n/f\n";
    struct Case {
        std::string name;
        bool installed;  // a reg on PATH
        std::string output;
        int status;
        std::string wantError;  // empty: success
    };
    // The refusing case shows the tool's output trimmed of surrounding blanks and line breaks and
    // appended to the exit status. The missing case shows the exec error followed by a colon and a
    // space.
    const std::vector<Case> cases = {
        {"value written", true, "The operation completed successfully.\\r\\n", 0, ""},
        {"tool refuses", true, "\\r\\n  ERROR: Access is denied.\\r\\n\\n", 1,
         "reg add: exit status 1: ERROR: Access is denied."},
        {"tool missing", false, "", 0, "reg add: exec: \"reg\": No such file or directory: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own bin folder, so the "tool missing" case's PATH holds no script
        // from an earlier case.
        const fs::path bin = tmp / ("bin-" + std::to_string(&c - cases.data()));
        fs::create_directories(bin);
        const fs::path record = tmp / "reg-args.txt";
        // The record is removed first so the arguments checked belong to this case alone.
        fs::remove(record);
        if (c.installed) fakeReg(bin, record, c.output, c.status);
        // PATH holds only the bin folder, so only the script written here can be found as "reg".
        ScopedEnv path("PATH", bin.string());
        auto st = regAdd(exe);
        if (c.wantError.empty()) {
            EXPECT_TRUE(st.ok()) << st.text();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.text(), c.wantError);
        }
        if (c.installed) {
            EXPECT_EQ(readFile(record), nine);
        }
    }
    // regAddArgs gives the same nine-element list that was recorded above.
    EXPECT_EQ(regAddArgs(exe).size(), 9u);
}

// In the expected values a double quote becomes two backslashes and the quote, $ and ` get two
// backslashes, and a backslash becomes four. % doubles to %%, and a newline is left as it is.
TEST(InstallAutostart, DesktopEntryQuotesTheRunningPath) {
    struct Case {
        std::string path, want;
    };
    const std::vector<Case> cases = {
        {"/opt/SORVEN Kelm/SORVEN Kelm.exe", R"("/opt/SORVEN Kelm/SORVEN Kelm.exe")"},
        {"/home/a\"b/$HOME/`x`/kelm", R"("/home/a\\"b/\\$HOME/\\`x\\`/kelm")"},
        {"/home/back\\slash/100%/kelm", R"("/home/back\\\\slash/100%%/kelm")"},
        {"/home/new\nline/kelm", R"("/home/new\nline/kelm")"},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopExecValue(c.path), c.want) << c.path;

    ScratchDir tmp;
    ScopedEnv xdg("XDG_CONFIG_HOME", (tmp / "cfg").string());
    LogCapture log;
    ASSERT_TRUE(installWindows("/opt/Kelm/kelm").ok());
    // Writing the entry twice leaves one file with a single entry and produces the same log line
    // twice.
    ASSERT_TRUE(installWindows("/opt/Kelm/kelm").ok());  // written again, still one entry
    EXPECT_EQ(
        readFile(tmp / "cfg" / "autostart" / "sorven-kelm.desktop"),
        "[Desktop Entry]\nType=Application\nName=SORVEN Kelm\nExec=\"/opt/Kelm/kelm\"\nTerminal=false\n");
    EXPECT_EQ(log.messages(), (std::vector<std::string>(2, "autostart: installed for /opt/Kelm/kelm")));
    {
        // A relative XDG_CONFIG_HOME is not valid and falls back to the home folder's .config.
        ScopedEnv rel("XDG_CONFIG_HOME", "relative/cfg");
        // USERPROFILE is emptied so the fallback uses HOME.
        ScopedEnv profile("USERPROFILE", "");
        ScopedEnv home("HOME", (tmp / "home").string());
        EXPECT_EQ(xdgAutostartFile().value(), tmp / "home" / ".config" / "autostart" / "sorven-kelm.desktop");
    }
}

TEST(InstallCopy, CopiesOneRegularFile) {
    ScratchDir tmp;
    const std::string big(300 * 1024 + 7, 'k');
    // The file carries group and other bits so the permission check below covers more than the
    // owner bits.
    writeFile(tmp / "src.exe", big, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec);
    ASSERT_TRUE(copyPath(tmp / "src.exe", tmp / "dst.exe").ok());
    EXPECT_EQ(readFile(tmp / "dst.exe"), big);
    // copyPath copies the permission bits along with the bytes.
    EXPECT_EQ(fs::status(tmp / "dst.exe").permissions(), fs::status(tmp / "src.exe").permissions());

    struct Case {
        std::string name;
        fs::path from, to;
        std::string want;
    };
    fs::create_directories(tmp / "folder");
    const std::vector<Case> cases = {
        {"folder source", tmp / "folder", tmp / "x", "copy " + (tmp / "folder").string() + ": is a folder"},
        {"missing source", tmp / "none", tmp / "x",
         "stat " + (tmp / "none").string() + ": No such file or directory"},
        {"same file", tmp / "src.exe", tmp / "." / "src.exe",
         "copy " + (tmp / "src.exe").string() + ": source and destination are the same file"},
        {"destination folder missing", tmp / "src.exe", tmp / "no" / "dst",
         "open " + (tmp / "no" / "dst").string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        auto st = copyPath(c.from, c.to);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.text(), c.want) << c.name;
    }
    // None of the failed copies touched the source or created the destination.
    EXPECT_EQ(readFile(tmp / "src.exe"), big);
    EXPECT_FALSE(fs::exists(tmp / "x"));
}

}  // namespace
}  // namespace kelm
