// Start-up: the single-instance port, the identity, the background tasks, then the tray until Quit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "core/browser.hpp"
#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace kelm {
namespace {

// Binds 127.0.0.1:4780, the single-instance lock: another copy holding it makes every attempt fail.
std::optional<tcp::acceptor> bindListener(asio::io_context& io) {
    const tcp::endpoint ep(asio::ip::make_address_v4(std::string(kListenHost)), kListenPort);
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        boost::system::error_code ec;
        tcp::acceptor acceptor(io);
        acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
        // On POSIX this only allows reuse while old connections linger; on Windows it would let a
        // second process share the port, so it is never set there.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (attempt < kBindAttempts) std::this_thread::sleep_for(kBindRetryPause);
    }
    return std::nullopt;
}

asio::awaitable<void> pruneTask(State& state) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(kPruneInterval);
        co_await timer.async_wait(asio::use_awaitable);
        state.set([&state](StateData& d) { state.pruneScans(d); });
    }
}

}  // namespace
}  // namespace kelm

int main() {
    using namespace kelm;
    State& state = appState();

    asio::io_context io(1);
    auto listener = bindListener(io);
    if (!listener) {
        openBrowser(std::string(kPageAddress));
        return 0;
    }

    auto work = asio::make_work_guard(io);
    std::thread network([&io] { io.run(); });

    asio::co_spawn(io, pruneTask(state), asio::detached);
    logLine("SORVEN Kelm on http://" + std::string(kListenAddress));
    asio::co_spawn(io, web::serveUI(std::move(*listener), state), asio::detached);

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code&, int) { std::_Exit(0); });
    network.join();
    return 0;
}
