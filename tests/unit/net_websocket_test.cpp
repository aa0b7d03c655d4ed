// The relay socket client against a local TLS WebSocket server: the opening and its limit, what the
// handshake carries, whole messages under a cap, the read deadline, serialised writes and closing.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <set>
#include <string>
#include <vector>

#include "net/websocket_client.hpp"
#include "net_test_util.hpp"

namespace kelm::nettest {
namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using Ws = websocket::stream<TlsStream&>;
// Errors come back as values, so the server coroutines can stop on a failure instead of throwing
// out of a detached coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// What the server saw during one session. It is shared by pointer between the server coroutines
// and the test, which reads it after the io_context has stopped.
struct ServerLog {
    std::string target;
    std::set<std::string> headerNames;
    std::vector<std::string> received;
    std::string readEnd;  // how the server's reading ended
};

using WsHandler = std::function<asio::awaitable<void>(std::shared_ptr<Ws>, std::shared_ptr<ServerLog>)>;

// Accepts the WebSocket handshake, records it, and lets `handler` drive the session.
unsigned short serveWs(asio::io_context& ioc, const KeyPair& cert, std::shared_ptr<ServerLog> log,
                       WsHandler handler) {
    // The HTTP upgrade request is read by hand first, so its target and header names can be
    // recorded before the WebSocket accept. Header names are lowercased so the comparison with the
    // expected set ignores case.
    return serveTls(ioc, cert, [log, handler](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        auto [ec, n] = co_await http::async_read(*s, buf, req, kUse);
        if (ec) co_return;
        log->target = std::string(req.target());
        for (const auto& f : req) {
            std::string name(f.name_string());
            std::transform(name.begin(), name.end(), name.begin(),
                           [](unsigned char c) { return std::tolower(c); });
            log->headerNames.insert(name);
        }
        // The deleter captures the TLS stream pointer. Ws holds only a reference to that stream,
        // so this keeps the stream alive for as long as the Ws.
        auto ws = std::shared_ptr<Ws>(new Ws(*s), [s](Ws* p) { delete p; });
        // Accepting with the request already read completes the upgrade without reading it again.
        auto [aec] = co_await ws->async_accept(req, kUse);
        if (aec) co_return;
        co_await handler(ws, log);
    });
}

// Reads until the client goes away and records how.
asio::awaitable<void> drain(std::shared_ptr<Ws> ws, std::shared_ptr<ServerLog> log) {
    // Each message gets a fresh buffer, so each entry holds exactly one message.
    // websocket::error::closed means the peer sent a close frame; any other error, such as end of
    // stream, is recorded as the connection ending.
    for (;;) {
        boost::beast::flat_buffer b;
        auto [ec, n] = co_await ws->async_read(b, kUse);
        if (ec) {
            log->readEnd = ec == websocket::error::closed ? "close frame" : "connection ended";
            co_return;
        }
        log->received.push_back(boost::beast::buffers_to_string(b.data()));
    }
}

asio::awaitable<void> send(std::shared_ptr<Ws> ws, std::string text, bool binary = false) {
    // binary() sets the opcode for this write and later ones on the stream, so every call sets it
    // explicitly.
    ws->binary(binary);
    co_await ws->async_write(asio::buffer(text), kUse);
}

class NetWebSocket : public ::testing::Test {
protected:
    TestCa ca{"Kelm Test CA"};
    CleanNetEnv env{ca.caFile()};
    KeyPair cert = ca.issue({"DNS:localhost", "IP:127.0.0.1"});
    asio::io_context ioc;
    std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();

    // The default path carries a token and a version query, so tests can check that both reach the
    // server unchanged.
    std::string url(unsigned short port, const std::string& rest = "/api/kelms/ws?token=tok&v=0.1.9") {
        return "wss://127.0.0.1:" + std::to_string(port) + rest;
    }
};

// The server sends a text message, then a binary one containing a zero byte, and the client must
// return both intact. The exact header set shows the client's handshake carries only these five
// headers.
TEST_F(NetWebSocket, HandshakeCarriesNothingExtra) {
    auto port = serveWs(ioc, cert, log,
                        [](std::shared_ptr<Ws> ws, std::shared_ptr<ServerLog> l) -> asio::awaitable<void> {
                            co_await send(ws, "text one");
                            // The explicit length 4 keeps the embedded zero byte, which the
                            // C-string constructor would cut off.
                            co_await send(ws, std::string("\x01\x02\x00\x03", 4), true);
                            co_await drain(ws, l);
                        });
    auto got = runUntilDone(ioc, [&]() -> asio::awaitable<std::vector<std::string>> {
        std::string u = url(port);
        auto ws = co_await net::WebSocket::dial(u);
        // A dial failure comes back as a one-element vector, so the assertion below prints its
        // text.
        if (!ws) co_return std::vector<std::string>{"dial: " + ws.error().text};
        std::vector<std::string> out;
        for (int i = 0; i < 2; ++i) {
            auto m = co_await ws.value()->read();
            out.push_back(m ? m.value() : "error: " + m.error().text);
        }
        co_return out;
    }());
    ASSERT_EQ(got.size(), 2u) << got[0];
    EXPECT_EQ(got[0], "text one");
    EXPECT_EQ(got[1], std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(log->target, "/api/kelms/ws?token=tok&v=0.1.9");
    const std::set<std::string> want = {"host", "upgrade", "connection", "sec-websocket-key",
                                        "sec-websocket-version"};
    EXPECT_EQ(log->headerNames, want);
}

// Each case dials with a 300 ms open timeout. It must fail with the expected text, must never echo
// the token, and must end well under 3 s even though the servers hold their connections for 10 s.
TEST_F(NetWebSocket, DialFailures) {
    // Answers the upgrade with 403 and then keeps the socket open, so the failure has to come from
    // the status code, not from a closed connection.
    auto declining = serveTls(ioc, cert, [](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> {
        boost::beast::flat_buffer buf;
        http::request<http::string_body> req;
        co_await http::async_read(*s, buf, req, kUse);
        std::string no = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        co_await asio::async_write(*s, asio::buffer(no), kUse);
        co_await sleepFor(10s);
    });
    // Plain TCP that never speaks TLS, so the client's TLS handshake can only end by its timeout.
    auto silent = serveTcp(ioc, [](std::shared_ptr<asio::ip::tcp::socket> s) -> asio::awaitable<void> {
        co_await sleepFor(10s);
        s->close();
    });
    auto mute = serveTls(ioc, cert, [](std::shared_ptr<TlsStream> s) -> asio::awaitable<void> {
        co_await sleepFor(10s);  // TLS done, the handshake request never answered
        s->next_layer().close();
    });
    struct Case {
        std::string name, url, error;
    };
    const std::vector<Case> cases = {
        {"declined", url(declining, "/api/kelms/ws?token=SECRET&v=0.1.9"), "handshake: status 403"},
        {"TLS never answered", url(silent, "/ws?token=SECRET"), "tls handshake: timed out"},
        {"handshake never answered", url(mute, "/ws?token=SECRET"), "handshake: timed out"},
        {"nothing listening", url(1, "/ws?token=SECRET"), "connect 127.0.0.1:1"},
        {"not wss", "https://127.0.0.1:1/ws?token=SECRET", "unsupported scheme"},
    };
    for (const auto& c : cases) {
        net::DialOptions opts;
        opts.openTimeout = 300ms;
        auto start = std::chrono::steady_clock::now();
        auto r = runUntilDone(ioc, net::WebSocket::dial(c.url, opts));
        // runUntilDone stops the shared io_context, and without restart() the next run() would
        // return at once.
        ioc.restart();
        auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_NE(r.error().text.find(c.error), std::string::npos) << c.name << ": " << r.error().text;
        // Every URL puts SECRET in the query; this checks the error text never includes it.
        EXPECT_EQ(r.error().text.find("SECRET"), std::string::npos) << c.name << ": " << r.error().text;
        // The bound is far above 300 ms but well below the servers' 10 s sleeps, which shows the
        // client's timeout ended the dial, not the peer.
        EXPECT_LT(took, 3s) << c.name;
    }
}

// Pings come every 40 ms, but they are control frames that read() never returns, so they must not
// extend the 200 ms deadline. Only data messages, after which the loop renews the deadline, keep
// the reader going for the full 600 ms.
TEST_F(NetWebSocket, ReadDeadlineIsRenewedOnlyByTheCaller) {
    struct Case {
        std::string name;
        std::chrono::milliseconds serverEvery;  // 0: the server stays silent
        bool dataMessages;                      // else pings, which never reach the reader
        bool expectTimeout;
    };
    const std::vector<Case> cases = {
        {"silence", 0ms, false, true},
        {"pings only", 40ms, false, true},
        {"data messages", 40ms, true, false},
    };
    for (const auto& c : cases) {
        // Each case gets its own io_context, so the previous case's server coroutines, still
        // sleeping, are dropped along with it.
        asio::io_context local;
        auto port = serveWs(local, cert, log,
                            [c](std::shared_ptr<Ws> ws, std::shared_ptr<ServerLog>) -> asio::awaitable<void> {
                                if (c.serverEvery == 0ms) {
                                    co_await sleepFor(10s);
                                    co_return;
                                }
                                for (int i = 0; i < 100; ++i) {
                                    co_await sleepFor(c.serverEvery);
                                    if (c.dataMessages) {
                                        co_await send(ws, "m");
                                    } else {
                                        websocket::ping_data none;
                                        // A failed ping means the client has gone, so the server
                                        // loop stops.
                                        auto [ec] = co_await ws->async_ping(none, kUse);
                                        if (ec) co_return;
                                    }
                                }
                            });
        // Reads for up to 600 ms with a 200 ms deadline, renewed after every message as the relay does.
        auto outcome = runUntilDone(local, [&]() -> asio::awaitable<std::string> {
            std::string u = url(port);
            auto ws = co_await net::WebSocket::dial(u);
            if (!ws) co_return "dial: " + ws.error().text;
            auto start = std::chrono::steady_clock::now();
            ws.value()->setReadDeadline(200ms);
            while (std::chrono::steady_clock::now() - start < 600ms) {
                auto m = co_await ws.value()->read();
                if (!m) {
                    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start);
                    // Elapsed time is rounded down to whole hundreds of milliseconds; for example
                    // 237 ms is reported as "200 ms". This lets the expected string absorb
                    // scheduling jitter.
                    co_return m.error().text + " after " + std::to_string(ms.count() / 100) + "00 ms";
                }
                ws.value()->setReadDeadline(200ms);
            }
            co_return "alive";
        }());
        if (c.expectTimeout) {
            EXPECT_EQ(outcome, "read: timed out after 200 ms") << c.name;
        } else {
            EXPECT_EQ(outcome, "alive") << c.name;
        }
    }
}

TEST_F(NetWebSocket, MessageOverTheCapEndsReading) {
    // 1024 equals the cap and must pass; 1025 is one byte over.
    for (size_t size : {size_t{1024}, size_t{1025}}) {
        asio::io_context local;
        auto port =
            serveWs(local, cert, log,
                    [size](std::shared_ptr<Ws> ws, std::shared_ptr<ServerLog> l) -> asio::awaitable<void> {
                        co_await send(ws, std::string(size, 'z'));
                        // The trailing "after" shows that an oversize message ends reading rather
                        // than being skipped. For 1024 the client gets "1024" then "5"; for 1025
                        // the loop stops after the first error.
                        co_await send(ws, "after");
                        co_await drain(ws, l);
                    });
        auto got = runUntilDone(local, [&]() -> asio::awaitable<std::vector<std::string>> {
            net::DialOptions opts;
            opts.maxMessage = 1024;
            std::string u = url(port);
            auto ws = co_await net::WebSocket::dial(u, opts);
            std::vector<std::string> out;
            if (!ws) co_return out;
            // The deadline makes a stuck read fail instead of hanging the test.
            ws.value()->setReadDeadline(2s);
            for (int i = 0; i < 2; ++i) {
                auto m = co_await ws.value()->read();
                out.push_back(m ? std::to_string(m->size()) : "error");
                if (!m) break;
            }
            co_return out;
        }());
        std::vector<std::string> want =
            size <= 1024 ? std::vector<std::string>{"1024", "5"} : std::vector<std::string>{"error"};
        EXPECT_EQ(got, want) << size;
    }
}

// Three concurrent 512 KiB writes must arrive as three whole messages. close() must then drop the
// connection without sending a close frame, which fails both the pending read and any later write.
TEST_F(NetWebSocket, WritesTakeTurnsAndCloseSendsNoCloseFrame) {
    auto port = serveWs(ioc, cert, log,
                        [](std::shared_ptr<Ws> ws, std::shared_ptr<ServerLog> l) -> asio::awaitable<void> {
                            co_await drain(ws, l);
                        });
    auto afterClose = runUntilDone(ioc, [&]() -> asio::awaitable<std::string> {
        std::string u = url(port);
        auto dialed = co_await net::WebSocket::dial(u);
        if (!dialed) co_return "dial: " + dialed.error().text;
        auto ws = dialed.value();
        // Three large writers at once: each message must arrive whole.
        auto ex = co_await asio::this_coro::executor;
        // done is touched only on the io_context's single running thread, so a plain int is
        // enough.
        int done = 0;
        for (char ch : {'a', 'b', 'c'}) {
            asio::co_spawn(
                ex,
                [ws, ch, &done]() -> asio::awaitable<void> {
                    // A message this size needs many partial socket writes, which gives
                    // unserialised writers room to interleave.
                    std::string big(512 * 1024, ch);
                    co_await ws->writeText(std::move(big));
                    ++done;
                },
                asio::detached);
        }
        while (done < 3) co_await sleepFor(10ms);
        // Gives the server time to read all three messages before the connection is closed.
        co_await sleepFor(100ms);
        ws->setReadDeadline(5s);
        asio::co_spawn(
            ex,
            [ws]() -> asio::awaitable<void> {
                // The delay lets read() below start waiting first, so close() lands on a read that
                // is already pending.
                co_await sleepFor(50ms);
                ws->close();
            },
            asio::detached);
        auto m = co_await ws->read();  // pending when close() comes
        auto w = co_await ws->writeText("late");
        // Gives the server time to notice the dropped connection before the test inspects its log.
        co_await sleepFor(100ms);
        co_return std::string(m ? "read ok" : "read failed") + ", " + (w ? "write ok" : "write failed");
    }());
    EXPECT_EQ(afterClose, "read failed, write failed");
    ASSERT_EQ(log->received.size(), 3u);
    std::set<char> firsts;
    for (const auto& m : log->received) {
        EXPECT_EQ(m.size(), 512u * 1024u);
        // Each message is one repeated character, so any other character inside it means frames
        // from different writers were mixed.
        EXPECT_EQ(m.find_first_not_of(m[0]), std::string::npos) << "message interleaved";
        firsts.insert(m[0]);
    }
    EXPECT_EQ(firsts, (std::set<char>{'a', 'b', 'c'}));
    // "connection ended" rather than "close frame" shows that close() sent no close frame.
    EXPECT_EQ(log->readEnd, "connection ended");
}

}  // namespace
}  // namespace kelm::nettest
