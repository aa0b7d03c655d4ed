#pragma once
// The one process-wide record that every task reads and writes, its change signals, scan expiry and
// the time of the last scan.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/constants.hpp"
#include "core/json.hpp"

namespace kelm {

class ChangeQueue;

struct Scan {
    TimePoint at;
    json::Fields fields;
};

// The fields a mutation may change. `scans` is empty (nullopt) before the first scan and after a clear,
// and an empty list after a prune emptied it; readers treat both as no scan.
struct StateData {
    std::string status = "registering";
    std::string pairCode;
    std::string name;
    std::optional<std::vector<Scan>> scans;
    std::string updateVer;
    std::string updateUrl;
};

// A copy of the public values, taken under the lock and read freely afterwards.
struct Snapshot {
    std::string status;
    std::string pairCode;
    std::string name;
    std::optional<std::vector<Scan>> scans;
    std::string platform;
    std::string version;
    std::string updateVer;
    std::string updateUrl;
};

class State {
public:
    explicit State(const Clock& clock = systemClock(), std::chrono::nanoseconds scanLifetime = kScanLifetime);

    // Runs the mutation under the lock, then signals every subscriber without waiting. The mutation must
    // not call back into the State or do I/O.
    void set(const std::function<void(StateData&)>& mutation);

    // The public values with expired scans pruned (no signal is sent for what the prune drops).
    Snapshot snapshot();

    // Drops every scan that is as old as the scan lifetime or older. Runs inside `set` or `snapshot`.
    void pruneScans(StateData& d) const;

    void subscribe(const std::shared_ptr<ChangeQueue>& q);
    void unsubscribe(const std::shared_ptr<ChangeQueue>& q);
    bool isSubscribed(const std::shared_ptr<ChangeQueue>& q);

    // The pairing code, read under the lock without pruning.
    std::string pairCode();

    // Stamps the time of the latest scan (also stamped when the State is created).
    void noteActivity();
    std::chrono::nanoseconds sinceLastScan() const;

    const Clock& clock() const { return clock_; }

private:
    const Clock& clock_;
    const std::chrono::nanoseconds scanLifetime_;
    std::mutex mu_;
    StateData data_;
    std::vector<std::shared_ptr<ChangeQueue>> subscribers_;
    std::atomic<int64_t> lastActivity_;
};

// The process-wide State.
State& appState();

// Compact JSON of a snapshot, followed by nothing: keys in byte order, null or [] for no scans.
std::string snapshotJson(const Snapshot& s);
// The scan push for extensions: {"at":…,"fields":{…},"type":"scan"}.
std::string scanPushJson(const Scan& scan);

}  // namespace kelm
