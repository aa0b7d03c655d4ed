/*
 * Puts a local-time stamp before each message and sends the whole line, under one mutex, either to
 * a replaceable sink or to standard error.
 */
#include "core/log.hpp"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace kelm {
namespace {
std::mutex gLogMutex;
LogSink gSink = nullptr;
}  // namespace

void setLogSink(LogSink sink) {
    std::lock_guard lock(gLogMutex);
    gSink = sink;
}

void logLine(std::string_view message) {
    std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    char stamp[32];
    // The stamp is taken before the lock, so a line carries the time of the call even if it waits
    // behind another writer.
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
    std::string line = stamp;
    line.append(message);
    line.push_back('\n');
    std::lock_guard lock(gLogMutex);
    if (gSink) {
        // The sink runs while the mutex is held, so it must not log itself.
        gSink(line);
        return;
    }
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void fatal(std::string_view message) {
    logLine(message);
    // _Exit skips destructors and atexit handlers; a line sent to standard error was already
    // flushed.
    std::_Exit(1);
}

}  // namespace kelm
