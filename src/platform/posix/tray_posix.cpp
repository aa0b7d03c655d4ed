// The tray stand-in for Linux: no icon, the menu kept in memory, and SIGINT or SIGTERM standing in for
// Quit. The menu model behind it is the one that the Windows icon shows.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "platform/tray.hpp"

namespace kelm::platform {
namespace {

// The write end of the running host's wake-up pipe, for the signal handler.
std::atomic<int> gWakeFd{-1};

void onQuitSignal(int) {
    const int saved = errno;
    const int fd = gWakeFd.load();
    if (fd >= 0) {
        const char b = 's';
        (void)!write(fd, &b, 1);
    }
    errno = saved;
}

struct Entry {
    std::string title;
    std::string tooltip;
    bool enabled = true;
    bool visible = true;
    bool separator = false;
};

class PosixItem : public TrayItem {
public:
    PosixItem(std::mutex& mu, Entry& entry) : mu_(mu), entry_(entry) {}
    void setTitle(const std::string& title) override {
        std::lock_guard lock(mu_);
        entry_.title = title;
    }
    void disable() override {
        std::lock_guard lock(mu_);
        entry_.enabled = false;
    }
    void show() override {
        std::lock_guard lock(mu_);
        entry_.visible = true;
    }
    void hide() override {
        std::lock_guard lock(mu_);
        entry_.visible = false;
    }

private:
    std::mutex& mu_;
    Entry& entry_;
};

class PosixTray : public TrayHost {
public:
    PosixTray() {
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            logLine(std::string("tray: wake-up pipe: ") + std::strerror(errno));
            wake_[0] = wake_[1] = -1;
        }
    }
    ~PosixTray() override {
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }

    void run(Callback ready, Callback exit) override {
        struct sigaction sa = {};
        sa.sa_handler = onQuitSignal;
        sigemptyset(&sa.sa_mask);
        struct sigaction oldInt = {};
        struct sigaction oldTerm = {};
        gWakeFd.store(wake_[1]);
        sigaction(SIGINT, &sa, &oldInt);
        sigaction(SIGTERM, &sa, &oldTerm);

        std::thread readyThread([ready = std::move(ready)] {
            if (ready) ready();
        });
        // Blocks until quit or a signal writes to the pipe.
        char b = 0;
        while (wake_[0] >= 0 && read(wake_[0], &b, 1) < 0 && errno == EINTR) {
        }

        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGTERM, &oldTerm, nullptr);
        gWakeFd.store(-1);
        readyThread.join();
        if (exit) exit();
    }

    void setIcon(const std::string& ico) override {
        std::lock_guard lock(mu_);
        icon_ = ico;
    }
    void setTooltip(const std::string& text) override {
        std::lock_guard lock(mu_);
        tooltip_ = text;
    }
    TrayItem& addItem(const std::string& title, const std::string& tooltip, Callback onClick) override {
        std::lock_guard lock(mu_);
        auto& entry = entries_.emplace_back(Entry{title, tooltip, true, true, false});
        (void)onClick;  // nothing here can be clicked
        return items_.emplace_back(mu_, entry);
    }
    void addSeparator() override {
        std::lock_guard lock(mu_);
        entries_.push_back(Entry{"", "", false, true, true});
    }
    void quit() override {
        if (quitting_.exchange(true)) return;
        const char b = 'q';
        if (wake_[1] >= 0) (void)!write(wake_[1], &b, 1);
    }

private:
    int wake_[2] = {-1, -1};
    std::atomic<bool> quitting_{false};
    std::mutex mu_;
    std::string icon_;
    std::string tooltip_;
    // Deques keep references stable as items are added.
    std::deque<Entry> entries_;
    std::deque<PosixItem> items_;
};

}  // namespace

std::shared_ptr<TrayHost> makeTrayHost() {
    return std::make_shared<PosixTray>();
}

}  // namespace kelm::platform
