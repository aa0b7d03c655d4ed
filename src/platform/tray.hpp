#pragma once
// The notification-area icon with its popup menu. win32/ shows the real one; the POSIX stand-in runs
// headless, keeps the menu in memory and takes SIGINT or SIGTERM for Quit. Every operation is safe from
// any thread: the host carries it over to the thread that owns the icon.
#include <functional>
#include <memory>
#include <string>

namespace kelm::platform {

class TrayItem {
public:
    virtual ~TrayItem() = default;
    virtual void setTitle(const std::string& title) = 0;
    // Greys the item out; a disabled item reports no clicks.
    virtual void disable() = 0;
    virtual void show() = 0;
    // A hidden item takes no room in the menu.
    virtual void hide() = 0;
};

class TrayHost {
public:
    using Callback = std::function<void()>;
    virtual ~TrayHost() = default;

    // Creates the icon on the calling thread, calls `ready` once on a thread of its own, runs the message
    // loop, and returns when the tray has quit, after calling `exit` (either may be empty).
    virtual void run(Callback ready, Callback exit) = 0;

    // Replaces the icon by the first image of an ICO file; failures are logged here.
    virtual void setIcon(const std::string& ico) = 0;
    virtual void setTooltip(const std::string& text) = 0;

    // Adds an item below those added before. `onClick` runs on the host's thread for every click on the
    // item while it is shown and enabled, and must return at once. The item lives as long as the host.
    virtual TrayItem& addItem(const std::string& title, const std::string& tooltip, Callback onClick) = 0;
    virtual void addSeparator() = 0;

    // Removes the icon and ends the message loop; only the first call acts. When called from another
    // thread it returns once the icon is gone.
    virtual void quit() = 0;
};

// The host of this platform.
std::shared_ptr<TrayHost> makeTrayHost();

}  // namespace kelm::platform
