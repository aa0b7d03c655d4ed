/*
 * Guards one StateData with a mutex. Writers pass a mutation to set, which then wakes every
 * subscribed ChangeQueue. Readers take a Snapshot copy, which also drops expired scans. The
 * last-scan time is kept in an atomic, read and stamped without the lock.
 */
#include "core/state.hpp"

#include <algorithm>
#include <boost/json.hpp>

#include "core/change_queue.hpp"

namespace kelm {
namespace {
int64_t nanosSinceEpoch(TimePoint t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

boost::json::object scanObject(const Scan& scan) {
    boost::json::object fields;
    for (const auto& [k, v] : scan.fields) fields[k] = v;
    boost::json::object o;
    o["at"] = rfc3339Local(scan.at);
    o["fields"] = std::move(fields);
    return o;
}
}  // namespace

State::State(const Clock& clock, std::chrono::nanoseconds scanLifetime)
    : clock_(clock), scanLifetime_(scanLifetime), lastActivity_(nanosSinceEpoch(clock.now())) {}

// The subscriber list is copied under the lock and signalled after it is released. This way
// trySend never runs while mu_ is held, and a concurrent unsubscribe cannot disturb the loop.
void State::set(const std::function<void(StateData&)>& mutation) {
    std::vector<std::shared_ptr<ChangeQueue>> subs;
    {
        std::lock_guard lock(mu_);
        mutation(data_);
        subs = subscribers_;
    }
    // A false return means a signal was already pending, and the reader it wakes will see this
    // change too.
    for (const auto& q : subs) q->trySend();
}

void State::pruneScans(StateData& d) const {
    // No list stays no list. A prune that drops every scan leaves an empty list, not nullopt.
    if (!d.scans) return;
    const auto now = clock_.now();
    // An age equal to the lifetime counts as expired: with 15 minutes, a scan exactly 15 minutes
    // old goes, while one at 14:59 stays.
    std::erase_if(*d.scans, [&](const Scan& s) { return now - s.at >= scanLifetime_; });
}

Snapshot State::snapshot() {
    std::lock_guard lock(mu_);
    // The prune edits data_ itself, not only the returned copy.
    pruneScans(data_);
    return Snapshot{data_.status,
                    data_.pairCode,
                    data_.name,
                    data_.scans,
                    std::string(kPlatformName),
                    std::string(kAppVersion),
                    data_.updateVer,
                    data_.updateUrl};
}

void State::subscribe(const std::shared_ptr<ChangeQueue>& q) {
    std::lock_guard lock(mu_);
    subscribers_.push_back(q);
}

void State::unsubscribe(const std::shared_ptr<ChangeQueue>& q) {
    std::lock_guard lock(mu_);
    std::erase(subscribers_, q);
}

bool State::isSubscribed(const std::shared_ptr<ChangeQueue>& q) {
    std::lock_guard lock(mu_);
    return std::find(subscribers_.begin(), subscribers_.end(), q) != subscribers_.end();
}

std::string State::pairCode() {
    std::lock_guard lock(mu_);
    return data_.pairCode;
}

void State::noteActivity() {
    lastActivity_.store(nanosSinceEpoch(clock_.now()));
}

std::chrono::nanoseconds State::sinceLastScan() const {
    // This is negative when the clock reads earlier than the last stamp.
    return std::chrono::nanoseconds(nanosSinceEpoch(clock_.now()) - lastActivity_.load());
}

State& appState() {
    static State state;
    return state;
}

std::string snapshotJson(const Snapshot& s) {
    boost::json::object o;
    o["status"] = s.status;
    o["pairCode"] = s.pairCode;
    o["name"] = s.name;
    if (s.scans) {
        boost::json::array a;
        for (const auto& scan : *s.scans) a.push_back(scanObject(scan));
        o["scans"] = std::move(a);
    } else {
        // nullopt becomes null, while an empty list becomes [].
        o["scans"] = nullptr;
    }
    o["platform"] = s.platform;
    o["version"] = s.version;
    o["updateVer"] = s.updateVer;
    o["updateUrl"] = s.updateUrl;
    return json::write(o);
}

std::string scanPushJson(const Scan& scan) {
    auto o = scanObject(scan);
    o["type"] = "scan";
    return json::write(o);
}

}  // namespace kelm
