/*
 * Wraps a single-slot Asio concurrent channel whose messages carry only an error code, so it works
 * purely as a wake-up signal that senders poll and receivers poll or await.
 */
#include "core/change_queue.hpp"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm {

struct ChangeQueue::Impl {
    // Capacity 1 makes a second try_send return false while a signal still waits, so bursts
    // collapse into one.
    explicit Impl(const boost::asio::any_io_executor& ex) : channel(ex, 1) {}
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel;
};

ChangeQueue::ChangeQueue(const boost::asio::any_io_executor& ex) : impl_(std::make_unique<Impl>(ex)) {}
ChangeQueue::~ChangeQueue() = default;

bool ChangeQueue::trySend() {
    return impl_->channel.try_send(boost::system::error_code{});
}

bool ChangeQueue::tryReceive() {
    return impl_->channel.try_receive([](boost::system::error_code) {});
}

boost::asio::awaitable<void> ChangeQueue::receive() {
    co_await impl_->channel.async_receive(boost::asio::use_awaitable);
}

}  // namespace kelm
