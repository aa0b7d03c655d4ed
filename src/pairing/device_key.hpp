#pragma once
// The device key: a P-256 key pair whose public half the pairing service knows and phones seal scans to.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace kelm {

// Base64url without padding (RFC 4648 section 5). Decoding refuses "=", "+", "/" and stray characters.
std::string base64UrlEncode(std::string_view bytes);
Result<std::string> base64UrlDecode(std::string_view text);

class DeviceKey {
public:
    // A fresh key pair from the system's secure random source.
    static Result<DeviceKey> generate();
    // From the private-key text: 43 characters of base64url, a 32-byte big-endian scalar in [1, n-1].
    static Result<DeviceKey> fromPrivateText(std::string_view text);

    std::string privateText() const;  // 43 characters
    std::string publicText() const;   // 87 characters: the uncompressed point 04 || X || Y
    EVP_PKEY* pkey() const { return key_.get(); }

private:
    explicit DeviceKey(EVP_PKEY* k);
    std::shared_ptr<EVP_PKEY> key_;
};

}  // namespace kelm
