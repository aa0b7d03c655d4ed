/*
 * Assembles the update environment: blocking work runs on the given executor, fetches go through
 * net::fetch, and the service base address and the program's shared state are attached.
 */
#include "core/state.hpp"
#include "install/update.hpp"

namespace kelm {

UpdateEnv programUpdateEnv(boost::asio::any_io_executor blocking) {
    UpdateEnv env;
    env.blocking = std::move(blocking);
    env.fetch = [](net::HttpRequest req, net::FetchOptions opts) {
        return net::fetch(std::move(req), std::move(opts));
    };
    env.serviceBase = net::serviceBase();
    env.state = &appState();
    return env;
}

}  // namespace kelm
