#pragma once
// The program's fixed values. Every duration lives here and is handed to the component that uses it,
// so tests can pass shorter ones; the program itself always uses these.
#include <chrono>
#include <string_view>

namespace kelm {

using namespace std::chrono_literals;

inline constexpr std::string_view kAppVersion = "0.1.9";
inline constexpr std::string_view kPlatformName = "windows";
inline constexpr std::string_view kListenHost = "127.0.0.1";
inline constexpr unsigned short kListenPort = 4780;
inline constexpr std::string_view kListenAddress = "127.0.0.1:4780";
inline constexpr std::string_view kPageAddress = "http://127.0.0.1:4780";

// Start-up
inline constexpr int kBindAttempts = 41;
inline constexpr auto kBindRetryPause = 500ms;
inline constexpr auto kFirstRunPageDelay = 400ms;
inline constexpr auto kRegisterRetryPause = 5s;
inline constexpr auto kPruneInterval = 30s;
inline constexpr auto kUpdateInterval = 6h;

// Shared state
inline constexpr auto kScanLifetime = 15min;

// Pairing service and relay link
inline constexpr auto kHttpTimeout = 15s;
inline constexpr auto kDialTimeout = 45s;
inline constexpr auto kRelayReadDeadline = 60s;
inline constexpr auto kRelayPingInterval = 20s;
inline constexpr auto kRelayPauseAfterError = 5s;
inline constexpr auto kRelayPause = 3s;

// Extension sockets
inline constexpr auto kExtWriteTimeout = 5s;
inline constexpr std::size_t kExtMaxInbound = 64 * 1024;

// Installation and updates
inline constexpr auto kInstallHandOverPause = 300ms;
inline constexpr auto kDownloadTimeout = 300s;
inline constexpr auto kIdlePoll = 20s;
inline constexpr auto kIdleThreshold = 180s;
inline constexpr auto kRestartPause = 300ms;

}  // namespace kelm
