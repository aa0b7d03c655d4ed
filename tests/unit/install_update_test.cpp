// The update check, the verified download and extraction, the swap, clean-up and the idle wait.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "core/change_queue.hpp"
#include "core/state.hpp"
#include "install/unzip.hpp"
#include "install/update.hpp"
#include "install_test_util.hpp"

namespace kelm {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::LogCapture;
using testutil::makeZip;
using testutil::readFile;
using testutil::ScopedEnv;
using testutil::ScratchDir;
using testutil::writeFile;
using testutil::ZipEntry;

// runAwait runs the coroutine on io until no work is left, then restarts io so it can run again.
// The result is held in an optional, so T needs no default constructor.
template <class T>
T runAwait(asio::io_context& io, asio::awaitable<T> a) {
    std::optional<T> out;
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(a)); }, asio::detached);
    io.run();
    io.restart();
    return std::move(*out);
}

void runAwait(asio::io_context& io, asio::awaitable<void> a) {
    asio::co_spawn(io, std::move(a), asio::detached);
    io.run();
    io.restart();
}

// EVP_Digest fills md with n bytes (32 for SHA-256), and each byte becomes two lowercase hex
// digits; buf has room for two digits and the terminator.
std::string sha256Hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    std::string s;
    char buf[3];
    for (unsigned i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", md[i]);
        s += buf;
    }
    return s;
}

// Files and folders alike are collected when their names start with "sorven-update-".
std::vector<fs::path> updateDirs(const fs::path& tmp) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp)) {
        if (e.path().filename().string().starts_with("sorven-update-")) out.push_back(e.path());
    }
    return out;
}

// Answers requests as the HTTP client would: status first, then the body in chunks to the sink.
struct FakeService {
    struct Reply {
        Reply() = default;
        Reply(unsigned s, std::string b, std::string e = "", bool inBody = false)
            : status(s), body(std::move(b)), error(std::move(e)), failInBody(inBody) {}
        unsigned status = 200;
        std::string body;
        std::string error;        // the exchange fails with this text...
        bool failInBody = false;  // ...after the status and half the body instead of before the reply
    };
    // Replies are matched by exact URL, and requested records every URL asked for, in order.
    std::map<std::string, Reply> replies;
    std::vector<std::string> requested;
    std::function<void()> midBody;  // runs between two chunks of a body
};

// serve fails as a refused dial for an unknown URL, or with the set error before any status when
// failInBody is false. onStatus may reject the status, and its error is returned. Without a sink
// the whole body comes back in the response. With a sink the body is delivered in two halves, for
// example 9 bytes as 4 then 5, with midBody run between them and failInBody ending the exchange
// there.
asio::awaitable<Result<net::HttpResponse>> serve(std::shared_ptr<FakeService> s, net::HttpRequest req,
                                                 net::FetchOptions opts) {
    s->requested.push_back(req.url);
    auto it = s->replies.find(req.url);
    if (it == s->replies.end()) co_return Error{"dial tcp: connection refused"};
    // The reply is copied so a midBody hook that changes the map cannot affect this exchange.
    const auto r = it->second;
    if (!r.error.empty() && !r.failInBody) co_return Error{r.error};
    if (opts.onStatus) {
        if (auto st = opts.onStatus(r.status); !st) co_return st.error();
    }
    if (!opts.sink) {
        net::HttpResponse resp;
        resp.status = r.status;
        resp.body = r.body;
        co_return resp;
    }
    const std::size_t half = r.body.size() / 2;
    if (auto st = opts.sink(std::string_view(r.body).substr(0, half)); !st) co_return st.error();
    if (s->midBody) s->midBody();
    if (r.failInBody) co_return Error{r.error};
    if (auto st = opts.sink(std::string_view(r.body).substr(half)); !st) co_return st.error();
    net::HttpResponse resp;
    resp.status = r.status;
    co_return resp;
}

struct UpdateWorld {
    ScratchDir scratch;
    fs::path tmp = scratch / "tmp";
    // TMPDIR points at tmp so update folders are created where updateDirs() looks.
    ScopedEnv tmpdir{"TMPDIR", (scratch / "tmp").string()};
    asio::io_context io;
    asio::thread_pool pool{2};
    std::shared_ptr<FakeService> service = std::make_shared<FakeService>();
    ManualClock clock{TimePoint{} + 1000h};
    State state{clock};
    UpdateEnv env;

    UpdateWorld() {
        fs::create_directories(tmp);
        env.blocking = pool.get_executor();
        auto s = service;
        // The lambda holds its own shared_ptr, so the service outlives any fetch still in flight.
        env.fetch = [s](net::HttpRequest r, net::FetchOptions o) {
            return serve(s, std::move(r), std::move(o));
        };
        env.serviceBase = "https://pairing.test";
        env.state = &state;
        // Millisecond intervals keep the waits in these tests short.
        env.idlePoll = 1ms;
        env.idleThreshold = 5ms;
        env.restartPause = 1ms;
    }
};

TEST(InstallUnzip, ExtractsEntriesSafely) {
    struct Case {
        std::string name;
        std::vector<ZipEntry> entries;
        std::string wantError;                     // empty: success
        std::map<std::string, std::string> files;  // relative path -> content, expected afterwards
        std::vector<std::string> folders;          // expected afterwards
        std::map<std::string, fs::perms> modes;    // expected permission bits
        std::vector<std::string> absent;           // relative to the scratch folder
    };
    // x is the 0755 permission set.
    const auto x = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                   fs::perms::others_read | fs::perms::others_exec;
    // The set-id case shows the mapping: 0104755 loses the set-id bit, 0100000 gains owner read
    // and write, and 0100444 becomes 0644. "a/../b.txt" is kept because it resolves inside.
    // "../unpacked-x/evil" would land beside the destination, whose name is a prefix of it. The
    // first dot-dot case shows that entries before the unsafe one have already been written.
    const std::vector<Case> cases = {
        {"files and folders",
         {{"SORVEN Kelm.exe", "exe", 0100755}, {"sub/", "", 0040755}, {"sub/deep/readme.txt", "hi", 0100644}},
         "",
         {{"SORVEN Kelm.exe", "exe"}, {"sub/deep/readme.txt", "hi"}},
         {"sub", "sub/deep"},
         {{"SORVEN Kelm.exe", x}},
         {}},
        {"mode without type bits: folder only by its trailing slash",
         {{"docs/", "", 0755}},
         "",
         {},
         {"docs"},
         {},
         {}},
        {"later duplicate overwrites",
         {{"a.txt", "first", 0100644}, {"a.txt", "second", 0100644}},
         "",
         {{"a.txt", "second"}},
         {},
         {},
         {}},
        {"set-id bits dropped, owner may always read and write",
         {{"suid", "s", 0104755}, {"none", "n", 0100000}, {"ro", "r", 0100444}},
         "",
         {{"suid", "s"}, {"none", "n"}, {"ro", "r"}},
         {},
         {{"suid", x},
          {"none", fs::perms::owner_read | fs::perms::owner_write},
          {"ro",
           fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read}},
         {}},
        {"inner dot-dot that stays inside", {{"a/../b.txt", "b", 0100644}}, "", {{"b.txt", "b"}}, {}, {}, {}},
        {"dot-dot leaving the folder",
         {{"first.txt", "1", 0100644}, {"../../evil.txt", "x", 0100644}},
         "unsafe path in archive: ../../evil.txt",
         {{"first.txt", "1"}},
         {},
         {},
         {"evil.txt", "out/evil.txt"}},
        {"sibling with the same prefix",
         {{"../unpacked-x/evil", "x", 0100644}},
         "unsafe path in archive: ../unpacked-x/evil",
         {},
         {},
         {},
         {"out/unpacked-x"}},
        {"entry for the folder itself", {{"./", "", 0040755}}, "unsafe path in archive: ./", {}, {}, {}, {}},
        {"absolute name",
         {{"/tmp/kelm-evil", "x", 0100644}},
         "unsafe path in archive: /tmp/kelm-evil",
         {},
         {},
         {},
         {}},
        {"checksum error",
         {{"SORVEN Kelm.exe", "corrupted", 0100755, true}},
         "read SORVEN Kelm.exe in archive: CRC error",
         {},
         {},
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch;
        // The destination sits two levels below the scratch folder, so "../../evil.txt" would
        // reach the scratch folder and "../unpacked-x" the destination's sibling; the absent paths
        // are checked there.
        const fs::path dest = scratch / "out" / "unpacked";
        writeFile(scratch / "a.zip", makeZip(c.entries));
        auto st = unzip(scratch / "a.zip", dest);
        if (c.wantError.empty()) {
            EXPECT_TRUE(st.ok()) << st.text();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.text(), c.wantError);
        }
        for (const auto& [rel, content] : c.files) EXPECT_EQ(readFile(dest / rel), content) << rel;
        for (const auto& rel : c.folders) EXPECT_TRUE(fs::is_directory(dest / rel)) << rel;
        for (const auto& [rel, mode] : c.modes) EXPECT_EQ(fs::status(dest / rel).permissions(), mode) << rel;
        for (const auto& rel : c.absent) EXPECT_FALSE(fs::exists(scratch / rel)) << rel;
    }
    // The absolute-name case is checked at the real path as well.
    EXPECT_FALSE(fs::exists("/tmp/kelm-evil"));
}

TEST(InstallUnzip, RefusesWhatIsNoArchive) {
    ScratchDir scratch;
    writeFile(scratch / "a.zip", "<html>not found</html>");
    auto st = unzip(scratch / "a.zip", scratch / "out");
    ASSERT_FALSE(st.ok());
    // Data that is not a ZIP file fails at open with "Not a zip archive", as does a missing file
    // with the system's error text.
    EXPECT_EQ(st.text(), "open " + (scratch / "a.zip").string() + ": Not a zip archive");
    st = unzip(scratch / "missing.zip", scratch / "out");
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.text(), "open " + (scratch / "missing.zip").string() + ": No such file or directory");
}

TEST(InstallDownload, VerifiesExtractsAndCleansUp) {
    const std::string exe = "#!/bin/sh\necho new build\n";
    const std::string good = makeZip({{"SORVEN Kelm.exe", exe, 0100755}, {"notes/", "", 0040755}});
    // The upper-case digest must be accepted, so the hex comparison ignores letter case.
    const std::string hex = sha256Hex(good);
    std::string upper = hex;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const std::string nested = makeZip({{"build/SORVEN Kelm.exe", exe, 0100755}});
    const std::string folderExe = makeZip({{"SORVEN Kelm.exe/", "", 0040755}});
    const std::string escape = makeZip({{"../../evil", "x", 0100644}});
    const std::string notZip = "<html>oops</html>";

    struct Case {
        std::string name;
        FakeService::Reply reply;
        std::string digest;
        std::string wantError;  // empty: success; "*" ends a prefix
        bool wantRequest = true;
    };
    // Blanks and a "sha256:" prefix are not stripped, so those digests mismatch and are quoted
    // verbatim. An empty digest is refused before any request is made. A folder with the
    // executable's name passes the presence check.
    const std::vector<Case> cases = {
        {"capital hex digest", {200, good}, upper, ""},
        {"exe as a folder passes the presence test", {200, folderExe}, sha256Hex(folderExe), ""},
        {"no digest", {200, good}, "", "refusing to install: the update feed published no sha256", false},
        {"digest with blanks",
         {200, good},
         " " + hex + " ",
         "checksum mismatch (expected  " + hex + " , got " + hex + ")"},
        {"digest with algorithm",
         {200, good},
         "sha256:" + hex,
         "checksum mismatch (expected sha256:" + hex + ", got " + hex + ")"},
        {"not found", {404, "no such build"}, hex, "download: HTTP 404"},
        {"request fails", {200, "", "dial tcp: i/o timeout"}, hex, "dial tcp: i/o timeout"},
        {"body fails", {200, good, "read: connection reset", true}, hex, "read: connection reset"},
        {"exe in a sub-folder",
         {200, nested},
         sha256Hex(nested),
         "archive did not contain \"SORVEN Kelm.exe\""},
        {"unsafe entry", {200, escape}, sha256Hex(escape), "unsafe path in archive: ../../evil"},
        {"not an archive", {200, notZip}, sha256Hex(notZip), "open *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        w.service->replies["https://dl.test/kelm.zip"] = c.reply;
        auto got = runAwait(w.io, downloadAndVerify(w.env, "https://dl.test/kelm.zip", c.digest));
        EXPECT_EQ(w.service->requested.size(), c.wantRequest ? 1u : 0u);
        if (c.wantError.empty()) {
            ASSERT_TRUE(got.ok()) << got.error().text;
            const auto dirs = updateDirs(w.tmp);
            ASSERT_EQ(dirs.size(), 1u);
            // A successful download leaves one update folder holding the archive as build.zip and
            // the executable under unpacked.
            EXPECT_EQ(got.value(), dirs[0] / "unpacked" / "SORVEN Kelm.exe");
            EXPECT_EQ(readFile(dirs[0] / "build.zip"), c.reply.body);
            // In the folder-as-executable case the path is a folder, so its content is only read
            // for a regular file.
            if (fs::is_regular_file(got.value())) {
                EXPECT_EQ(readFile(got.value()), exe);
            }
            continue;
        }
        ASSERT_FALSE(got.ok());
        // A trailing '*' means only the prefix before it is compared, since the rest of the open
        // error comes from the system.
        if (c.wantError.back() == '*') {
            EXPECT_EQ(got.error().text.substr(0, c.wantError.size() - 1),
                      c.wantError.substr(0, c.wantError.size() - 1));
        } else {
            EXPECT_EQ(got.error().text, c.wantError);
        }
        // On every failure the update folder is removed, and nothing escaped into tmp.
        EXPECT_TRUE(updateDirs(w.tmp).empty());
        EXPECT_FALSE(fs::exists(w.tmp / "evil"));
    }
}

TEST(InstallSwap, MovesTheRunningFileAsideAndBackOnFailure) {
    struct Case {
        std::string name;
        bool newIsFolder;
        bool staleOld;
        std::string wantError;             // "<new>" stands for the new executable's path
        std::string wantRunning, wantOld;  // empty wantOld: no ".old" file
    };
    const std::vector<Case> cases = {
        {"swapped", false, false, "", "new build", "old build"},
        {"stale old build replaced", false, true, "", "new build", "old build"},
        {"new build is a folder", true, false, "copy <new>: is a folder", "old build", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir s;
        const fs::path running = s / "app" / "SORVEN Kelm.exe";
        // += appends ".old" to the whole file name rather than replacing its extension.
        fs::path old = running;
        old += ".old";
        const fs::path fresh = s / "unpacked" / "SORVEN Kelm.exe";
        writeFile(running, "old build", fs::perms::owner_all);
        if (c.staleOld) writeFile(old, "older build");
        if (c.newIsFolder) {
            fs::create_directories(fresh);
        } else {
            writeFile(fresh, "new build", fs::perms::owner_all);
        }
        // swapIn moves the running file to ".old", replacing a stale one, and puts the new build
        // in its place. When the copy fails the old build is moved back and no ".old" is left.
        auto st = swapIn(fresh, running);
        if (c.wantError.empty()) {
            EXPECT_TRUE(st.ok()) << st.text();
        } else {
            ASSERT_FALSE(st.ok());
            auto want = c.wantError;
            want.replace(want.find("<new>"), 5, fresh.string());
            EXPECT_EQ(st.text(), want);
        }
        EXPECT_EQ(readFile(running), c.wantRunning);
        if (c.wantOld.empty()) {
            EXPECT_FALSE(fs::exists(old));
        } else {
            EXPECT_EQ(readFile(old), c.wantOld);
        }
    }
}

TEST(InstallCleanup, RemovesOldBuildAndLeftoversButNotLiveDownloads) {
    UpdateWorld w;
    const fs::path running = w.scratch / "app" / "SORVEN Kelm.exe";
    writeFile(running, "current build", fs::perms::owner_all);
    // The ".old" entry is a folder with content here, and it must still be removed.
    writeFile(w.scratch / "app" / "SORVEN Kelm.exe.old" / "inside", "a folder named like the old build");
    writeFile(w.tmp / "sorven-update-1234" / "build.zip", "leftover");
    writeFile(w.tmp / "sorven-update-file", "not a folder");
    writeFile(w.tmp / "other" / "keep", "keep");

    // A download in progress while the clean-up runs keeps its folder.
    const std::string zip = makeZip({{"SORVEN Kelm.exe", "new", 0100755}});
    w.service->replies["https://dl.test/k.zip"] = {200, zip};
    // The hook runs cleanupOldBuild after half the body has arrived, while the download's folder
    // exists, and that folder must survive.
    w.service->midBody = [&] { cleanupOldBuild(running, w.tmp); };
    auto got = runAwait(w.io, downloadAndVerify(w.env, "https://dl.test/k.zip", sha256Hex(zip)));
    ASSERT_TRUE(got.ok()) << got.error().text;

    EXPECT_TRUE(fs::exists(got.value()));
    EXPECT_FALSE(fs::exists(w.scratch / "app" / "SORVEN Kelm.exe.old"));
    EXPECT_EQ(readFile(running), "current build");
    EXPECT_FALSE(fs::exists(w.tmp / "sorven-update-1234"));
    // A file named with the update prefix and unrelated folders are left alone.
    EXPECT_TRUE(fs::exists(w.tmp / "sorven-update-file"));
    EXPECT_TRUE(fs::exists(w.tmp / "other" / "keep"));

    // Without a running path the leftovers still go; the verified download waiting for its swap stays.
    writeFile(w.tmp / "sorven-update-5678" / "build.zip", "leftover");
    // The running path is an error here, so only the update leftovers can be handled.
    cleanupOldBuild(Error{"unknown"}, w.tmp);
    EXPECT_FALSE(fs::exists(w.tmp / "sorven-update-5678"));
    EXPECT_TRUE(fs::exists(got.value()));
}

TEST(InstallIdle, WaitsForQuietBeforeRestart) {
    // Each poll sees the next value, in units of the 20 ms poll (threshold 180 ms as 9 units).
    struct Case {
        std::string name;
        std::vector<int> seen;  // time since the last scan at each poll, in poll units
        std::size_t wantPolls;
    };
    const std::vector<Case> cases = {
        {"no scan since a start long ago", {30}, 1},
        {"last scan 100 s before", {6, 7, 8, 9}, 4},
        {"a scan during the wait starts afresh", {6, 7, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 11},
        {"exactly at the threshold", {9}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        std::size_t polls = 0;
        auto since = [&]() -> std::chrono::nanoseconds {
            // The index stops at the last value, so polls beyond the list keep seeing it.
            const int v = c.seen[std::min(polls, c.seen.size() - 1)];
            ++polls;
            // A poll ends the wait once the time since the last scan reaches the threshold: in {6,
            // 7, 8, 9}, 9 × 20 ms equals 180 ms, so the fourth poll ends it. A drop back to 1
            // restarts the climb.
            return std::chrono::milliseconds(20) * v;
        };
        const auto start = std::chrono::steady_clock::now();
        runAwait(io, waitForIdle(2ms, 180ms, since));
        EXPECT_EQ(polls, c.wantPolls);
        // At least one 2 ms pause comes with each poll, including the first.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms * c.wantPolls);
    }
}

// A version not newer than "0.1.9" clears both fields, and a newer one sets the version and URL.
// An unusable body, a wrong type, a missing version or an unreachable service keeps the prior
// values. When the body parses, the status code is ignored, member names match in any case, and
// text after the first JSON value is ignored.
TEST(InstallCheck, AnnouncesOrClearsTheUpdate) {
    const std::string feed = "https://pairing.test/api/kelm/version";
    struct Case {
        std::string name;
        FakeService::Reply reply;
        bool answered = true;
        std::string wantVer, wantUrl;  // "-" means unchanged from the prior "9.9.9"/"prior"
        std::vector<std::string> wantLog;
    };
    const std::vector<Case> cases = {
        {"same version clears",
         {200, R"({"Version":"0.1.9","Windows":"https://dl.test/x.zip"})"},
         true,
         "",
         "",
         {}},
        {"older version clears", {200, R"({"Version":"0.1.8"})"}, true, "", "", {}},
        {"member names in any case, 404 body still counts",
         {404, R"({"version":"0.2.0","WINDOWS":"","windowssha256":"ab"})"},
         true,
         "0.2.0",
         "",
         {}},
        {"newer without digest",
         {200, R"({"Version":"0.2.0","Windows":"https://dl.test/x.zip"})"},
         true,
         "0.2.0",
         "https://dl.test/x.zip",
         {"update 0.2.0: refusing to install: the update feed published no sha256"}},
        {"only the first JSON value", {200, R"({"Version":"0.1.9"} <html>)"}, true, "", "", {}},
        {"HTML error page", {500, "<html>Bad gateway</html>"}, true, "-", "-", {}},
        {"wrong member type", {200, R"({"Version":2})"}, true, "-", "-", {}},
        {"no version", {200, R"({"Windows":"https://dl.test/x.zip"})"}, true, "-", "-", {}},
        {"service unreachable", {}, false, "-", "-", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UpdateWorld w;
        if (c.answered) w.service->replies[feed] = c.reply;
        // Prior values are set so that "cleared" can be told apart from "unchanged".
        w.state.set([](StateData& d) {
            d.updateVer = "9.9.9";
            d.updateUrl = "prior";
        });
        auto q = std::make_shared<ChangeQueue>(w.io.get_executor());
        // The subscribed queue shows whether the state published a change.
        w.state.subscribe(q);
        LogCapture log;
        runAwait(w.io, checkUpdate(w.env));
        // The pool is joined so any work posted to it has finished before the snapshot is read.
        w.pool.join();

        const auto snap = w.state.snapshot();
        const bool unchanged = c.wantVer == "-";
        EXPECT_EQ(snap.updateVer, unchanged ? "9.9.9" : c.wantVer);
        EXPECT_EQ(snap.updateUrl, unchanged ? "prior" : c.wantUrl);
        EXPECT_EQ(q->tryReceive(), !unchanged);
        EXPECT_EQ(log.messages(), c.wantLog);
        ASSERT_FALSE(w.service->requested.empty());
        EXPECT_EQ(w.service->requested[0], feed);
        EXPECT_EQ(w.service->requested.size(), 1u);  // no download without a digest
        // The queue is unsubscribed before it and the world are destroyed.
        w.state.unsubscribe(q);
    }
}

}  // namespace
}  // namespace kelm
