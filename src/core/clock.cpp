/*
 * Provides the system clock as a shared singleton and formats time points as RFC 3339 text in the
 * local zone. It first splits the nanosecond count into whole seconds and a non-negative fraction.
 */
#include "core/clock.hpp"

#include <cstdio>
#include <ctime>
#include <string>

namespace kelm {

namespace {
class SystemClock : public Clock {
public:
    TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

std::string rfc3339Local(TimePoint t) {
    using namespace std::chrono;
    auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
    long long secs = ns / 1'000'000'000;
    long long frac = ns % 1'000'000'000;
    // Truncating division leaves a negative remainder before the epoch; borrowing a second keeps
    // frac in 0..999999999, e.g. -1.5 s gives secs -2, frac 500000000.
    if (frac < 0) {
        frac += 1'000'000'000;
        secs -= 1;
    }
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &tt);
    std::tm asUtc = local;
    // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset east
    // in seconds, e.g. local 13:00 for 11:00 UTC gives 7200.
    long long offset = static_cast<long long>(_mkgmtime(&asUtc)) - secs;
#else
    localtime_r(&tt, &local);
    long long offset = local.tm_gmtoff;
#endif
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string out = buf;
    if (frac != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", frac);
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += f;
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        char sign = offset < 0 ? '-' : '+';
        long long a = offset < 0 ? -offset : offset;
        // Leftover seconds are dropped; an offset of -19800 prints -05:30.
        std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", sign, a / 3600, (a % 3600) / 60);
        out += buf;
    }
    return out;
}

}  // namespace kelm
