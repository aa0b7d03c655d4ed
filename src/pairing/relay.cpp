/*
 * Keeps the device connected to the pairing service in an endless loop. Each cycle asks mine what
 * became of the identity. It re-registers a fresh key when the identity is gone, shows the pairing
 * code while unclaimed, and otherwise opens the relay socket and serves it until reading fails.
 * While a link is up, a detached task writes "ping" at a fixed rate and every received message
 * renews the read deadline. Scan messages are decrypted, acknowledged, stored as the single
 * current scan and broadcast to the extension. All outside effects go through RelayPeers and
 * RelayLink.
 */
#include "pairing/relay.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "core/browser.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "net/http_client.hpp"
#include "net/websocket_client.hpp"
#include "pairing/decrypt.hpp"
#include "web/ext.hpp"

namespace kelm {
namespace {

namespace asio = boost::asio;
using std::chrono::nanoseconds;
using SteadyDuration = std::chrono::steady_clock::duration;
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Adapts a WebSocket to RelayLink; every call is forwarded unchanged.
class SocketLink final : public RelayLink {
public:
    explicit SocketLink(std::shared_ptr<net::WebSocket> ws) : ws_(std::move(ws)) {}
    asio::awaitable<Result<std::string>> read() override { co_return co_await ws_->read(); }
    asio::awaitable<Status> write(std::string text) override {
        co_return co_await ws_->writeText(std::move(text));
    }
    void setReadDeadline(nanoseconds fromNow) override { ws_->setReadDeadline(fromNow); }
    void close() override { ws_->close(); }

private:
    std::shared_ptr<net::WebSocket> ws_;
};

class ServicePeers final : public RelayPeers {
public:
    asio::awaitable<Result<MineReply>> mine(const Config& config) override {
        co_return co_await kelm::mine(config);
    }
    asio::awaitable<Result<Config>> registerIdentity(const DeviceKey& key, State& state) override {
        co_return co_await kelm::registerIdentity(key, state);
    }
    asio::awaitable<Result<std::shared_ptr<RelayLink>>> dial(const Config& config) override {
        // The token travels in the socket address's query, which dial leaves out of its error
        // texts.
        std::string url = relaySocketUrl(net::serviceBase(), config.Token);
        auto ws = co_await net::WebSocket::dial(std::move(url));
        if (!ws) co_return ws.error();
        co_return std::shared_ptr<RelayLink>(std::make_shared<SocketLink>(std::move(ws.value())));
    }
    asio::awaitable<void> extBroadcast(std::string message) override {
        co_await web::extBroadcast(std::move(message));
    }
    void openPage() override { openBrowser(std::string(kPageAddress)); }
};

// The ping task's stop signal: raising it wakes the task whether it waits for its timer or not.
struct PingControl {
    explicit PingControl(const asio::any_io_executor& ex) : timer(ex) {}
    // The flag is set first, so the task sees it whether the cancel interrupts a wait or arrives
    // while a write is in progress.
    void stop() {
        stopped = true;
        timer.cancel();
    }
    asio::steady_timer timer;
    bool stopped = false;
};

asio::awaitable<void> pingTask(std::shared_ptr<RelayLink> link, std::shared_ptr<PingControl> ctl,
                               nanoseconds interval) {
    // Deadlines are absolute and advance by interval from the start, so a slow write does not
    // shift later pings. With a 30 s interval, pings fall at 30, 60 and 90 s.
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        next += std::chrono::duration_cast<SteadyDuration>(interval);
        ctl->timer.expires_at(next);
        // A cancelled wait returns an error tuple instead of throwing; only the stopped flag
        // decides whether the task ends.
        co_await ctl->timer.async_wait(kUse);
        if (ctl->stopped) co_return;
        std::string ping = "ping";
        auto st = co_await link->write(std::move(ping));
        // A failed write leaves the connection to the read loop, which ends at its next failure.
        if (!st || ctl->stopped) co_return;
    }
}

class Relay {
public:
    Relay(Config config, DeviceKey key, State& state, RelayPeers& peers, RelayTimings t,
          asio::any_io_executor ex)
        : config_(std::move(config)),
          key_(std::move(key)),
          state_(state),
          peers_(peers),
          t_(t),
          ex_(std::move(ex)) {}

    // Never returns: every cycle is followed by the pause it chose, on one timer reused across
    // rounds.
    asio::awaitable<void> run() {
        asio::steady_timer pause(ex_);
        for (;;) {
            nanoseconds wait = co_await cycle();
            pause.expires_after(std::chrono::duration_cast<SteadyDuration>(wait));
            co_await pause.async_wait(kUse);
        }
    }

private:
    void setStatus(const char* status) {
        state_.set([status](StateData& d) { d.status = status; });
    }

    // One mine and what follows it; returns the pause before the next cycle.
    asio::awaitable<nanoseconds> cycle() {
        // Any mine failure, in the network or in decoding, shows "offline" and waits the error
        // pause.
        auto reply = co_await peers_.mine(config_);
        if (!reply) {
            setStatus("offline");
            co_return t_.pauseAfterError;
        }
        const MineReply& m = reply.value();
        if (m.status == "gone") {
            // Scans are cleared before the new registration, so none from the old identity stay
            // visible.
            state_.set([](StateData& d) { d.scans.reset(); });
            co_await reRegister();
            co_return t_.pause;
        }
        if (m.status == "unclaimed") {
            state_.set([&m](StateData& d) {
                d.status = "unclaimed";
                d.pairCode = m.pairCode;
                d.scans.reset();
            });
            co_return t_.pause;
        }
        // Any status other than gone or unclaimed is treated as claimed: the name is shown and the
        // socket is dialled.
        state_.set([&m](StateData& d) {
            d.status = "connecting";
            d.name = m.name;
        });
        auto link = co_await peers_.dial(config_);
        if (!link) {
            setStatus("offline");
            co_return t_.pauseAfterError;
        }
        co_await runLink(std::move(link.value()));
        // A link that ran and then ended waits only the normal pause, not the error pause.
        co_return t_.pause;
    }

    asio::awaitable<void> reRegister() {
        // The secure random source is taken to work; should it fail, this counts as a failed registration.
        auto fresh = DeviceKey::generate();
        if (fresh) {
            auto registered = co_await peers_.registerIdentity(fresh.value(), state_);
            if (registered) {
                // Config and key are replaced together, and only after a successful registration.
                // On failure, the old pair stays for the next cycle.
                config_ = std::move(registered.value());
                key_ = std::move(fresh.value());
                RelayPeers* peers = &peers_;
                // Posting runs openPage later on the executor rather than inside this coroutine.
                asio::post(ex_, [peers] { peers->openPage(); });
                co_return;
            }
        }
        setStatus("offline");
    }

    asio::awaitable<void> runLink(std::shared_ptr<RelayLink> link) {
        setStatus("online");
        // The first deadline is set before any read, so a silent server is dropped after
        // readDeadline.
        link->setReadDeadline(t_.readDeadline);
        auto ping = std::make_shared<PingControl>(ex_);
        // The ping task shares ownership of the link and its control, so both stay alive until the
        // task ends.
        asio::co_spawn(ex_, pingTask(link, ping, t_.pingInterval), asio::detached);
        for (;;) {
            auto msg = co_await link->read();
            if (!msg) break;
            // Every successful read renews the deadline, a "pong" included, so the server's
            // replies to pings keep the link alive.
            link->setReadDeadline(t_.readDeadline);
            const std::string& payload = msg.value();
            if (payload == "pong") continue;
            std::string type, id, name, epk, iv, ct;
            auto decoded = json::decodeStrings(
                payload,
                {{"type", &type}, {"id", &id}, {"name", &name}, {"epk", &epk}, {"iv", &iv}, {"ct", &ct}});
            // Messages that do not decode as the expected string fields are skipped without ending
            // the link.
            if (!decoded) continue;
            if (type == "rename") {
                if (!name.empty()) state_.set([&name](StateData& d) { d.name = name; });
            } else if (type == "scan") {
                // Awaited inline, so no further message is read until this scan is handled.
                co_await handleScan(*link, id, epk, iv, ct);
            }
        }
        // Stops the pinger first, then closes the link and reports offline.
        ping->stop();
        link->close();
        setStatus("offline");
    }

    asio::awaitable<void> handleScan(RelayLink& link, const std::string& id, const std::string& epk,
                                     const std::string& iv, const std::string& ct) {
        auto plain = decrypt(key_, epk, iv, ct);
        if (!plain) {
            logLine("decrypt failed: " + plain.error().text);
            // A failed decrypt is answered with a negative ack only when the message carried an
            // id; the write's result is not checked.
            if (!id.empty()) {
                std::string nack = ackJson(id, false);
                co_await link.write(std::move(nack));
            }
            co_return;
        }
        auto fields = json::decodeStringMap(plain.value());
        // A plaintext that is not a string map is dropped with no ack at all.
        if (!fields) co_return;
        if (!id.empty()) {
            // The ack goes out before the scan is stored and broadcast.
            std::string ack = ackJson(id, true);
            co_await link.write(std::move(ack));
        }
        Scan scan{state_.clock().now(), std::move(fields.value())};
        state_.set([this, &scan](StateData& d) {
            state_.noteActivity();
            // Only the latest scan is kept: the list is replaced, not appended to.
            d.scans = std::vector<Scan>{scan};
        });
        std::string push = scanPushJson(scan);
        co_await peers_.extBroadcast(std::move(push));
    }

    Config config_;
    DeviceKey key_;
    State& state_;
    RelayPeers& peers_;
    const RelayTimings t_;
    asio::any_io_executor ex_;
};

}  // namespace

RelayPeers& servicePeers() {
    // A single function-local instance, built on first use and shared by every caller.
    static ServicePeers peers;
    return peers;
}

std::string relaySocketUrl(std::string_view serviceBase, std::string_view token) {
    std::string url(serviceBase);
    if (url.starts_with("https://")) {
        url.replace(0, 5, "wss");
    } else if (url.starts_with("http://")) {
        url.replace(0, 4, "ws");
    }
    url += "/api/kelms/ws?token=";
    url += token;
    url += "&v=";
    url += kAppVersion;
    return url;
}

std::string ackJson(std::string_view id, bool ok) {
    // The id is quoted as a JSON string, and the line ends with a newline.
    return "{\"id\":" + json::quote(id) + ",\"ok\":" + (ok ? "true" : "false") + ",\"type\":\"ack\"}\n";
}

asio::awaitable<void> relay(Config config, DeviceKey key, State& state) {
    RelayTimings timings;
    co_await relay(std::move(config), std::move(key), state, servicePeers(), timings);
}

asio::awaitable<void> relay(Config config, DeviceKey key, State& state, RelayPeers& peers,
                            RelayTimings timings) {
    // The relay runs on the caller's executor, which the ping task and posted work also use.
    auto ex = co_await asio::this_coro::executor;
    Relay r(std::move(config), std::move(key), state, peers, timings, ex);
    co_await r.run();
}

}  // namespace kelm
