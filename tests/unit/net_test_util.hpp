#pragma once
// Local peers for the outbound network tests: a throwaway certificate authority made in-process, a TLS
// server on 127.0.0.1, environment overrides, and a way to run one coroutine to its end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelm::nettest {

namespace asio = boost::asio;
using TlsStream = asio::ssl::stream<asio::ip::tcp::socket>;

struct KeyPair {
    std::string certPem;
    std::string keyPem;
};

// A certificate authority and server certificates it signs. The CA file is written to a temporary folder.
class TestCa {
public:
    explicit TestCa(const std::string& commonName);
    ~TestCa();
    // A server certificate for the given names ("DNS:kelm.test", "IP:127.0.0.1").
    KeyPair issue(const std::vector<std::string>& altNames) const;
    const std::filesystem::path& caFile() const { return caFile_; }

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::filesystem::path dir_, caFile_;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Clears every proxy variable and trusts the given CA file for the life of the object.
struct CleanNetEnv {
    explicit CleanNetEnv(const std::filesystem::path& caFile);
    std::vector<std::unique_ptr<ScopedEnv>> vars;
};

using TlsHandler = std::function<asio::awaitable<void>(std::shared_ptr<TlsStream>)>;
using TcpHandler = std::function<asio::awaitable<void>(std::shared_ptr<asio::ip::tcp::socket>)>;

// Accepts on 127.0.0.1 (an ephemeral port, returned) for as long as the io_context runs, and hands each
// connection to the handler: after the TLS handshake with `cert`, or raw.
unsigned short serveTls(asio::io_context& ioc, const KeyPair& cert, TlsHandler handler);
unsigned short serveTcp(asio::io_context& ioc, TcpHandler handler);

asio::awaitable<void> sleepFor(std::chrono::nanoseconds d);

// Runs `work` on `ioc` until it returns, then stops the context, and gives back its result.
template <class T>
T runUntilDone(asio::io_context& ioc, asio::awaitable<T> work) {
    std::optional<T> out;
    auto wrapper = [](asio::awaitable<T> w, std::optional<T>& o,
                      asio::io_context& c) -> asio::awaitable<void> {
        o.emplace(co_await std::move(w));
        c.stop();
    };
    asio::co_spawn(ioc, wrapper(std::move(work), out, ioc), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    ioc.run();
    return std::move(*out);
}

}  // namespace kelm::nettest
