/*
 * Unit tests for State covering its starting snapshot, change signals to subscribed queues, scan
 * expiry and replacement, the JSON forms of the scans list, and the RFC 3339 local-time text used
 * for scan times. Every time-dependent check runs on a ManualClock that the test moves by hand, so
 * ages are written as offsets from clock.now(). The JSON tests pin the local zone through TZ and
 * tzset and clear it afterwards, so the expected strings do not depend on the machine's zone.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdlib>

#include "core/change_queue.hpp"
#include "core/state.hpp"

using namespace kelm;
using namespace std::chrono_literals;

namespace {

struct StateFixture : ::testing::Test {
    boost::asio::io_context io;
    // The start lies 1,800,000,000 s after the epoch, so subtracting up to twenty minutes for old
    // scans still gives an ordinary time well after it.
    ManualClock clock{TimePoint{} + 1'800'000'000s};
    // Declared after clock because members are built in declaration order and state is constructed
    // from clock.
    State state{clock};

    // Replaces the whole scans list with one scan stamped at `at`, so each call leaves exactly one
    // scan however many came before.
    void addScan(TimePoint at, json::Fields f = {{"fullName", "Ada"}}) {
        state.set([&](StateData& d) { d.scans = std::vector<Scan>{Scan{at, std::move(f)}}; });
    }
};

TEST_F(StateFixture, FreshSnapshotHoldsInitialValues) {
    auto s = state.snapshot();
    EXPECT_EQ(s.status, "registering");
    EXPECT_EQ(s.pairCode, "");
    EXPECT_EQ(s.name, "");
    EXPECT_EQ(s.updateVer, "");
    EXPECT_EQ(s.updateUrl, "");
    EXPECT_FALSE(s.scans.has_value());
    EXPECT_EQ(s.platform, "windows");
    EXPECT_EQ(s.version, "0.1.9");
}

// Ten sets with nobody receiving in between leave one pending signal, not ten, so a slow
// subscriber wakes once and reads the latest snapshot.
TEST_F(StateFixture, TenChangesWhileBusyLeaveOneSignal) {
    auto q = std::make_shared<ChangeQueue>(io.get_executor());
    state.subscribe(q);
    for (int i = 0; i < 10; ++i) state.set([i](StateData& d) { d.name = std::to_string(i); });
    EXPECT_TRUE(q->tryReceive());
    EXPECT_FALSE(q->tryReceive());
    EXPECT_EQ(state.snapshot().name, "9");  // the woken subscriber reads the newest state
}

// Unsubscribing one queue must not affect the other, and isSubscribed must reflect the removal.
TEST_F(StateFixture, UnsubscribedQueueHearsNothingMore) {
    auto page = std::make_shared<ChangeQueue>(io.get_executor());
    auto tray = std::make_shared<ChangeQueue>(io.get_executor());
    state.subscribe(page);
    state.subscribe(tray);
    state.unsubscribe(page);
    state.set([](StateData& d) { d.status = "online"; });
    EXPECT_FALSE(page->tryReceive());
    EXPECT_TRUE(tray->tryReceive());
    EXPECT_FALSE(state.isSubscribed(page));
    EXPECT_TRUE(state.isSubscribed(tray));
}

// The boundary is exclusive of fifteen minutes: 14 min 59 s is kept, exactly 15 min is dropped. An
// expired scan empties the list but leaves it present, so has_value stays true.
TEST_F(StateFixture, ScanExpiresAtFifteenMinutes) {
    const struct {
        std::chrono::seconds age;
        bool kept;
    } cases[] = {{0s, true}, {14min + 59s, true}, {15min, false}, {16min, false}};
    for (const auto& c : cases) {
        // Each case overwrites the previous case's scan through addScan, so the cases do not
        // affect one another.
        addScan(clock.now() - c.age);
        auto s = state.snapshot();
        ASSERT_TRUE(s.scans.has_value());
        EXPECT_EQ(s.scans->size(), c.kept ? 1u : 0u) << "age " << c.age.count() << " s";
    }
}

TEST_F(StateFixture, NewerScanReplacesOlder) {
    addScan(clock.now(), {{"fullName", "First"}});
    clock.advance(10s);
    addScan(clock.now(), {{"fullName", "Second"}});
    auto s = state.snapshot();
    ASSERT_EQ(s.scans->size(), 1u);
    EXPECT_EQ(s.scans->front().fields.at("fullName"), "Second");
}

TEST_F(StateFixture, PruneTurnsEmptiedListIntoEmptyArrayAndLeavesNoListAlone) {
    // Pruning a list that was never set leaves it absent, so the JSON still writes null rather
    // than an empty array.
    state.set([this](StateData& d) { state.pruneScans(d); });
    EXPECT_NE(snapshotJson(state.snapshot()).find("\"scans\":null"), std::string::npos);

    // Twenty minutes is past the fifteen-minute limit, so the prune below empties the list and the
    // JSON writes [].
    addScan(clock.now() - 20min);
    state.set([this](StateData& d) { state.pruneScans(d); });
    EXPECT_NE(snapshotJson(state.snapshot()).find("\"scans\":[]"), std::string::npos);

    state.set([](StateData& d) { d.scans.reset(); });  // a clear writes null again
    EXPECT_NE(snapshotJson(state.snapshot()).find("\"scans\":null"), std::string::npos);
}

// Before any activity the count runs from the state's creation, here 100 s. After noteActivity it
// restarts, so 5 s later it reads 5 s.
TEST_F(StateFixture, SinceLastScanCountsFromStartThenFromEachScan) {
    clock.advance(100s);
    EXPECT_EQ(state.sinceLastScan(), 100s);
    state.noteActivity();
    clock.advance(5s);
    EXPECT_EQ(state.sinceLastScan(), 5s);
}

// The JSON tests pin the local zone so that times have a known form.
struct JsonForm : StateFixture {
    void SetUp() override {
        setenv("TZ", "UTC-2", 1);  // POSIX sign: two hours east of UTC
        tzset();
    }
    // Clearing TZ and calling tzset again restores the process's default zone for the tests that
    // follow.
    void TearDown() override {
        unsetenv("TZ");
        tzset();
    }
};

TEST_F(JsonForm, SnapshotKeysInByteOrderAndHtmlEscaped) {
    const auto at = TimePoint{} + 1'788'426'378s + 500ms;  // 2026-09-03T09:06:18.5Z
    state.set([&](StateData& d) {
        d.name = "<b>&\"x\"</b>";
        d.status = "online";
        d.scans = std::vector<Scan>{Scan{at, {{"lastName", "O'Neil"}, {"fullName", "A & B"}}}};
    });
    // The clock sits one second after the scan, so the scan is fresh and the snapshot keeps it.
    clock.set(at + 1s);
    EXPECT_EQ(
        snapshotJson(state.snapshot()),
        R"({"name":"\u003cb\u003e\u0026\"x\"\u003c/b\u003e","pairCode":"","platform":"windows",)"
        R"("scans":[{"at":"2026-09-03T11:06:18.5+02:00","fields":{"fullName":"A \u0026 B","lastName":"O'Neil"}}],)"
        R"("status":"online","updateUrl":"","updateVer":"","version":"0.1.9"})");
}

TEST_F(JsonForm, ScanPushKeysAndSameTimeText) {
    // 120 ns gives a nine-digit fraction of 000000120; trimming the trailing zero leaves
    // .00000012. The fields come out sorted, a before b.
    const Scan scan{TimePoint{} + 1'788'426'378s + 120ns, {{"b", "2"}, {"a", "1"}}};
    EXPECT_EQ(scanPushJson(scan),
              R"({"at":"2026-09-03T11:06:18.00000012+02:00","fields":{"a":"1","b":"2"},"type":"scan"})");
}

// The TZ strings use the POSIX sign, so UTC+5:30 yields -05:30. A zero offset prints as Z, a zero
// fraction is omitted, and otherwise only trailing zeros are cut.
TEST(Rfc3339, FractionTrimmedAndZoneWritten) {
    const struct {
        const char* tz;
        std::chrono::nanoseconds sinceEpoch;
        const char* want;
    } cases[] = {
        {"UTC0", 0ns, "1970-01-01T00:00:00Z"},
        {"UTC0", 1'788'426'378'100'000'000ns, "2026-09-03T09:06:18.1Z"},
        {"UTC0", 1'788'426'378'123'456'789ns, "2026-09-03T09:06:18.123456789Z"},
        {"UTC+5:30", 1'788'426'378'000'000'000ns, "2026-09-03T03:36:18-05:30"},
        {"UTC-2", 1'788'426'378'500'000'000ns, "2026-09-03T11:06:18.5+02:00"},
    };
    // tzset is called after each setenv so the C library rereads TZ before the conversion.
    for (const auto& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        // The cast converts the nanosecond counts in the table into whatever duration TimePoint
        // uses.
        EXPECT_EQ(rfc3339Local(TimePoint{} + std::chrono::duration_cast<TimePoint::duration>(c.sinceEpoch)),
                  c.want)
            << c.tz;
    }
    // Leaves the zone unset so later tests do not inherit the last case's zone.
    unsetenv("TZ");
    tzset();
}

}  // namespace
