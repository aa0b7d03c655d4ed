#pragma once
// A change signal queue: holds at most one pending signal, and a send never waits, so bursts of changes
// coalesce and a woken subscriber reads the newest state.
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>

namespace kelm {

class ChangeQueue {
public:
    explicit ChangeQueue(const boost::asio::any_io_executor& ex);
    ~ChangeQueue();
    ChangeQueue(const ChangeQueue&) = delete;
    ChangeQueue& operator=(const ChangeQueue&) = delete;

    // Puts a signal in unless one is already pending. Safe from any thread; never waits.
    bool trySend();
    // Takes the pending signal, if any, without waiting.
    bool tryReceive();
    // Waits for a signal and takes it.
    boost::asio::awaitable<void> receive();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kelm
