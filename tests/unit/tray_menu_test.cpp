/*
 * Tests TrayMenu against a FakeHost that records every icon, tooltip, item and separator the menu
 * hands it. The fixture builds the menu on an io_context executor, calls trayReady and drains the
 * loop. State changes and clicks take effect only when settle() runs the ready handlers. Items are
 * fetched by creation index, so the tests rely on the menu creating the status line, open, update,
 * version and quit items in that order. The cases cover the first layout, mirroring status into
 * titles and the icon badge, the update item, collapsing bursts of changes, dropping clicks while
 * busy, and quitting.
 */
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "platform/tray.hpp"
#include "tray/tray_icon.hpp"

namespace kelm::tray {
namespace {

using Callback = platform::TrayHost::Callback;

// Keeps whatever the menu sets on an item, and click() only fires the callback the way a real menu
// would allow.
struct FakeItem : platform::TrayItem {
    std::string created, title, tooltip;
    bool enabled = true, visible = true;
    Callback onClick;

    void setTitle(const std::string& t) override { title = t; }
    void disable() override { enabled = false; }
    void show() override { visible = true; }
    void hide() override { visible = false; }
    // What a real menu does: hidden or disabled items cannot be clicked.
    void click() {
        if (enabled && visible && onClick) onClick();
    }
};

struct FakeHost : platform::TrayHost {
    // A deque, because emplace_back on it keeps references to existing elements valid, so items
    // returned earlier stay usable as more are added.
    std::deque<FakeItem> items;
    std::vector<std::string> layout;  // item titles as created, "-" for a separator
    std::vector<std::string> icons;
    std::vector<std::string> tooltips;
    int quits = 0;
    // std::exchange clears the hook before calling it. State changes made inside the hook
    // therefore cannot run it again when they cause another setIcon.
    Callback duringSetIcon;  // runs inside a refresh

    // Does nothing; the tests call trayReady and drive the io_context themselves.
    void run(Callback, Callback) override {}
    void setIcon(const std::string& ico) override {
        icons.push_back(ico);
        if (auto hook = std::exchange(duringSetIcon, nullptr)) hook();
    }
    void setTooltip(const std::string& text) override { tooltips.push_back(text); }
    platform::TrayItem& addItem(const std::string& title, const std::string& tooltip,
                                Callback onClick) override {
        layout.push_back(title);
        auto& item = items.emplace_back();
        // created keeps the first title, so failure messages name the item even after the menu has
        // retitled it.
        item.created = item.title = title;
        item.tooltip = tooltip;
        item.onClick = std::move(onClick);
        return item;
    }
    void addSeparator() override { layout.push_back("-"); }
    void quit() override { ++quits; }
};

// Builds the bytes expected from the menu for its icon, with the badge for the not-paired states.
std::string trayIco(bool badge) {
    return icoWrap(barsPNG(32, kIconWhite, badge).value());
}

// The address that both the Open and Update clicks are expected to hand to the open callback.
const std::string kPage = "http://127.0.0.1:4780";
const std::string kNotPaired = "Not paired \xE2\x80\x94 scan the code from your phone";
const std::string kReconnecting = "Reconnecting\xE2\x80\xA6";
const std::string kOpenTooltip = "Show the kelm page in your browser";

class TrayMenuTest : public ::testing::Test {
protected:
    // Declared first so that it goes last: the menu's coroutines end with it.
    boost::asio::io_context io;
    State state;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::vector<std::string> opened;
    std::vector<int> exits;
    // The exit callback only records the status, so a quit click does not end the test process.
    // The death test below omits it.
    TrayMenu menu{state, host, io.get_executor(), [this](const std::string& url) { opened.push_back(url); },
                  [this](int status) { exits.push_back(status); }};

    // Builds the menu and lets its first refresh run before each test body.
    void SetUp() override {
        menu.trayReady();
        settle();
    }
    // Runs the loop until it waits again.
    void settle() {
        // poll stops the context once it runs out of work, and a stopped context runs nothing
        // until restart.
        io.restart();
        // Polls repeatedly because handlers may post further handlers.
        while (io.poll() > 0) {
        }
    }
    void setStatus(const std::string& status, const std::string& name) {
        state.set([&](StateData& d) {
            d.status = status;
            d.name = name;
        });
    }
    // Separators are not items, so index 2 is the update item even though the layout has a
    // separator before open.
    FakeItem& statusLine() { return host->items[0]; }
    FakeItem& openItem() { return host->items[1]; }
    FakeItem& updateItem() { return host->items[2]; }
    FakeItem& versionItem() { return host->items[3]; }
    FakeItem& quitItem() { return host->items[4]; }
};

TEST_F(TrayMenuTest, ReadyBuildsTheMenuAndMirrorsTheStartingStatus) {
    const std::vector<std::string> layout = {"Starting\xE2\x80\xA6", "-", "Open kelm window",
                                             "Update available",     "-", "Kelm 0.1.9",
                                             "Quit SORVEN Kelm"};
    EXPECT_EQ(host->layout, layout);
    EXPECT_EQ(host->tooltips, std::vector<std::string>{"SORVEN Kelm 0.1.9"});
    struct Expect {
        FakeItem& item;
        std::string tooltip;
        bool enabled, visible;
    };
    // Expect holds references into the host's deque, which stay valid for the whole loop.
    for (const Expect& e :
         {Expect{statusLine(), "", false, true}, Expect{openItem(), kOpenTooltip, true, true},
          Expect{updateItem(), "A newer kelm is ready to install", true, false},
          Expect{versionItem(), "The build running on this computer", false, true},
          Expect{quitItem(), "Scans stop arriving on this computer until it is opened again", true, true}}) {
        EXPECT_EQ(e.item.tooltip, e.tooltip) << e.item.created;
        EXPECT_EQ(e.item.enabled, e.enabled) << e.item.created;
        EXPECT_EQ(e.item.visible, e.visible) << e.item.created;
    }
    // The plain icon first, then the first refresh: "registering" counts as not paired.
    EXPECT_EQ(host->icons, (std::vector<std::string>{trayIco(false), trayIco(true)}));
    EXPECT_EQ(statusLine().title, kNotPaired);
    EXPECT_EQ(openItem().title, "Show pairing code");
}

TEST_F(TrayMenuTest, StatusMirror) {
    struct Case {
        std::string status, name, statusTitle, openTitle;
        bool badge;
    };
    const Case cases[] = {
        {"online", "", "Connected", "Open kelm window", false},
        {"online", "Ana & Bo", "Connected \xC2\xB7 Ana & Bo", "Open kelm window", false},
        {"unclaimed", "Ana", kNotPaired, "Show pairing code", true},
        {"registering", "", kNotPaired, "Show pairing code", true},
        {"connecting", "Ana", kReconnecting, "Open kelm window", false},
        {"offline", "", kReconnecting, "Open kelm window", false},
        {"", "", kReconnecting, "Open kelm window", false},
    };
    for (const auto& c : cases) {
        setStatus(c.status, c.name);
        settle();
        SCOPED_TRACE(c.status + "/" + c.name);
        EXPECT_EQ(statusLine().title, c.statusTitle);
        EXPECT_EQ(openItem().title, c.openTitle);
        // back() is the icon from the latest refresh; the badge shows only for unclaimed and
        // registering.
        EXPECT_EQ(host->icons.back(), trayIco(c.badge));
        EXPECT_EQ(openItem().tooltip, kOpenTooltip);
        EXPECT_FALSE(statusLine().enabled);
    }
    // The tooltip is set once at ready and is not touched by any of the status changes above.
    EXPECT_EQ(host->tooltips.size(), 1u);
}

TEST_F(TrayMenuTest, UpdateItemFollowsTheAdvertisedVersion) {
    auto advertise = [&](const std::string& ver) {
        state.set([&](StateData& d) {
            d.updateVer = ver;
            // The click below opens kPage, not this URL, so the URL's content does not matter
            // here.
            d.updateUrl = ver.empty() ? "" : "https://example.test/kelm-" + ver + ".zip";
        });
        settle();
    };
    advertise("0.2.0");
    EXPECT_TRUE(updateItem().visible);
    EXPECT_EQ(updateItem().title, "Update to 0.2.0");
    EXPECT_EQ(updateItem().tooltip, "A newer kelm is ready to install");
    updateItem().click();
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{kPage});

    advertise("");
    EXPECT_FALSE(updateItem().visible);
    // A hidden item ignores clicks in FakeItem, so no second page open is recorded.
    updateItem().click();
    settle();
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(TrayMenuTest, ABurstOfChangesGivesOneRefreshWithTheNewestState) {
    const std::vector<std::string> burst = {"connecting", "online", "offline", "connecting", "online"};
    struct Case {
        const char* name;
        bool whileRefreshing;   // else while the loop waits
        std::size_t refreshes;  // counting the one the burst rides on, when refreshing
    };
    for (const Case& c : {Case{"idle", false, 1}, Case{"busy", true, 2}}) {
        SCOPED_TRACE(c.name);
        setStatus("offline", "");
        settle();
        const auto before = host->icons.size();
        if (c.whileRefreshing) {
            // The hook fires inside the refresh's setIcon, so the whole burst lands while the menu
            // is busy refreshing.
            host->duringSetIcon = [&] {
                for (const auto& s : burst) setStatus(s, "Ana");
            };
            // This change starts the refresh that runs the hook.
            setStatus("connecting", "");
        } else {
            for (const auto& s : burst) setStatus(s, "Ana");
        }
        settle();
        // Idle: the burst yields one refresh. Busy: the refresh that was running plus one more
        // covering the whole burst, so two.
        EXPECT_EQ(host->icons.size(), before + c.refreshes);
        // Either way the title shows the last burst entry, online with name Ana.
        EXPECT_EQ(statusLine().title, "Connected \xC2\xB7 Ana");
    }
}

TEST_F(TrayMenuTest, ClicksOnOpenOpenThePageAndClicksWhileBusyAreDropped) {
    openItem().click();
    settle();
    EXPECT_EQ(opened, std::vector<std::string>{kPage});

    // The loop takes the first click; the second comes before it is waiting again.
    openItem().click();
    // Dropped, because the loop is still handling the first click.
    openItem().click();
    settle();
    EXPECT_EQ(opened.size(), 2u);

    // Disabled items report nothing.
    statusLine().click();
    versionItem().click();
    settle();
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_TRUE(exits.empty());
}

// A quit click tells the host to quit once, passes 0 to the exit callback and opens nothing.
TEST_F(TrayMenuTest, QuitRemovesTheIconAndEndsWithStatusZero) {
    quitItem().click();
    settle();
    EXPECT_EQ(host->quits, 1);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_TRUE(opened.empty());
}

// Without an exit callback the menu's default must end the process with status 0.
TEST(TrayMenuDeathTest, QuitEndsTheProcessWithStatusZero) {
    // The threadsafe style starts the child by re-running the test binary, rather than continuing
    // a plain fork of this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            boost::asio::io_context io;
            State state;
            auto host = std::make_shared<FakeHost>();
            TrayMenu menu(state, host, io.get_executor(), [](const std::string&) {});
            menu.trayReady();
            io.poll();  // the loop waits for clicks
            host->items[4].click();
            io.run_for(std::chrono::seconds(5));
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kelm::tray
