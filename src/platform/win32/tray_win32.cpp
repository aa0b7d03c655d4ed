// The notification-area icon on Windows. A hidden window owns the icon and its popup menu, and the menu's
// state belongs to that window's thread alone: changes made on other threads are posted to it as closures,
// in the order they were made.
#include <windows.h>
// windows.h first: shellapi.h builds on it.
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "platform/tray.hpp"
#include "platform/win32/utf16.hpp"

namespace kelm::platform {

using win32::narrow;
using win32::widen;
namespace {

constexpr UINT kIconMessage = WM_APP + 1;  // the icon's mouse events
constexpr UINT kRunMessage = WM_APP + 2;   // wParam: a heap std::function<void()> to run here
constexpr UINT kQuitMessage = WM_APP + 3;
constexpr UINT kIconId = 1;
constexpr UINT kFirstCommand = 100;  // menu command of entry i is kFirstCommand + i
constexpr wchar_t kWindowClass[] = L"SorvenKelmTray";

// Menus take "&" as the mark of a keyboard shortcut; a name from the phone must show as written.
std::wstring menuText(const std::string& s) {
    std::wstring out;
    for (wchar_t c : widen(s)) {
        if (c == L'&') out.push_back(L'&');
        out.push_back(c);
    }
    return out;
}

std::string lastError() {
    return "error " + std::to_string(GetLastError());
}

std::uint32_t readLe(const std::string& b, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
    return v;
}

struct Entry {
    std::wstring title;
    std::wstring tooltip;  // popup menus show no tooltips; kept with the item all the same
    bool enabled = true;
    bool visible = true;
    bool separator = false;
    TrayHost::Callback onClick;
};

class Win32Tray;

class Win32Item : public TrayItem {
public:
    Win32Item(Win32Tray& host, std::size_t index) : host_(host), index_(index) {}
    void setTitle(const std::string& title) override;
    void disable() override;
    void show() override;
    void hide() override;

private:
    void change(std::function<void(Entry&)> edit);
    Win32Tray& host_;
    const std::size_t index_;
};

class Win32Tray : public TrayHost, public std::enable_shared_from_this<Win32Tray> {
public:
    void run(Callback ready, Callback exit) override {
        HINSTANCE inst = GetModuleHandleW(nullptr);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = &Win32Tray::windowProc;
        wc.hInstance = inst;
        wc.lpszClassName = kWindowClass;
        if (!RegisterClassExW(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
            logLine("tray: window class: " + lastError());
        HWND hwnd = CreateWindowExW(0, kWindowClass, L"SORVEN Kelm", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                                    nullptr, inst, this);
        if (!hwnd) {
            logLine("tray: window: " + lastError());
            if (exit) exit();
            return;
        }
        hwnd_.store(hwnd);
        taskbarCreated_ = RegisterWindowMessageW(L"TaskbarCreated");
        nid_.cbSize = sizeof nid_;
        nid_.hWnd = hwnd;
        nid_.uID = kIconId;
        nid_.uFlags = NIF_MESSAGE;
        nid_.uCallbackMessage = kIconMessage;
        addIcon();

        std::thread([ready = std::move(ready), self = shared_from_this()] {
            if (ready) ready();
        }).detach();

        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        hwnd_.store(nullptr);
        if (exit) exit();
    }

    void setIcon(const std::string& ico) override {
        if (ico.size() < 22 || readLe(ico, 0, 2) != 0 || readLe(ico, 2, 2) != 1 || readLe(ico, 4, 2) < 1) {
            logLine("tray icon: not an icon file");
            return;
        }
        const std::size_t size = readLe(ico, 14, 4);
        const std::size_t offset = readLe(ico, 18, 4);
        if (size == 0 || offset > ico.size() || size > ico.size() - offset) {
            logLine("tray icon: image data outside the file");
            return;
        }
        post([this, image = ico.substr(offset, size)]() mutable {
            HICON icon = CreateIconFromResourceEx(reinterpret_cast<PBYTE>(image.data()),
                                                  static_cast<DWORD>(image.size()), TRUE, 0x00030000, 0, 0,
                                                  LR_DEFAULTCOLOR);
            if (!icon) {
                logLine("tray icon: " + lastError());
                return;
            }
            HICON old = nid_.hIcon;
            nid_.hIcon = icon;
            nid_.uFlags |= NIF_ICON;
            modifyIcon();
            if (old) DestroyIcon(old);
        });
    }

    void setTooltip(const std::string& text) override {
        post([this, tip = widen(text)] {
            const std::size_t n = std::min(tip.size(), std::size(nid_.szTip) - 1);
            std::copy_n(tip.data(), n, nid_.szTip);
            nid_.szTip[n] = L'\0';
            nid_.uFlags |= NIF_TIP;
            modifyIcon();
        });
    }

    TrayItem& addItem(const std::string& title, const std::string& tooltip, Callback onClick) override {
        std::lock_guard lock(mu_);
        const std::size_t index = entryCount_++;
        Entry entry{menuText(title), widen(tooltip), true, true, false, std::move(onClick)};
        post([this, index, entry = std::move(entry)]() mutable { place(index, std::move(entry)); });
        return items_.emplace_back(*this, index);
    }

    void addSeparator() override {
        std::lock_guard lock(mu_);
        const std::size_t index = entryCount_++;
        post([this, index] { place(index, Entry{L"", L"", false, true, true, {}}); });
    }

    void quit() override {
        if (quitting_.exchange(true)) return;
        // Sent, not posted: the icon is gone when this returns, even if the process ends right after.
        if (HWND hwnd = hwnd_.load()) SendMessageW(hwnd, kQuitMessage, 0, 0);
    }

    // Runs `fn` on the window's thread, after every change posted before it.
    void post(std::function<void()> fn) {
        HWND hwnd = hwnd_.load();
        if (!hwnd) return;  // not running (yet, or any more): nothing to show it on
        auto* heap = new std::function<void()>(std::move(fn));
        if (!PostMessageW(hwnd, kRunMessage, reinterpret_cast<WPARAM>(heap), 0)) {
            delete heap;
            logLine("tray: menu update lost: " + lastError());
        }
    }

    // Window thread only.
    void edit(std::size_t index, const std::function<void(Entry&)>& change) {
        if (index >= entries_.size()) return;
        change(entries_[index]);
        menuChanged();
    }

private:
    static LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        if (msg == WM_NCCREATE) {
            auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
            SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
        }
        auto* self = reinterpret_cast<Win32Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self) return self->handle(hwnd, msg, wp, lp);
        return DefWindowProcW(hwnd, msg, wp, lp);
    }

    LRESULT handle(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
        switch (msg) {
            case kRunMessage: {
                std::unique_ptr<std::function<void()>> fn(reinterpret_cast<std::function<void()>*>(wp));
                (*fn)();
                return 0;
            }
            case kIconMessage:
                // Either button opens the menu; the icon itself has no action.
                if (LOWORD(lp) == WM_LBUTTONUP || LOWORD(lp) == WM_RBUTTONUP) showMenu(hwnd);
                return 0;
            case kQuitMessage:
                if (openMenu_) EndMenu();
                Shell_NotifyIconW(NIM_DELETE, &nid_);
                DestroyWindow(hwnd);
                return 0;
            case WM_DESTROY:
                PostQuitMessage(0);
                return 0;
            default:
                // Explorer restarted (or started after us): the icon has to be added again.
                if (taskbarCreated_ != 0 && msg == taskbarCreated_) {
                    addIcon();
                    return 0;
                }
                return DefWindowProcW(hwnd, msg, wp, lp);
        }
    }

    void addIcon() {
        if (!Shell_NotifyIconW(NIM_ADD, &nid_)) logLine("tray: adding the icon failed");
    }

    void modifyIcon() {
        if (!Shell_NotifyIconW(NIM_MODIFY, &nid_)) addIcon();
    }

    void place(std::size_t index, Entry entry) {
        if (entries_.size() <= index) entries_.resize(index + 1, Entry{L"", L"", false, false, false, {}});
        entries_[index] = std::move(entry);
        menuChanged();
    }

    void fillMenu(HMENU menu) const {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            const Entry& e = entries_[i];
            if (e.separator) {
                AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            } else if (e.visible) {  // a hidden item is not inserted at all
                AppendMenuW(menu, MF_STRING | (e.enabled ? MF_ENABLED : MF_GRAYED), kFirstCommand + i,
                            e.title.c_str());
            }
        }
    }

    // Keeps an open menu in step with changes that arrive while the user looks at it.
    void menuChanged() {
        if (!openMenu_) return;
        while (GetMenuItemCount(openMenu_) > 0) DeleteMenu(openMenu_, 0, MF_BYPOSITION);
        fillMenu(openMenu_);
    }

    void showMenu(HWND hwnd) {
        HMENU menu = CreatePopupMenu();
        if (!menu) {
            logLine("tray: menu: " + lastError());
            return;
        }
        fillMenu(menu);
        POINT pt{};
        GetCursorPos(&pt);
        // Without this the menu does not close when the user clicks elsewhere.
        SetForegroundWindow(hwnd);
        openMenu_ = menu;
        const UINT cmd = static_cast<UINT>(TrackPopupMenu(
            menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
        openMenu_ = nullptr;
        PostMessageW(hwnd, WM_NULL, 0, 0);
        DestroyMenu(menu);
        if (cmd < kFirstCommand || cmd - kFirstCommand >= entries_.size()) return;
        const Entry& e = entries_[cmd - kFirstCommand];
        if (!e.separator && e.enabled && e.visible && e.onClick) e.onClick();
    }

    std::atomic<HWND> hwnd_{nullptr};
    std::atomic<bool> quitting_{false};
    UINT taskbarCreated_ = 0;

    // Guards only the item list's growth; everything below it belongs to the window thread.
    std::mutex mu_;
    std::size_t entryCount_ = 0;
    std::deque<Win32Item> items_;

    NOTIFYICONDATAW nid_{};
    std::vector<Entry> entries_;
    HMENU openMenu_ = nullptr;
};

void Win32Item::change(std::function<void(Entry&)> edit) {
    Win32Tray* host = &host_;
    host->post([host, index = index_, edit = std::move(edit)] { host->edit(index, edit); });
}

void Win32Item::setTitle(const std::string& title) {
    change([t = menuText(title)](Entry& e) { e.title = t; });
}
void Win32Item::disable() {
    change([](Entry& e) { e.enabled = false; });
}
void Win32Item::show() {
    change([](Entry& e) { e.visible = true; });
}
void Win32Item::hide() {
    change([](Entry& e) { e.visible = false; });
}

}  // namespace

std::shared_ptr<TrayHost> makeTrayHost() {
    return std::make_shared<Win32Tray>();
}

}  // namespace kelm::platform
