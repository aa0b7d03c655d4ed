#pragma once
// The pairing service's identity operations: hello (registration) and mine (what became of the identity).
#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/error.hpp"
#include "pairing/device_key.hpp"

namespace kelm {

class State;

struct HelloReply {
    std::string kelmId, token, pairCode, error;
};
struct MineReply {
    std::string status, pairCode, name;  // status "gone" when the service answered 401
};

// The hello body: {"platform":"windows","pubkey":…,"version":"0.1.9"}.
std::string helloBody(const DeviceKey& key);
// Decodes a hello reply body; a non-empty `error` member becomes the error, with exactly its text.
Result<HelloReply> decodeHello(std::string_view body);
// Interprets a mine reply: 401 is "gone" whatever the body; otherwise the body decoded.
Result<MineReply> decodeMine(unsigned httpStatus, std::string_view body);

// Registers the device key (`register` in the design): sends hello, shows the new pairing code in the
// State ("unclaimed"), and saves the Config. Any error, a failed save included, means failure.
// The service base and the file default to net::serviceBase() and configPath().
boost::asio::awaitable<Result<Config>> registerIdentity(DeviceKey key, State& state);
boost::asio::awaitable<Result<Config>> registerIdentity(DeviceKey key, State& state, std::string serviceBase,
                                                        std::filesystem::path configFile);

// Asks the service what became of the identity.
boost::asio::awaitable<Result<MineReply>> mine(Config config);
boost::asio::awaitable<Result<MineReply>> mine(Config config, std::string serviceBase);

}  // namespace kelm
