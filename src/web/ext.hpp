#pragma once
// The scan push to browser extensions.
#include <boost/asio/awaitable.hpp>
#include <string>

namespace kelm::web {

// Writes one text message to every open extension socket; a socket whose write fails or takes longer
// than the write limit is closed and removed. Returns when every socket has been tried.
boost::asio::awaitable<void> extBroadcast(std::string message);

}  // namespace kelm::web
