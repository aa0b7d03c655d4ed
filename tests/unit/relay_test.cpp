// The relay link's cycle (mine result, change of State, pause), re-registration, and what it does with
// the messages of an open link, run against stand-in peers with shortened durations.
#include "pairing/relay.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/log.hpp"
#include "core/state.hpp"

namespace kelm {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
// as_tuple makes awaits hand back the error code instead of throwing. A timer cut short when the
// context stops therefore raises no exception inside the coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// Awaits a steady_timer on the current executor, so the wait counts in real time, not on the
// fixture's ManualClock.
asio::awaitable<void> sleepFor(std::chrono::nanoseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(std::chrono::duration_cast<Steady::duration>(d));
    co_await t.async_wait(kUse);
}

// The three base64url texts of a sealed scan: the ephemeral public point, the nonce, and the
// ciphertext with its tag.
struct Envelope {
    std::string epk, iv, ct;
};

// Seals `plain` to the device key the way a phone does: ECDH with a fresh P-256 key, SHA-256 of the shared
// X coordinate as the AES-256-GCM key, a random 12-byte nonce, the tag after the ciphertext.
Envelope seal(const DeviceKey& to, const std::string& plain) {
    // The device's public text decodes to its 65-byte uncompressed point, which becomes the peer
    // key for ECDH.
    auto pub = base64UrlDecode(to.publicText()).value();
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size()),
        OSSL_PARAM_construct_end(),
    };
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    EVP_PKEY_fromdata_init(pctx);
    EVP_PKEY_fromdata(pctx, &peer, EVP_PKEY_PUBLIC_KEY, params);
    // A new ephemeral key on each call means two seals of the same text give different envelopes.
    EVP_PKEY* eph = EVP_EC_gen("P-256");
    EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, eph, nullptr);
    unsigned char secret[32];
    size_t slen = sizeof secret;
    EVP_PKEY_derive_init(dctx);
    EVP_PKEY_derive_set_peer(dctx, peer);
    // For P-256 the derived secret is the 32-byte X coordinate of the shared point, which is then
    // hashed into the AES key.
    EVP_PKEY_derive(dctx, secret, &slen);
    unsigned char key[32];
    SHA256(secret, slen, key);
    unsigned char iv[12];
    RAND_bytes(iv, sizeof iv);
    // GCM adds no padding, so Update writes plain.size() bytes and Final writes none. The 16 extra
    // bytes hold the tag, which is copied in at offset plain.size().
    std::string ct(plain.size() + 16, '\0');
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, fin = 0;
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key, iv);
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(ct.data()), &n,
                      reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(ct.data()) + n, &fin);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain.size());
    unsigned char epk[65];
    size_t elen = 0;
    // The ephemeral public key comes out in its encoded (uncompressed) form, which fits the
    // 65-byte buffer.
    EVP_PKEY_get_octet_string_param(eph, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, epk, sizeof epk, &elen);
    EVP_CIPHER_CTX_free(c);
    EVP_PKEY_CTX_free(dctx);
    EVP_PKEY_CTX_free(pctx);
    EVP_PKEY_free(eph);
    EVP_PKEY_free(peer);
    return {base64UrlEncode(std::string(reinterpret_cast<char*>(epk), elen)),
            base64UrlEncode(std::string(reinterpret_cast<char*>(iv), sizeof iv)), base64UrlEncode(ct)};
}

// The id member is left out when id is empty, so the test can send a scan that has no id to
// acknowledge.
std::string scanMessage(const std::string& type, const std::string& id, const Envelope& e) {
    std::string idPart = id.empty() ? "" : "\"id\":" + json::quote(id) + ",";
    return "{\"type\":" + json::quote(type) + "," + idPart + "\"epk\":" + json::quote(e.epk) +
           ",\"iv\":" + json::quote(e.iv) + ",\"ct\":" + json::quote(e.ct) + "}";
}

// Records each write together with the State at that moment, so a test can tell whether a write
// came before or after a State change.
struct Write {
    std::string text;
    std::string status;
    std::string scanField;  // "firstName" of the State's scan when the write happened
};

// Returns "" when the State holds no scan, and "?" when the first scan has no firstName. Only the
// first scan is looked at.
std::string scanField(const Snapshot& s) {
    if (!s.scans || s.scans->empty()) return "";
    auto it = s.scans->front().fields.find("firstName");
    return it == s.scans->front().fields.end() ? "?" : it->second;
}

// A scripted link. Each read hands out the next queued message. Once the queue is empty, a read
// waits holdOpen and then reports the link closed, which ends it.
class FakeLink final : public RelayLink {
public:
    FakeLink(State& state, std::deque<std::string> inbound, std::chrono::nanoseconds holdOpen = 0ns,
             bool writesFail = false)
        : state_(state), inbound_(std::move(inbound)), holdOpen_(holdOpen), writesFail_(writesFail) {}

    asio::awaitable<Result<std::string>> read() override {
        // Overwritten on each read, so after the link ends this holds the status seen at the last
        // read.
        statusWhileOpen = state_.snapshot().status;
        if (!inbound_.empty()) {
            std::string m = inbound_.front();
            inbound_.pop_front();
            co_return m;
        }
        // Holding the final read open gives the relay's ping timer time to fire while the link is
        // still up.
        if (holdOpen_ > 0ns) co_await sleepFor(holdOpen_);
        co_return Error{"read: connection closed"};
    }
    asio::awaitable<Status> write(std::string text) override {
        auto s = state_.snapshot();
        writes.push_back({text, s.status, scanField(s)});
        if (writesFail_) co_return Error{"write: broken pipe"};
        co_return Status{};
    }
    // Counts the calls only, so a test can check that a deadline is set before every read.
    void setReadDeadline(std::chrono::nanoseconds) override { ++deadlines; }
    void close() override { closed = true; }

    std::vector<Write> writes;
    int deadlines = 0;
    bool closed = false;
    std::string statusWhileOpen;

private:
    State& state_;
    std::deque<std::string> inbound_;
    std::chrono::nanoseconds holdOpen_;
    bool writesFail_;
};

struct MineCall {
    Steady::time_point at;
    std::string token;
    Snapshot seen;
};

// Scripted peers. mine, registerIdentity and dial each take the front entry of their queue, and
// every call is logged for the assertions. Each registration and dial the relay makes needs one
// entry queued.
class FakePeers final : public RelayPeers {
public:
    FakePeers(asio::io_context& ioc, State& state) : ioc_(ioc), state_(state) {}

    asio::awaitable<Result<MineReply>> mine(const Config& config) override {
        mines.push_back({Steady::now(), config.Token, state_.snapshot()});
        // When the mine script runs out, the io_context is stopped. This is how every run ends.
        // The hour-long sleep never completes, because the stopped context no longer runs it.
        if (mineScript.empty()) {
            ioc_.stop();
            co_await sleepFor(1h);
            co_return Error{"script over"};
        }
        // Resetting pairCode, name and scans before each reply makes a cycle that leaves them
        // alone show "seeded" or "Seed" at the next call.
        if (seedEachCycle) {
            // Fields the cycle may or may not touch, so that each row's changes show.
            Scan seed{state_.clock().now(), {{"firstName", "Seed"}}};
            state_.set([&seed](StateData& d) {
                d.pairCode = "seeded";
                d.name = "seeded";
                d.scans = std::vector<Scan>{seed};
            });
        }
        auto r = mineScript.front();
        mineScript.pop_front();
        co_return r;
    }
    asio::awaitable<Result<Config>> registerIdentity(const DeviceKey& key, State& state) override {
        registeredKeys.push_back(key.publicText());
        bool ok = registerScript.front();
        registerScript.pop_front();
        if (!ok) co_return Error{"hello: refused"};
        // n counts attempts, failed ones included, so the first successful registration gives
        // "NEW-1" and "tok-1".
        std::string n = std::to_string(registeredKeys.size());
        state.set([&n](StateData& d) {
            d.status = "unclaimed";
            d.pairCode = "NEW-" + n;
        });
        Config c;
        c.Token = "tok-" + n;
        co_return c;
    }
    asio::awaitable<Result<std::shared_ptr<RelayLink>>> dial(const Config&) override {
        auto link = dialScript.front();
        dialScript.pop_front();
        if (!link) co_return Error{"dial: connection refused"};
        co_return std::shared_ptr<RelayLink>(link);
    }
    // Each sent message is paired with scanPushJson of the State's first scan at that moment.
    // Equal pairs show the broadcast went out after the scan was stored.
    asio::awaitable<void> extBroadcast(std::string message) override {
        auto s = state_.snapshot();
        std::string expected = s.scans && !s.scans->empty() ? scanPushJson(s.scans->front()) : "";
        broadcasts.push_back({message, expected});
        co_return;
    }
    void openPage() override { ++pages; }

    std::deque<Result<MineReply>> mineScript;
    std::deque<bool> registerScript;
    std::deque<std::shared_ptr<FakeLink>> dialScript;  // null: the dial fails
    bool seedEachCycle = false;

    std::vector<MineCall> mines;
    std::vector<std::string> registeredKeys;
    std::vector<std::pair<std::string, std::string>> broadcasts;  // sent, and the State's scan as a push
    int pages = 0;

private:
    asio::io_context& ioc_;
    State& state_;
};

// The log sink is a plain function pointer, so a global carries it to the current fixture's line
// list.
std::vector<std::string>* gLogLines = nullptr;
void captureLog(std::string_view line) {
    gLogLines->push_back(std::string(line));
}

class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        gLogLines = &logLines;
        setLogSink(&captureLog);
    }
    void TearDown() override {
        setLogSink(nullptr);
        gLogLines = nullptr;
    }

    // Starts the relay with token "tok-0" and runs the context for up to 20 s. The context only
    // counts as stopped if FakePeers stopped it when the mine script ran out. A timeout means the
    // relay stalled somewhere in between.
    void run(FakePeers& peers, const DeviceKey& key, RelayTimings t) {
        Config c;
        c.Token = "tok-0";
        asio::co_spawn(ioc, relay(c, key, state, peers, t), asio::detached);
        ioc.run_for(20s);
        ASSERT_TRUE(ioc.stopped()) << "the script did not run to its end";
    }

    // The State's clock only moves when a test advances it. Pauses between cycles are therefore
    // measured with Steady instead.
    ManualClock clock{TimePoint{} + 1000h};
    State state{clock};
    asio::io_context ioc;
    std::vector<std::string> logLines;
    DeviceKey key = DeviceKey::generate().value();
};

// Each row is one cycle: one mine reply, plus the registration and dial it leads to. Its results
// are read from the State and token seen at the next mine call.
TEST_F(Relay, CycleTable) {
    const auto shortPause = 30ms, longPause = 300ms;
    struct Row {
        std::string name;
        Result<MineReply> mine;
        int registration;  // -1: not asked, 0: fails, 1: succeeds
        int dial;          // -1: not asked, 0: fails, 1: opens and ends at once
        // The State seen by the next cycle, and the pause before it.
        std::string status, pairCode, nameAfter;
        bool scansKept;
        std::chrono::milliseconds pause;
        std::string nextToken;
    };
    // Only the exact "unclaimed" takes the reply's pairCode and clears scans. "gone" registers a
    // fresh key, and a failed registration leaves the token from the earlier success. Any other
    // status, empty included, is treated as claimed: it takes the reply's name and dials. Failures
    // pause for the longer time, except a failed registration and a link that ends normally.
    const std::vector<Row> rows = {
        {"mine fails", Error{"timed out"}, -1, -1, "offline", "seeded", "seeded", true, longPause, "tok-0"},
        {"unclaimed", MineReply{"unclaimed", "ABC-123", "ignored"}, -1, -1, "unclaimed", "ABC-123", "seeded",
         false, shortPause, "tok-0"},
        {"gone, registered anew", MineReply{"gone", "", ""}, 1, -1, "unclaimed", "NEW-1", "seeded", false,
         shortPause, "tok-1"},
        {"gone, registration fails", MineReply{"gone", "", ""}, 0, -1, "offline", "seeded", "seeded", false,
         shortPause, "tok-1"},
        {"claimed, dial fails", MineReply{"claimed", "P", "Kitchen"}, -1, 0, "offline", "seeded", "Kitchen",
         true, longPause, "tok-1"},
        {"empty status is claimed, link ends", MineReply{"", "", ""}, -1, 1, "offline", "seeded", "", true,
         shortPause, "tok-1"},
        {"unclaimed compares exactly", MineReply{"Unclaimed", "X", "Desk"}, -1, 0, "offline", "seeded",
         "Desk", true, longPause, "tok-1"},
    };
    FakePeers peers(ioc, state);
    peers.seedEachCycle = true;
    std::vector<std::shared_ptr<FakeLink>> links;
    // Builds the scripts in row order. Only rows that reach a registration or dial queue an entry
    // for it.
    for (const auto& r : rows) {
        peers.mineScript.push_back(r.mine);
        if (r.registration >= 0) peers.registerScript.push_back(r.registration == 1);
        if (r.dial == 0) peers.dialScript.push_back(nullptr);
        if (r.dial == 1) {
            links.push_back(std::make_shared<FakeLink>(state, std::deque<std::string>{}));
            peers.dialScript.push_back(links.back());
        }
    }
    RelayTimings t;
    t.pause = shortPause;
    t.pauseAfterError = longPause;
    t.readDeadline = 10s;
    t.pingInterval = 10s;
    run(peers, key, t);

    // One mine call per row, plus the final call that finds the script empty and stops the run.
    ASSERT_EQ(peers.mines.size(), rows.size() + 1);
    EXPECT_EQ(peers.mines[0].token, "tok-0");
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& r = rows[i];
        const auto& next = peers.mines[i + 1];
        EXPECT_EQ(next.seen.status, r.status) << r.name;
        EXPECT_EQ(next.seen.pairCode, r.pairCode) << r.name;
        EXPECT_EQ(next.seen.name, r.nameAfter) << r.name;
        EXPECT_EQ(scanField(next.seen), r.scansKept ? "Seed" : "") << r.name;
        EXPECT_EQ(next.token, r.nextToken) << r.name;
        // The gap between two mine calls is at least the row's pause. A short pause must also stay
        // under the long one, so the two kinds cannot be confused.
        auto gap = next.at - peers.mines[i].at;
        EXPECT_GE(gap, r.pause) << r.name;
        if (r.pause == shortPause) {
            EXPECT_LT(gap, longPause) << r.name;
        }
    }
    // Each re-registration has a key pair of its own; only the successful one opens the page.
    ASSERT_EQ(peers.registeredKeys.size(), 2u);
    EXPECT_NE(peers.registeredKeys[0], peers.registeredKeys[1]);
    EXPECT_NE(peers.registeredKeys[0], key.publicText());
    EXPECT_EQ(peers.pages, 1);
    ASSERT_EQ(links.size(), 1u);
    // Read while the link was open, so the State must say online then. It turns offline once the
    // link ends.
    EXPECT_EQ(links[0]->statusWhileOpen, "online");
    EXPECT_TRUE(links[0]->closed);
    // No cycle in the table, failures included, writes a log line.
    EXPECT_TRUE(logLines.empty());
}

TEST_F(Relay, HandlesMessagesOfAnOpenLink) {
    auto ann = seal(key, R"({"firstName":"Ann"})");
    auto bob = seal(key, R"({"firstName":"Bob","note":"<b>&"})");
    auto numbers = seal(key, R"({"firstName":"Num","age":42})");
    auto other = DeviceKey::generate().value();
    auto wrongKey = seal(other, R"({"firstName":"Eve"})");
    // Only s2 and s3 get an acknowledgement, so every other message here (pong, ping, renames, the
    // Scan-typed, id-less, non-string-id, hello and numeric-field ones) produces no write. Member
    // names match without case, so the "TYPE"/"Name" rename applies.
    const std::deque<std::string> inbound = {
        "pong",
        "ping",
        R"({"type":"rename","name":""})",
        R"({"TYPE":"rename","Name":"Desk"})",
        scanMessage("Scan", "x1", ann),
        R"({"type":"scan","id":7})",
        R"({"type":"hello","id":"x2"})",
        scanMessage("scan", "s1", numbers),
        scanMessage("scan", "s2", wrongKey),
        scanMessage("scan", "", ann),
        scanMessage("scan", "s3", bob),
    };
    FakePeers peers(ioc, state);
    peers.mineScript = {MineReply{"claimed", "", "Front"}};
    auto link = std::make_shared<FakeLink>(state, inbound);
    peers.dialScript = {link};
    clock.advance(1h);  // the scan's stamp must differ from the State's creation time
    RelayTimings t;
    t.pause = 10ms;
    t.pingInterval = 10s;
    run(peers, key, t);

    ASSERT_EQ(link->writes.size(), 2u);
    // The acknowledgement is compact JSON with members in sorted order, ended by a newline. s2
    // could not be decrypted, so ok is false.
    EXPECT_EQ(link->writes[0].text, "{\"id\":\"s2\",\"ok\":false,\"type\":\"ack\"}\n");
    EXPECT_EQ(link->writes[1].text, "{\"id\":\"s3\",\"ok\":true,\"type\":\"ack\"}\n");
    EXPECT_EQ(link->writes[1].scanField, "Ann") << "the acknowledgement goes out before the State changes";
    // One deadline per read: eleven messages, then the read that reports the link closed.
    EXPECT_EQ(link->deadlines, 1 + static_cast<int>(inbound.size()));
    EXPECT_TRUE(link->closed);

    ASSERT_EQ(peers.broadcasts.size(), 2u);
    // Every broadcast must equal the push form of the scan the State held at that moment. Two
    // broadcasts mean two scans were stored: one of Ann's and Bob's.
    for (const auto& [sent, stored] : peers.broadcasts) EXPECT_EQ(sent, stored);
    EXPECT_NE(peers.broadcasts[1].first.find("\"firstName\":\"Bob\""), std::string::npos);
    EXPECT_NE(peers.broadcasts[1].first.find("\\u003cb\\u003e\\u0026"), std::string::npos);

    ASSERT_EQ(peers.mines.size(), 2u);
    const auto& after = peers.mines[1].seen;
    // After the link ends, the State is offline and keeps the last rename. Only the latest scan is
    // held, with its string fields, stamped at the clock's current time.
    EXPECT_EQ(after.status, "offline");
    EXPECT_EQ(after.name, "Desk");
    ASSERT_TRUE(after.scans.has_value());
    ASSERT_EQ(after.scans->size(), 1u);
    EXPECT_EQ(after.scans->front().fields, (json::Fields{{"firstName", "Bob"}, {"note", "<b>&"}}));
    EXPECT_EQ(after.scans->front().at, clock.now());
    // The clock has not moved since Bob's scan was stamped, so the time since the last scan is
    // exactly zero.
    EXPECT_EQ(state.sinceLastScan(), 0ns);

    // The only log line comes from the envelope sealed to another key.
    ASSERT_EQ(logLines.size(), 1u);
    EXPECT_NE(logLines[0].find(" decrypt failed: "), std::string::npos) << logLines[0];
}

TEST_F(Relay, PingsWhileTheLinkIsOpenAndStopsAfter) {
    struct Case {
        std::string name;
        bool writesFail;
        size_t minPings, maxPings;
    };
    const std::vector<Case> cases = {
        {"every interval until the link ends", false, 2, 4},
        {"stops at the first failed write", true, 1, 1},
    };
    for (const auto& c : cases) {
        // Each case gets its own io_context, because the script's end stops whichever context it
        // runs on. The fixture's State is shared across cases.
        asio::io_context local;
        FakePeers peers(local, state);
        peers.mineScript = {MineReply{"claimed", "", ""}};
        // Open for 170 ms: pings at 50, 100 and 150 ms; the 200 ms pause after the link would show any more.
        auto link = std::make_shared<FakeLink>(state, std::deque<std::string>{}, 170ms, c.writesFail);
        peers.dialScript = {link};
        RelayTimings t;
        t.pause = 200ms;
        t.pingInterval = 50ms;
        Config cfg;
        asio::co_spawn(local, relay(cfg, key, state, peers, t), asio::detached);
        local.run_for(10s);
        ASSERT_TRUE(local.stopped()) << c.name;
        // Two to four pings leave room for timer jitter around the 50 ms steps. When writes fail,
        // the first failed ping must stop any more from being sent.
        EXPECT_GE(link->writes.size(), c.minPings) << c.name;
        EXPECT_LE(link->writes.size(), c.maxPings) << c.name;
        for (const auto& w : link->writes) {
            EXPECT_EQ(w.text, "ping") << c.name;
            // Every ping is the plain text "ping", written while the State says online.
            EXPECT_EQ(w.status, "online") << c.name;
        }
    }
}

}  // namespace
}  // namespace kelm
