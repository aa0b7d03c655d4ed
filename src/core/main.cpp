// Start-up: the hand-over to an installed copy, the single-instance port, the identity, the background
// tasks, then the tray until Quit.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <future>
#include <optional>
#include <thread>

#include "core/browser.hpp"
#include "core/config.hpp"
#include "core/constants.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "install/install.hpp"
#include "install/update.hpp"
#include "pairing/device_key.hpp"
#include "pairing/registration.hpp"
#include "pairing/relay.hpp"
#include "tray/tray_menu.hpp"
#include "web/server.hpp"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace kelm {
namespace {

// Binds 127.0.0.1:4780, the single-instance lock: while another copy holds it every attempt fails.
std::optional<tcp::acceptor> bindListener(asio::io_context& io) {
    const tcp::endpoint ep(asio::ip::make_address_v4(std::string(kListenHost)), kListenPort);
    for (int attempt = 1; attempt <= kBindAttempts; ++attempt) {
        boost::system::error_code ec;
        tcp::acceptor acceptor(io);
        acceptor.open(ep.protocol(), ec);
#ifndef _WIN32
        // On POSIX this only lets the port be taken again while old connections linger; on Windows it
        // would let a second process share the port, so it is never set there.
        if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
        if (!ec) acceptor.bind(ep, ec);
        if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return acceptor;
        if (attempt < kBindAttempts) std::this_thread::sleep_for(kBindRetryPause);
    }
    return std::nullopt;
}

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// A first run whose registration failed retries with the same key until one succeeds, then starts the
// relay link with the new identity.
asio::awaitable<void> registerRetry(DeviceKey key, State& state) {
    for (;;) {
        co_await sleepFor(kRegisterRetryPause);
        auto registered = co_await registerIdentity(key, state);
        if (registered) {
            auto ex = co_await asio::this_coro::executor;
            asio::co_spawn(ex, relay(std::move(registered.value()), key, state), asio::detached);
            co_return;
        }
    }
}

asio::awaitable<void> firstRunPage() {
    co_await sleepFor(kFirstRunPageDelay);
    openBrowser(std::string(kPageAddress));
}

// Every pass signals the subscribers, so open pages redraw once an expired scan has gone.
asio::awaitable<void> pruneTask(State& state) {
    for (;;) {
        co_await sleepFor(kPruneInterval);
        state.set([&state](StateData& d) { state.pruneScans(d); });
    }
}

asio::awaitable<void> updateTask(UpdateEnv env) {
    for (;;) {
        auto check = checkUpdate(env);
        co_await std::move(check);
        co_await sleepFor(kUpdateInterval);
    }
}

// Runs the first registration on the network thread and waits for it: start-up goes on only afterwards.
Result<Config> registerNow(asio::io_context& io, const DeviceKey& key, State& state) {
    std::promise<Result<Config>> done;
    auto result = done.get_future();
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { done.set_value(co_await registerIdentity(key, state)); },
        [&done](std::exception_ptr e) {
            if (e) done.set_value(Error{"registration stopped unexpectedly"});
        });
    return result.get();
}

}  // namespace
}  // namespace kelm

int main() {
    using namespace kelm;
    State& state = appState();

    // 1. A copy started outside the program folder installs itself and hands over.
    if (ensureInstalled()) return 0;

    // 2. The single-instance lock; when another copy keeps it, show that copy's page instead.
    asio::io_context io(1);
    auto listener = bindListener(io);
    if (!listener) {
        openBrowser(std::string(kPageAddress));
        return 0;
    }
    auto work = asio::make_work_guard(io);
    std::thread network([&io] { io.run(); });
    network.detach();
    asio::thread_pool blocking(2);

    // 3, 4. The stored identity, usable only with a valid device key.
    std::optional<Config> config = loadConfig();
    std::optional<DeviceKey> key;
    if (config) {
        auto decoded = DeviceKey::fromPrivateText(config->PrivKey);
        if (decoded) {
            key = std::move(decoded.value());
        } else {
            config.reset();
        }
    }
    const bool loadedIdentity = config.has_value();

    // 5. First run: a new key and its registration.
    if (!config) {
        auto generated = DeviceKey::generate();
        if (!generated) fatal(generated.error().text);
        key = std::move(generated.value());
        auto registered = registerNow(io, *key, state);
        if (registered) {
            config = std::move(registered.value());
        } else {
            logLine("register failed (will retry): " + registered.error().text);
            asio::co_spawn(io, registerRetry(*key, state), asio::detached);
        }
    }

    // 6. The relay link, first of the background tasks.
    if (config) asio::co_spawn(io, relay(*config, *key, state), asio::detached);

    // 7, 8. Log-on entry and the old build of an earlier update; both touch files and run programs.
    asio::post(blocking, [] { installAutostart(); });
    asio::post(blocking, [] { cleanupOldBuild(); });

    // 9. A first run shows the pairing code.
    if (!loadedIdentity) asio::co_spawn(io, firstRunPage(), asio::detached);

    // 10, 11. Expiry of scans and the update check.
    asio::co_spawn(io, pruneTask(state), asio::detached);
    asio::co_spawn(io, updateTask(programUpdateEnv(blocking.get_executor())), asio::detached);

    // 12, 13. The local server.
    logLine("SORVEN Kelm on http://" + std::string(kListenAddress));
    asio::co_spawn(io, web::serveUI(std::move(*listener), state), asio::detached);

    // 14. The tray owns the main thread until it quits. Nothing is shut down on the way out.
    tray::runTray(state, io.get_executor());
    tray::endProcess(0);
}
