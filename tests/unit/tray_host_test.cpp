/*
 * Checks the platform tray host returned by makeTrayHost. run must call its ready callback once,
 * on a thread other than the caller's, and let that callback add items and a separator. It must
 * then call its exit callback once and return, whether ending comes from quit (even called twice)
 * or from a raised SIGINT or SIGTERM.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/tray.hpp"

namespace kelm::platform {
namespace {

// The POSIX stand-in: ready comes once on a thread of its own, and Quit, SIGINT and SIGTERM all end run.
TEST(TrayHost, RunCallsReadyOnceElsewhereAndReturnsOnQuitOrSignal) {
    enum class End { quit, sigint, sigterm };
    // Each way of ending gets a fresh host, so nothing from the previous run carries over.
    for (End end : {End::quit, End::sigint, End::sigterm}) {
        SCOPED_TRACE(static_cast<int>(end));
        auto host = makeTrayHost();
        std::atomic<int> readies{0}, exits{0};
        std::atomic<bool> otherThread{false};
        // Taken before run so the ready callback can compare its own thread against the one
        // blocked in run.
        const auto runner = std::this_thread::get_id();
        host->run(
            [&] {
                ++readies;
                otherThread = std::this_thread::get_id() != runner;
                auto& item = host->addItem("Open", "tip", [] {});
                item.setTitle("Opened");
                item.hide();
                host->addSeparator();
                switch (end) {
                    case End::quit:
                        host->quit();
                        // A second quit must not add a second exit call; the check of exits below
                        // shows it was absorbed.
                        host->quit();
                        break;
                    case End::sigint:
                        // std::raise sends the signal from the ready thread, not from the thread
                        // waiting in run.
                        std::raise(SIGINT);
                        break;
                    case End::sigterm:
                        std::raise(SIGTERM);
                        break;
                }
            },
            [&] { ++exits; });
        // These are read only after run has returned, so the atomics hold their final counts.
        EXPECT_EQ(readies, 1);
        EXPECT_TRUE(otherThread);
        EXPECT_EQ(exits, 1);
    }
}

}  // namespace
}  // namespace kelm::platform
