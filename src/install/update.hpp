#pragma once
// The update check against the version feed, and the install of a newer build: download, digest check,
// extraction, swap, and the restart at an idle moment.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "core/constants.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"

namespace kelm {

class State;

using Fetcher =
    std::function<boost::asio::awaitable<Result<net::HttpResponse>>(net::HttpRequest, net::FetchOptions)>;

// What the update tasks work with. The program uses programUpdateEnv; tests shrink the durations and may
// answer requests themselves.
struct UpdateEnv {
    boost::asio::any_io_executor blocking;  // a thread pool: copying and extracting never block the network
    Fetcher fetch;
    std::string serviceBase;  // "https://host[:port]" of the pairing service
    State* state = nullptr;
    std::chrono::nanoseconds downloadTimeout = kDownloadTimeout;
    std::chrono::nanoseconds idlePoll = kIdlePoll;
    std::chrono::nanoseconds idleThreshold = kIdleThreshold;
    std::chrono::nanoseconds restartPause = kRestartPause;
};

// net::fetch, net::serviceBase(), appState() and the program's durations.
UpdateEnv programUpdateEnv(boost::asio::any_io_executor blocking);

// One check of the version feed: announces a newer build in the State (or clears the announcement) and
// starts applyUpdate for it as a task of its own. Failures change nothing and are not logged.
boost::asio::awaitable<void> checkUpdate(UpdateEnv env);

// Downloads, verifies and swaps in `version`, then waits for an idle moment and restarts into it.
// Logs its outcome; returns only when the install failed or the restart could not find the running path.
boost::asio::awaitable<void> applyUpdate(UpdateEnv env, std::string version, std::string url,
                                         std::string digest);

// Downloads the archive into a new "sorven-update-*" temporary folder while hashing it, checks the SHA-256
// digest (letter case ignored), extracts it and returns the path of the new executable in it. On failure
// the temporary folder is gone.
boost::asio::awaitable<Result<std::filesystem::path>> downloadAndVerify(UpdateEnv env, std::string url,
                                                                        std::string digest);

// Moves the running executable aside to "<path>.old" and copies the new one into its place; on a failed
// copy the old file is moved back.
Status swapIn(const std::filesystem::path& newExecutable);
Status swapIn(const std::filesystem::path& newExecutable, const std::filesystem::path& running);

// Sleeps `poll`, then looks at the time since the last scan, until that is at least `threshold`.
boost::asio::awaitable<void> waitForIdle(std::chrono::nanoseconds poll, std::chrono::nanoseconds threshold,
                                         std::function<std::chrono::nanoseconds()> sinceLastScan);

// Starts the build at the running path and ends the process with status 0 after the restart pause.
// Returns only when the running path cannot be determined.
boost::asio::awaitable<void> restartSelf(UpdateEnv env);

// Removes "<running path>.old" and "sorven-update-*" folders that earlier runs left in the temporary
// folder (never one that an update of this process is using). Failures are silent. Blocking.
void cleanupOldBuild();
void cleanupOldBuild(const Result<std::filesystem::path>& running, const std::filesystem::path& tempFolder);

}  // namespace kelm
