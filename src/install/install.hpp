#pragma once
// Self-installation into the user's program folder, the log-on autostart entry, and the file operations
// that the update swap rests on.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/constants.hpp"
#include "core/error.hpp"

namespace kelm {

// The running executable's path with every symbolic link in it resolved.
Result<std::filesystem::path> appBundlePath();

// LOCALAPPDATA (else the home folder joined with "AppData", "Local"), then "Programs", "SORVEN Kelm",
// "SORVEN Kelm.exe". Fails only when LOCALAPPDATA is empty and the home folder is unknown.
Result<std::filesystem::path> installedPath();

// Copies a copy that runs from elsewhere to the installed path, registers it for log-on, starts it and
// returns true: the caller then ends the process. False: carry on in this process.
bool ensureInstalled();
// The same with the running path and the pause after starting the installed copy given.
bool ensureInstalled(const std::function<Result<std::filesystem::path>()>& runningPath,
                     std::chrono::nanoseconds handOverPause);

// Writes the log-on entry for `path` and logs "autostart: installed for <path>". Windows: the Run value
// through `reg`; the POSIX stand-in: an XDG autostart file.
Status installWindows(const std::filesystem::path& path);

// Writes the log-on entry for the running executable; failures are logged. Blocks while `reg` runs.
void installAutostart();

// Copies one regular file over `destination` (created with the source's permission bits, or truncated).
// The data is forced to the disk before success is reported.
Status copyPath(const std::filesystem::path& source, const std::filesystem::path& destination);

// The nine arguments of `reg` that write the Run value for `path`.
std::vector<std::string> regAddArgs(const std::filesystem::path& path);
// Runs `reg` (found on PATH) with regAddArgs; its error text is "reg add: <run error>: <output>".
Status regAdd(const std::filesystem::path& path);

// The XDG autostart file ($XDG_CONFIG_HOME, else ~/.config, then autostart/sorven-kelm.desktop).
Result<std::filesystem::path> xdgAutostartFile();
// Its Exec value: the path as one quoted argument, escaped for a desktop entry.
std::string desktopExecValue(const std::filesystem::path& exe);
// Writes the XDG autostart file for `exe`.
Status writeXdgAutostart(const std::filesystem::path& exe);

}  // namespace kelm
