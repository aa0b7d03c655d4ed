#include "tray/tray_menu.hpp"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <string_view>

#include "core/browser.hpp"
#include "core/change_queue.hpp"
#include "core/constants.hpp"
#include "core/state.hpp"
#include "platform/tray.hpp"
#include "tray/tray_icon.hpp"

namespace kelm::tray {
namespace {

namespace asio = boost::asio;

const std::string kStarting = "Starting\u2026";
const std::string kOpenTitle = "Open kelm window";
const std::string kOpenTooltip = "Show the kelm page in your browser";
const std::string kUpdateTitle = "Update available";
const std::string kUpdateTooltip = "A newer kelm is ready to install";
const std::string kVersionTooltip = "The build running on this computer";
const std::string kQuitTitle = "Quit SORVEN Kelm";
const std::string kQuitTooltip = "Scans stop arriving on this computer until it is opened again";
const std::string kConnected = "Connected";
const std::string kConnectedAs = "Connected \u00B7 ";
const std::string kNotPaired = "Not paired \u2014 scan the code from your phone";
const std::string kShowPairingCode = "Show pairing code";
const std::string kReconnecting = "Reconnecting\u2026";
const std::string kUpdateTo = "Update to ";

struct MirrorRow {
    std::string statusTitle;
    std::string openTitle;
    bool badge;
};

MirrorRow mirrorRow(const std::string& status, const std::string& name) {
    if (status == "online") return {name.empty() ? kConnected : kConnectedAs + name, kOpenTitle, false};
    if (status == "unclaimed" || status == "registering") return {kNotPaired, kShowPairingCode, true};
    return {kReconnecting, kOpenTitle, false};
}

// What the click loop waits for: a change signal or a click on one of the three live items.
enum class TrayEvent { change, open, update, quit };

// No buffer: a send succeeds only while the loop waits, so a click that comes while it is busy is
// dropped. Change signals are never dropped: they wait in the tray's own one-slot queue.
using EventChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, TrayEvent)>;

}  // namespace

struct TrayMenu::Impl : std::enable_shared_from_this<Impl> {
    Impl(State& s, std::shared_ptr<platform::TrayHost> h, asio::any_io_executor e, Opener o, ExitAction x)
        : state(s),
          host(std::move(h)),
          ex(std::move(e)),
          events(ex, 0),
          open(std::move(o)),
          exit(std::move(x)) {}

    State& state;
    std::shared_ptr<platform::TrayHost> host;
    asio::any_io_executor ex;
    EventChannel events;
    Opener open;
    ExitAction exit;
    std::shared_ptr<ChangeQueue> queue;
    std::atomic<bool> started{false};
    platform::TrayItem* statusItem = nullptr;
    platform::TrayItem* openItem = nullptr;
    platform::TrayItem* updateItem = nullptr;

    platform::TrayHost::Callback clickSends(TrayEvent ev) {
        return [weak = weak_from_this(), ev] {
            if (auto self = weak.lock()) self->events.try_send(boost::system::error_code{}, ev);
        };
    }

    void trayReady();
    void refresh();
    static asio::awaitable<void> forwardChanges(std::shared_ptr<Impl> self);
    static asio::awaitable<void> clickLoop(std::shared_ptr<Impl> self);
};

// Forwards each signal of the tray's queue into the loop, waiting until the loop takes it; signals that
// come meanwhile coalesce in the queue.
asio::awaitable<void> TrayMenu::Impl::forwardChanges(std::shared_ptr<Impl> self) {
    const boost::system::error_code noError;
    const TrayEvent change = TrayEvent::change;
    for (;;) {
        co_await self->queue->receive();
        auto [ec] = co_await self->events.async_send(noError, change, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
    }
}

asio::awaitable<void> TrayMenu::Impl::clickLoop(std::shared_ptr<Impl> self) {
    const std::string page(kPageAddress);
    for (;;) {
        auto [ec, ev] = co_await self->events.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        switch (ev) {
            case TrayEvent::change:
                // A signal that came before this refresh's snapshot is answered by it; dropping it keeps
                // a burst to one refresh however the signals were split between the queue and the forwarder.
                self->queue->tryReceive();
                self->refresh();
                break;
            case TrayEvent::open:
            case TrayEvent::update:
                // The update item only shows the page; installing is not started from the menu.
                self->open(page);
                break;
            case TrayEvent::quit:
                self->host->quit();
                self->exit(0);
                co_return;
        }
    }
}

void TrayMenu::Impl::trayReady() {
    if (started.exchange(true)) return;
    setTrayIcon(*host, false);
    host->setTooltip("SORVEN Kelm " + std::string(kAppVersion));
    statusItem = &host->addItem(kStarting, "", {});
    statusItem->disable();
    host->addSeparator();
    openItem = &host->addItem(kOpenTitle, kOpenTooltip, clickSends(TrayEvent::open));
    updateItem = &host->addItem(kUpdateTitle, kUpdateTooltip, clickSends(TrayEvent::update));
    updateItem->hide();
    host->addSeparator();
    auto& version = host->addItem("Kelm " + std::string(kAppVersion), kVersionTooltip, {});
    version.disable();
    host->addItem(kQuitTitle, kQuitTooltip, clickSends(TrayEvent::quit));

    queue = std::make_shared<ChangeQueue>(ex);
    state.subscribe(queue);
    // The menu is right before the loop can handle its first click.
    refresh();
    asio::co_spawn(ex, forwardChanges(shared_from_this()), asio::detached);
    asio::co_spawn(ex, clickLoop(shared_from_this()), asio::detached);
}

// Brings the status line, the open item, the icon and the update item in line with a fresh snapshot.
void TrayMenu::Impl::refresh() {
    if (!statusItem) return;
    const Snapshot snap = state.snapshot();  // the State's lock is released before the host is touched
    const MirrorRow row = mirrorRow(snap.status, snap.name);
    statusItem->setTitle(row.statusTitle);
    openItem->setTitle(row.openTitle);
    setTrayIcon(*host, row.badge);
    if (!snap.updateVer.empty()) {
        updateItem->setTitle(kUpdateTo + snap.updateVer);
        updateItem->show();
    } else {
        updateItem->hide();
    }
}

void endProcess(int status) {
    std::_Exit(status);
}

TrayMenu::TrayMenu(State& state, std::shared_ptr<platform::TrayHost> host, boost::asio::any_io_executor ex,
                   Opener open, ExitAction exit)
    : impl_(std::make_shared<Impl>(state, std::move(host), std::move(ex), std::move(open), std::move(exit))) {
}

void TrayMenu::trayReady() {
    impl_->trayReady();
}

void runTray(State& state, boost::asio::any_io_executor ex) {
    auto host = platform::makeTrayHost();
    TrayMenu menu(state, host, std::move(ex), openBrowser);
    host->run([menu]() mutable { menu.trayReady(); }, {});
}

}  // namespace kelm::tray
