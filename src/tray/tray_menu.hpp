#pragma once
// The tray menu: built once when the icon exists, kept in step with the State through the tray's change
// queue, and answering clicks. It drives any platform::TrayHost, so the Win32 icon, the POSIX stand-in
// and the tests' fake host all run the same model.
#include <boost/asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string>

namespace kelm {
class State;
}
namespace kelm::platform {
class TrayHost;
}

namespace kelm::tray {

// Opens a page; the program's is openBrowser.
using Opener = std::function<void(const std::string& url)>;
// Ends the process; tests observe it instead.
using ExitAction = std::function<void(int status)>;

// Ends the process at once with `status`: no destructors, nothing saved or waited for.
void endProcess(int status);

class TrayMenu {
public:
    // The click loop and the change queue run on `ex`.
    TrayMenu(State& state, std::shared_ptr<platform::TrayHost> host, boost::asio::any_io_executor ex,
             Opener open, ExitAction exit = endProcess);

    // The host's ready callback: sets the icon and tooltip, builds the menu, subscribes the tray's change
    // queue, refreshes once and starts the click loop. Later refreshes run only on the loop, so two never
    // overlap. Only the first call acts.
    void trayReady();

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Runs the tray of this platform on the calling thread until it quits (Quit in the menu ends the process
// itself). The menu's change queue and click loop run on `ex`.
void runTray(State& state, boost::asio::any_io_executor ex);

}  // namespace kelm::tray
