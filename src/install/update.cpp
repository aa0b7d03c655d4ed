/*
 * Checks a version feed and installs a newer build while the program keeps running. checkUpdate
 * reads the feed and, when it offers a newer version, records it in the State and spawns
 * applyUpdate. applyUpdate chains downloadAndVerify (stream into a temporary folder while hashing,
 * compare the digest, unzip), swapIn (running file renamed to ".old", new one copied in), removal
 * of the folder, waitForIdle and restartSelf. Blocking file work goes to env.blocking through
 * onPool, while the coroutines resume on their own executor. gLiveDirs, guarded by its mutex,
 * holds the update folders in use, so that cleanupOldBuild removes only folders left behind by
 * earlier runs.
 */
#include "install/update.hpp"

#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"
#include "install/fold_case.hpp"
#include "install/install.hpp"
#include "install/unzip.hpp"
#include "install/version.hpp"
#include "platform/platform.hpp"

namespace kelm {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::pathText;

namespace {
// The same prefix names new update folders and filters the leftovers in cleanupOldBuild.
constexpr std::string_view kUpdateDirPrefix = "sorven-update-";
constexpr std::string_view kExeName = "SORVEN Kelm.exe";
constexpr unsigned kArchiveMode = 0666;
constexpr int kMaxRedirects = 10;

// Update folders in use by this process, so that the clean-up of leftovers never takes one of them.
std::mutex gLiveDirsMutex;
std::set<fs::path> gLiveDirs;  // folder names inside the temporary folder

Result<fs::path> makeUpdateDir() {
    // Creating and registering under one lock means cleanupOldBuild can never list a folder that
    // exists but is not yet recorded.
    std::lock_guard lock(gLiveDirsMutex);
    auto dir = platform::makeTempDir(kUpdateDirPrefix);
    if (dir) gLiveDirs.insert(dir->filename());
    return dir;
}

void removeUpdateDir(const fs::path& dir) {
    std::error_code ec;
    // The tree is removed before its name is forgotten, and removal errors are ignored.
    fs::remove_all(dir, ec);
    std::lock_guard lock(gLiveDirsMutex);
    gLiveDirs.erase(dir.filename());
}

// Runs blocking work on the pool and resumes the caller on its own executor with the result.
// g++ 12 mishandles temporaries inside co_await expressions: here and below, an awaitable is made in a
// statement of its own and then awaited.
template <class T>
asio::awaitable<T> onPool(asio::any_io_executor pool, std::function<T()> work) {
    // The pooled task returns std::optional<T>, which is unwrapped after the await; an exception
    // from `work` is rethrown at the co_await.
    auto task = [work = std::move(work)]() -> asio::awaitable<std::optional<T>> { co_return work(); };
    auto op = asio::co_spawn(pool, std::move(task), asio::use_awaitable);
    std::optional<T> r = co_await std::move(op);
    co_return std::move(*r);
}

asio::awaitable<void> removeUpdateDirOnPool(asio::any_io_executor pool, fs::path dir) {
    std::function<bool()> work = [dir] {
        removeUpdateDir(dir);
        // The bool exists only because onPool needs a value type; std::optional<void> is not
        // allowed.
        return true;
    };
    auto op = onPool<bool>(pool, std::move(work));
    co_await std::move(op);
}

struct EvpFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// One download's file, digest and outcome, shared by the status and body callbacks.
struct DownloadSink {
    fs::path dir;
    std::optional<platform::OutFile> file;
    // The context is created with the sink and may be null; downloadAndVerify checks it before
    // use.
    std::unique_ptr<EVP_MD_CTX, EvpFree> sha{EVP_MD_CTX_new()};
    std::optional<Error> failure;  // set by a callback; the exchange ends with it

    Status fail(Error e) {
        // downloadAndVerify prefers this stored error over the fetch result, so the reply reports
        // the real cause, such as "download: HTTP 404".
        failure = e;
        return e;
    }
};

std::string hexLower(const unsigned char* p, unsigned n) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
        // Each byte becomes two lowercase digits, so 0x3A gives "3a" and a 32-byte SHA-256 gives
        // 64 characters.
        s += kDigits[p[i] >> 4];
        s += kDigits[p[i] & 0xF];
    }
    return s;
}
}  // namespace

asio::awaitable<void> checkUpdate(UpdateEnv env) {
    net::HttpRequest req;
    req.url = env.serviceBase + "/api/kelm/version";
    net::FetchOptions opts;
    auto exchange = env.fetch(std::move(req), std::move(opts));
    auto reply = co_await std::move(exchange);
    // A failed request ends the check without changing the State or logging.
    if (!reply) co_return;

    std::string version, mac, windows, macSha, windowsSha;
    // The Mac fields are decoded but not used; only the Windows URL and digest are passed on.
    auto decoded = json::decodeFirstStrings(reply->body, {{"Version", &version},
                                                          {"Mac", &mac},
                                                          {"Windows", &windows},
                                                          {"MacSHA256", &macSha},
                                                          {"WindowsSHA256", &windowsSha}});
    // A feed without a version changes nothing.
    if (!decoded || version.empty()) co_return;

    if (newer(version, kAppVersion)) {
        env.state->set([&](StateData& d) {
            d.updateVer = version;
            d.updateUrl = windows;
        });
        auto ex = co_await asio::this_coro::executor;
        // The install runs as a detached task so the check returns at once; applyUpdate logs its
        // own outcome.
        asio::co_spawn(ex, applyUpdate(env, version, windows, windowsSha), asio::detached);
    } else {
        // When the feed's version is not newer, any earlier announcement is withdrawn.
        env.state->set([](StateData& d) {
            d.updateVer.clear();
            d.updateUrl.clear();
        });
    }
}

asio::awaitable<Result<fs::path>> downloadAndVerify(UpdateEnv env, std::string url, std::string digest) {
    // An empty digest is refused before any request is made.
    if (digest.empty()) co_return Error{"refusing to install: the update feed published no sha256"};

    // Shared ownership lets both callbacks and this coroutine reach the same file, digest and
    // stored failure.
    auto sink = std::make_shared<DownloadSink>();
    if (!sink->sha || EVP_DigestInit_ex(sink->sha.get(), EVP_sha256(), nullptr) != 1) {
        co_return Error{"sha256: cannot start the digest"};
    }

    net::FetchOptions opts;
    opts.timeout = env.downloadTimeout;
    opts.maxRedirects = kMaxRedirects;
    // The folder and the archive are created only for a 200 reply, before its first body byte.
    opts.onStatus = [sink](unsigned status) -> Status {
        if (status != 200) return sink->fail(Error{"download: HTTP " + std::to_string(status)});
        auto dir = makeUpdateDir();
        if (!dir) return sink->fail(dir.error());
        sink->dir = *dir;
        auto file = platform::OutFile::create(*dir / "build.zip", kArchiveMode);
        if (!file) {
            // If the archive cannot be created, the new folder is removed at once and `dir` is
            // cleared, so the clean-up below does not remove it again.
            removeUpdateDir(sink->dir);
            sink->dir.clear();
            return sink->fail(file.error());
        }
        sink->file.emplace(std::move(*file));
        return {};
    };
    // Each chunk goes to the file and into the digest in one pass.
    opts.sink = [sink](std::string_view chunk) -> Status {
        // A body can only be stored once a 200 status has created the archive.
        if (!sink->file) return sink->fail(Error{"download: body before status"});
        if (auto st = sink->file->write(chunk); !st) return sink->fail(st.error());
        if (EVP_DigestUpdate(sink->sha.get(), chunk.data(), chunk.size()) != 1) {
            return sink->fail(Error{"sha256: digest update failed"});
        }
        return {};
    };

    net::HttpRequest req;
    req.url = url;
    auto exchange = env.fetch(std::move(req), std::move(opts));
    auto reply = co_await std::move(exchange);

    // The first cause wins, in this order: a callback error, the fetch error, a non-200 status,
    // then no body ever prepared.
    std::optional<Error> failure = sink->failure;
    if (!failure && !reply) failure = reply.error();
    if (!failure && reply->status != 200) failure = Error{"download: HTTP " + std::to_string(reply->status)};
    if (!failure && !sink->file) failure = Error{"download: no reply body"};
    if (!failure) {
        // A failed close may mean lost data: it fails the download like a failed write.
        if (auto st = sink->file->close(); !st) failure = st.error();
    }
    // The file handle is dropped before the folder is removed or the digest is finished.
    sink->file.reset();
    if (failure) {
        // `dir` is empty when no 200 status ever created the folder, so there is nothing to
        // remove.
        if (!sink->dir.empty()) {
            auto remove = removeUpdateDirOnPool(env.blocking, sink->dir);
            co_await std::move(remove);
        }
        co_return *failure;
    }

    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned mdLen = 0;
    if (EVP_DigestFinal_ex(sink->sha.get(), md, &mdLen) != 1) {
        auto remove = removeUpdateDirOnPool(env.blocking, sink->dir);
        co_await std::move(remove);
        co_return Error{"sha256: cannot finish the digest"};
    }
    const std::string got = hexLower(md, mdLen);
    // Letter case is ignored, so a feed digest in capitals such as "AB12…" matches the lowercase
    // "ab12…".
    if (!equalFold(digest, got)) {
        auto remove = removeUpdateDirOnPool(env.blocking, sink->dir);
        co_await std::move(remove);
        co_return Error{"checksum mismatch (expected " + digest + ", got " + got + ")"};
    }

    const fs::path dir = sink->dir;
    // Extraction runs on the blocking pool; each failure path removes the folder inside the task
    // before returning.
    std::function<Result<fs::path>()> extract = [dir]() -> Result<fs::path> {
        const fs::path unpacked = dir / "unpacked";
        if (auto st = unzip(dir / "build.zip", unpacked); !st) {
            removeUpdateDir(dir);
            return st.error();
        }
        const fs::path exe = unpacked / kExeName;
        std::error_code ec;
        // Anything of that name counts, file or folder; the swap's copy refuses a folder.
        const auto st = fs::status(exe, ec);
        if (ec || !fs::exists(st)) {
            removeUpdateDir(dir);
            return Error{"archive did not contain " + json::quote(kExeName)};
        }
        return exe;
    };
    // On success the result is <update folder>/unpacked/<executable name>, which applyUpdate
    // relies on to find the folder again.
    auto op = onPool<Result<fs::path>>(env.blocking, std::move(extract));
    auto exe = co_await std::move(op);
    co_return exe;
}

Status swapIn(const fs::path& newExecutable) {
    auto running = appBundlePath();
    if (!running) return running.error();
    return swapIn(newExecutable, *running);
}

Status swapIn(const fs::path& newExecutable, const fs::path& running) {
    fs::path old = running;
    old += ".old";
    std::error_code ec;
    // A stale ".old" from an earlier swap is removed first, and errors are ignored, so that the
    // rename below has a free name.
    fs::remove(old, ec);
    if (auto st = platform::renameReplace(running, old); !st) return st;
    if (auto st = copyPath(newExecutable, running); !st) {
        (void)platform::renameReplace(old, running);
        return st;
    }
    return {};
}

asio::awaitable<void> waitForIdle(std::chrono::nanoseconds poll, std::chrono::nanoseconds threshold,
                                  std::function<std::chrono::nanoseconds()> sinceLastScan) {
    // The timer runs on the caller's executor, so the sinceLastScan callback runs there as well.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(poll);
        co_await timer.async_wait(asio::use_awaitable);
        // The check comes after each sleep, so at least one `poll` passes even when the program is
        // already idle.
        if (sinceLastScan() >= threshold) co_return;
    }
}

asio::awaitable<void> restartSelf(UpdateEnv env) {
    auto running = appBundlePath();
    if (!running) co_return;
    (void)platform::startDetached(pathText(*running), {});
    logLine("update: restarting into the new build");
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(env.restartPause);
    co_await timer.async_wait(asio::use_awaitable);
    // Nothing is shut down: sockets and streams simply drop with the process.
    std::_Exit(0);
}

asio::awaitable<void> applyUpdate(UpdateEnv env, std::string version, std::string url, std::string digest) {
    // A missing version or URL means there is nothing to install.
    if (version.empty() || url.empty()) co_return;
    auto download = downloadAndVerify(env, url, digest);
    auto exe = co_await std::move(download);
    if (!exe) {
        logLine("update " + version + ": " + exe.error().text);
        co_return;
    }
    // Two parent_path steps go from <update folder>/unpacked/<executable> back up to the update
    // folder.
    const fs::path dir = exe->parent_path().parent_path();
    std::function<Status()> swap = [p = *exe] { return swapIn(p); };
    auto swapOp = onPool<Status>(env.blocking, std::move(swap));
    auto swapped = co_await std::move(swapOp);
    if (!swapped) {
        // On a failed swap, swapIn has already tried to put the running file back; only the
        // download is removed.
        logLine("update " + version + ": install failed, keeping current build: " + swapped.text());
        auto remove = removeUpdateDirOnPool(env.blocking, dir);
        co_await std::move(remove);
        co_return;
    }
    // The new build stands at the running path; its download and extraction are no longer needed.
    auto remove = removeUpdateDirOnPool(env.blocking, dir);
    co_await std::move(remove);
    logLine("update " + version + ": installed, waiting for an idle moment to restart");

    State* state = env.state;
    // The State pointer is captured as it is and must stay valid for the whole wait.
    std::function<std::chrono::nanoseconds()> sinceLastScan = [state] { return state->sinceLastScan(); };
    auto idle = waitForIdle(env.idlePoll, env.idleThreshold, std::move(sinceLastScan));
    co_await std::move(idle);
    auto restart = restartSelf(env);
    co_await std::move(restart);
}

void cleanupOldBuild() {
    cleanupOldBuild(appBundlePath(), platform::tempDir());
}

void cleanupOldBuild(const Result<fs::path>& running, const fs::path& tempFolder) {
    std::error_code ec;
    if (running) {
        fs::path old = running.value();
        old += ".old";
        // remove_all takes ".old" away whether it is a file or a folder, and a missing one is not
        // an error.
        fs::remove_all(old, ec);
    }
    std::vector<fs::path> leftovers;
    {
        // Listing under the lock: a folder created after it is not listed, one created before is known.
        std::lock_guard lock(gLiveDirsMutex);
        fs::directory_iterator it(tempFolder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const auto name = it->path().filename();
            if (!pathText(name).starts_with(kUpdateDirPrefix)) continue;
            std::error_code typeEc;
            // Symbolic links and anything that is not a folder are skipped, even when the name
            // matches.
            if (it->is_symlink(typeEc) || !it->is_directory(typeEc)) continue;
            if (gLiveDirs.count(name)) continue;
            leftovers.push_back(it->path());
        }
    }
    // Removal happens outside the lock; errors are ignored, and `ec` is simply overwritten.
    for (const auto& dir : leftovers) fs::remove_all(dir, ec);
}

}  // namespace kelm
