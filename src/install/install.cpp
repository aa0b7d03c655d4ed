/*
 * Installs the running executable into a fixed per-user program folder, registers it to start at
 * log-on, and provides the file copy that the update swap relies on. ensureInstalled compares the
 * running path (with symbolic links resolved) against installedPath, ignoring letter case. If they
 * differ, it copies itself there with copyPath, writes the log-on entry through installWindows,
 * starts the installed copy detached and pauses so that the caller can exit. installWindows picks
 * at compile time between a Run registry value written by the `reg` tool and an XDG desktop entry,
 * and both quote the path so that spaces survive.
 */
#include "install/install.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

#include "core/log.hpp"
#include "install/fold_case.hpp"
#include "platform/platform.hpp"

namespace kelm {

namespace fs = std::filesystem;
using platform::pathText;

namespace {
// Owner has full access; everyone else can read and traverse the install folder tree.
constexpr unsigned kInstallDirMode = 0755;

// Strips ASCII whitespace at both ends, so " \tdenied\r\n" gives "denied"; empty or all-blank
// input gives an empty string. It tidies `reg` output for error text.
std::string trimSpace(std::string_view s) {
    const char* ws = " \t\r\n\v\f";
    auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(ws);
    return std::string(s.substr(b, e - b + 1));
}

// Escapes one argument for the Exec key: quoted, with the characters that quoting reserves escaped and
// "%" doubled so it is not read as a field code.
std::string quoteExecArgument(std::string_view arg) {
    std::string out = "\"";
    // Example: a\b$c%d becomes "a\\b\$c%%d" with the surrounding quotes; all other bytes, spaces
    // included, pass through unchanged.
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

// The desktop entry's string escapes, applied on top of the Exec quoting.
std::string escapeDesktopString(std::string_view s) {
    // Runs after quoteExecArgument, so a backslash is doubled a second time: /x\y becomes "/x\\y"
    // when quoted and "/x\\\\y" in the file. The entry reader and the Exec parser each undo one
    // level.
    std::string out;
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += c;
        }
    }
    return out;
}
}  // namespace

Result<fs::path> appBundlePath() {
    auto exe = platform::executablePath();
    if (!exe) return exe.error();
    return platform::resolveLinks(*exe);
}

Result<fs::path> installedPath() {
    fs::path base;
    auto local = platform::getEnv("LOCALAPPDATA");
    // An empty LOCALAPPDATA value falls back to the home folder; if that also fails, its error is
    // returned.
    if (!local.empty()) {
        base = platform::pathFromText(local);
    } else {
        auto home = platform::homeDir();
        if (!home) return home.error();
        base = *home / "AppData" / "Local";
    }
    // lexically_normal removes "." and ".." parts and doubled separators, so that the text
    // comparison in ensureInstalled is not thrown off by spelling.
    return (base / "Programs" / "SORVEN Kelm" / "SORVEN Kelm.exe").lexically_normal();
}

bool ensureInstalled() {
    return ensureInstalled(appBundlePath, kInstallHandOverPause);
}

bool ensureInstalled(const std::function<Result<fs::path>()>& runningPath,
                     std::chrono::nanoseconds handOverPause) {
    // Any non-empty value disables self-installation, and the program carries on where it is.
    if (!platform::getEnv("SORVEN_KELM_NO_INSTALL").empty()) return false;
    auto running = runningPath();
    if (!running) return false;
    auto target = installedPath();
    // If the path cannot be found or is empty, the program stays in place instead of copying to a
    // relative or empty target.
    if (!target || target->empty()) return false;
    // Already running from the install location; case is ignored because the same Windows path can
    // be spelled in different letter case.
    if (equalFold(pathText(*running), pathText(*target))) return false;

    if (auto st = platform::createDirs(target->parent_path(), kInstallDirMode); !st) {
        logLine("install: " + st.text());
        return false;
    }
    if (auto st = copyPath(*running, *target); !st) {
        logLine("install: copy to " + pathText(*target) + " failed: " + st.text());
        return false;
    }
    // A failed log-on entry is only logged: the copy is already in place, so the hand-over still
    // goes ahead.
    if (auto st = installWindows(*target); !st) logLine("install: autostart: " + st.text());
    logLine("install: moved to " + pathText(*target) + ", starting it");
    (void)platform::startDetached(pathText(*target), {});
    // Gives the started copy time to come up before the caller exits; the default is
    // kInstallHandOverPause.
    std::this_thread::sleep_for(handOverPause);
    return true;
}

std::vector<std::string> regAddArgs(const fs::path& path) {
    // The data is the path wrapped in quotes so that a path with spaces stays one command; /f
    // replaces an existing value without asking.
    return {"add", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Run)",
            "/v",  "SORVEN Kelm",
            "/t",  "REG_SZ",
            "/d",  "\"" + pathText(path) + "\"",
            "/f"};
}

Status regAdd(const fs::path& path) {
    auto run = platform::runCapture("reg", regAddArgs(path));
    // A `reg` that could not be run at all is reported apart from one that ran and failed.
    if (!run) return Error{"reg add: " + run.error().text + ": "};
    if (run->exitStatus != 0) {
        // A non-zero exit carries the tool's trimmed output, which usually explains the refusal.
        return Error{"reg add: exit status " + std::to_string(run->exitStatus) + ": " +
                     trimSpace(run->output)};
    }
    return {};
}

Result<fs::path> xdgAutostartFile() {
    fs::path base;
    auto configHome = platform::getEnv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is invalid and ignored.
    if (!configHome.empty() && platform::pathFromText(configHome).is_absolute()) {
        base = platform::pathFromText(configHome);
    } else {
        auto home = platform::homeDir();
        if (!home) return home.error();
        base = *home / ".config";
    }
    return base / "autostart" / "sorven-kelm.desktop";
}

std::string desktopExecValue(const fs::path& exe) {
    return escapeDesktopString(quoteExecArgument(pathText(exe)));
}

Status writeXdgAutostart(const fs::path& exe) {
    auto file = xdgAutostartFile();
    if (!file) return file.error();
    // The autostart folder must exist before the atomic write into it.
    if (auto st = platform::createPrivateDirs(file->parent_path()); !st) return st;
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=SORVEN Kelm\n"
        "Exec=" +
        desktopExecValue(exe) +
        "\n"
        "Terminal=false\n";
    // The file mode 0644 lets other users read the entry but only the owner change it.
    return platform::writeFileAtomic(*file, entry, 0644);
}

Status installWindows(const fs::path& path) {
#ifdef _WIN32
    // Chosen at compile time: Windows writes the Run value, every other platform writes the XDG
    // file.
    auto st = regAdd(path);
#else
    auto st = writeXdgAutostart(path);
#endif
    if (!st) return st;
    logLine("autostart: installed for " + pathText(path));
    return {};
}

void installAutostart() {
    auto running = appBundlePath();
    if (!running) {
        logLine("autostart: " + running.error().text);
        return;
    }
    if (auto st = installWindows(*running); !st) logLine("autostart: " + st.text());
}

Status copyPath(const fs::path& source, const fs::path& destination) {
    std::error_code ec;
    // fs::status follows symbolic links, so a link to a regular file is copied as that file's
    // contents.
    auto st = fs::status(source, ec);
    if (ec) return Error{"stat " + pathText(source) + ": " + ec.message()};
    if (fs::is_directory(st)) return Error{"copy " + pathText(source) + ": is a folder"};
    if (!fs::is_regular_file(st)) return Error{"copy " + pathText(source) + ": not a regular file"};

    // Truncating the destination would destroy the source when both name the same file.
    if (fs::equivalent(source, destination, ec)) {
        return Error{"copy " + pathText(source) + ": source and destination are the same file"};
    }

    std::ifstream in(source, std::ios::binary);
    if (!in) return Error{"open " + pathText(source) + ": " + std::strerror(errno)};
    // Only the nine rwx bits are carried over; for example, source mode 04755 creates the
    // destination with 0755.
    const auto mode = static_cast<unsigned>(st.permissions()) & 0777u;
    auto out = platform::OutFile::create(destination, mode);
    if (!out) return out.error();

    std::string buf(64 * 1024, '\0');
    // The last read is usually short, for example 36 KiB of a 100 KiB file after one full 64 KiB
    // chunk. gcount still reports it, and it is written before the loop sees end of file.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        auto n = in.gcount();
        if (n > 0) {
            if (auto w = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) return w;
        }
    }
    // Only badbit signals a real read error; failbit and eofbit are the normal end of the loop.
    if (in.bad()) return Error{"read " + pathText(source) + ": input/output error"};
    // A copy that did not reach the disk must not count: the swap would leave a broken program in place.
    if (auto s = out->sync(); !s) return s;
    // The close status is the final result, so an error reported when the file is closed still
    // fails the copy.
    return out->close();
}

}  // namespace kelm
