#pragma once
// Wall-clock time behind a small interface, so tests can set the time that expiry and idle checks see.
#include <chrono>

namespace kelm {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
};

// The real clock.
const Clock& systemClock();

// A clock that tests move by hand.
class ManualClock : public Clock {
public:
    explicit ManualClock(TimePoint t) : t_(t) {}
    TimePoint now() const override { return t_; }
    void set(TimePoint t) { t_ = t; }
    void advance(std::chrono::nanoseconds d) { t_ += std::chrono::duration_cast<TimePoint::duration>(d); }

private:
    TimePoint t_;
};

// RFC 3339 text of `t` in the computer's local zone, with up to nine fraction digits and trailing zeros
// dropped, the zone as "Z" or a signed hours:minutes offset: 2026-09-05T11:06:18.5+02:00.
std::string rfc3339Local(TimePoint t);

}  // namespace kelm
