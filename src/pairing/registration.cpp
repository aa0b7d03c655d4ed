/*
 * Builds and interprets the pairing service's hello and mine exchanges and runs them over HTTP.
 * registerIdentity posts the public key, takes the token, id and pairing code from the reply body,
 * shows the code through State, and only then saves the Config. mine sends the token as a bearer
 * credential and maps a 401 to the status "gone" without reading the body. The shorter overloads
 * fill in the service base and config path and forward to the longer ones.
 */
#include "pairing/registration.hpp"

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <utility>

#include "core/constants.hpp"
#include "core/json.hpp"
#include "core/state.hpp"
#include "net/http_client.hpp"

namespace kelm {

std::string helloBody(const DeviceKey& key) {
    boost::json::object o;
    o["platform"] = kPlatformName;
    o["pubkey"] = key.publicText();
    o["version"] = kAppVersion;
    return json::write(o);
}

Result<HelloReply> decodeHello(std::string_view body) {
    HelloReply r;
    auto st = json::decodeStrings(
        body, {{"kelmId", &r.kelmId}, {"token", &r.token}, {"pairCode", &r.pairCode}, {"error", &r.error}});
    if (!st) return wrap("hello reply", st.error());
    // The service's own error text is returned unchanged, without a prefix.
    if (!r.error.empty()) return Error{r.error};
    return r;
}

Result<MineReply> decodeMine(unsigned httpStatus, std::string_view body) {
    // A 401 yields status "gone" with an empty pairCode and name; the body is ignored.
    if (httpStatus == 401) return MineReply{"gone", "", ""};
    MineReply r;
    auto st =
        json::decodeStrings(body, {{"status", &r.status}, {"pairCode", &r.pairCode}, {"name", &r.name}});
    if (!st) return wrap("mine reply", st.error());
    return r;
}

boost::asio::awaitable<Result<Config>> registerIdentity(DeviceKey key, State& state) {
    std::string base = net::serviceBase();
    std::filesystem::path file = configPath();
    co_return co_await registerIdentity(std::move(key), state, std::move(base), std::move(file));
}

boost::asio::awaitable<Result<Config>> registerIdentity(DeviceKey key, State& state, std::string serviceBase,
                                                        std::filesystem::path configFile) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = serviceBase + "/api/kelms/hello";
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = helloBody(key);
    auto resp = co_await net::fetch(std::move(req));
    if (!resp) co_return resp.error();

    // The status code says nothing here: the body decides.
    auto hello = decodeHello(resp->body);
    if (!hello) co_return hello.error();

    // Field order follows Config: token, id, then the private and public key texts.
    Config config{hello->token, hello->kelmId, key.privateText(), key.publicText()};
    // Both key texts come back empty when encoding fails, which counts as a failed registration.
    if (config.PrivKey.empty() || config.PubKey.empty()) co_return Error{"encode device key failed"};

    // The new code is shown even when the save below fails; the caller then retries.
    const std::string pairCode = hello->pairCode;
    state.set([&](StateData& d) {
        d.status = "unclaimed";
        d.pairCode = pairCode;
    });

    if (auto st = saveConfig(config, configFile); !st) co_return wrap("save config", st.error());
    co_return config;
}

boost::asio::awaitable<Result<MineReply>> mine(Config config) {
    std::string base = net::serviceBase();
    co_return co_await mine(std::move(config), std::move(base));
}

boost::asio::awaitable<Result<MineReply>> mine(Config config, std::string serviceBase) {
    net::HttpRequest req;
    req.method = "GET";
    req.url = serviceBase + "/api/kelms/mine";
    req.headers.emplace_back("Authorization", "Bearer " + config.Token);

    // A 401 ends the exchange as soon as the status line is in: its body is never read.
    bool gone = false;
    net::FetchOptions opts;
    // Returning an Error from onStatus makes fetch stop after the status line. The flag tells that
    // stop apart from a network failure.
    opts.onStatus = [&gone](unsigned status) -> Status {
        if (status != 401) return {};
        gone = true;
        return Error{"identity gone"};
    };
    auto resp = co_await net::fetch(std::move(req), std::move(opts));
    // Checked before resp, since the deliberate stop also makes fetch return an error.
    if (gone) co_return decodeMine(401, "");
    if (!resp) co_return resp.error();
    co_return decodeMine(resp->status, resp->body);
}

}  // namespace kelm
