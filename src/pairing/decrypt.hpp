#pragma once
// Opens a scan envelope sealed to the device key: ECDH P-256, SHA-256 of the shared X coordinate as the
// AES-256-GCM key, a 12-byte nonce, the 16-byte tag at the end of the ciphertext, no additional data.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "pairing/device_key.hpp"

namespace kelm {

Result<std::string> decrypt(const DeviceKey& key, std::string_view epk, std::string_view iv,
                            std::string_view ct);

}  // namespace kelm
