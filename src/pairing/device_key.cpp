/*
 * Holds the device's P-256 key pair and the unpadded base64url codec used for its text forms and
 * for envelope fields. A key is either generated fresh or rebuilt from a 32-byte private scalar,
 * whose public point is recomputed here rather than read from outside. Both paths end in a
 * DeviceKey that owns the EVP_PKEY through a shared_ptr with EVP_PKEY_free, so copies share one
 * key. privateText and publicText turn the key back into text and return an empty string on
 * failure.
 */
#include "pairing/device_key.hpp"
#include "pairing/openssl_ptr.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <array>
#include <memory>

namespace kelm {
namespace {

// Index 0 to 63 maps a sextet to its base64url character; sextet below is the inverse mapping.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr size_t kScalarBytes = 32;
constexpr size_t kPointBytes = 65;

// Value of a base64url character, or -1.
int sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

using ossl::BnPtr;
using ossl::GroupPtr;
using ossl::PointPtr;

// Holds secret bytes and wipes them when it goes.
struct SecretBytes {
    std::string bytes;
    ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Builds a P-256 key pair from a validated scalar: the public point is derived here, never taken from
// outside.
Result<EVP_PKEY*> keyFromScalar(const BIGNUM* priv) {
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return Error{"P-256 unavailable"};
    PointPtr pub(EC_POINT_new(group.get()));
    std::array<unsigned char, kPointBytes> point{};
    // The public point is priv times the group generator, and its uncompressed encoding must be
    // exactly 65 bytes.
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv, nullptr, nullptr, nullptr) != 1 ||
        EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point.data(), point.size(),
                           nullptr) != kPointBytes) {
        return Error{"cannot derive the public key"};
    }
    // The builder carries the group name, the private scalar and the derived public point, so
    // fromdata creates a full key pair.
    ossl::ParamBldPtr bld(OSSL_PARAM_BLD_new());
    if (!bld ||
        OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) != 1 ||
        OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv) != 1 ||
        OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) !=
            1) {
        return Error{"cannot build the key"};
    }
    ossl::ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return Error{"cannot build the key"};
    }
    // Ownership of the raw key passes to the caller, which wraps it in a DeviceKey.
    return key;
}

}  // namespace

std::string base64UrlEncode(std::string_view bytes) {
    std::string out;
    // The unpadded length is ceil(4n/3). For example, 32 bytes give (128 + 2) / 3 = 43 characters
    // and 65 bytes give 87.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes pack into 24 bits and leave as four 6-bit indices, high bits first.
        uint32_t v =
            uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    // A leftover of one byte yields two characters and a leftover of two bytes yields three; no
    // '=' padding is written.
    size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[v >> 18]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        if (rest == 2) out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
}

Result<std::string> base64UrlDecode(std::string_view text) {
    const Error bad{"not base64url"};
    // One character alone carries only six bits: no byte ends there.
    if (text.size() % 4 == 1) return bad;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : text) {
        int v = sextet(c);
        if (v < 0) return bad;
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        // Whenever eight or more bits are pending, the top eight leave as a byte. acc keeps
        // shifting, but only its low bits are ever read.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(char((acc >> bits) & 0xFF));
        }
    }
    // The canonical encoding leaves the unused low bits of the last character at zero.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad;
    return out;
}

DeviceKey::DeviceKey(EVP_PKEY* k) : key_(k, EVP_PKEY_free) {}

Result<DeviceKey> DeviceKey::generate() {
    // The default provider draws from the operating system's random source.
    EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
    if (!k) return Error{"generate P-256 key: no secure random bytes or no P-256"};
    return DeviceKey(k);
}

Result<DeviceKey> DeviceKey::fromPrivateText(std::string_view text) {
    // Error texts here never quote the input: it is the private key.
    auto raw = base64UrlDecode(text);
    if (!raw) return Error{"private key: not base64url"};
    // The decoded scalar moves into SecretBytes, so it is wiped on every return below.
    SecretBytes bytes{std::move(raw.value())};
    if (bytes.bytes.size() != kScalarBytes) {
        return Error{"private key: want 32 bytes, got " + std::to_string(bytes.bytes.size())};
    }
    // BN_secure_new places the number in OpenSSL's secure heap when one has been set up.
    BnPtr priv(BN_secure_new());
    if (!priv || !BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.bytes.data()), int(kScalarBytes),
                            priv.get())) {
        return Error{"private key: out of memory"};
    }
    GroupPtr group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    if (!group) return Error{"private key: P-256 unavailable"};
    // Zero and values at or above the group order n are not valid private keys, so they are
    // refused before any key is built.
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) {
        return Error{"private key: not a P-256 scalar in [1, n-1]"};
    }
    auto k = keyFromScalar(priv.get());
    if (!k) return wrap("private key", k.error());
    return DeviceKey(k.value());
}

std::string DeviceKey::privateText() const {
    BIGNUM* raw = nullptr;
    // Any failure yields an empty string rather than an Error.
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
    BnPtr priv(raw);
    SecretBytes bytes{std::string(kScalarBytes, '\0')};
    // Pads with leading zeros to 32 bytes, so a small scalar still gives 43 characters.
    if (BN_bn2binpad(priv.get(), reinterpret_cast<unsigned char*>(bytes.bytes.data()), int(kScalarBytes)) !=
        int(kScalarBytes)) {
        return {};
    }
    return base64UrlEncode(bytes.bytes);
}

std::string DeviceKey::publicText() const {
    std::array<unsigned char, kPointBytes + 1> buf{};
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, buf.data(), buf.size(), &len) !=
        1) {
        return {};
    }
    // Keys are only made here, generated or built from the uncompressed point.
    if (len != kPointBytes || buf[0] != 0x04) return {};
    return base64UrlEncode(std::string_view(reinterpret_cast<const char*>(buf.data()), len));
}

}  // namespace kelm
