/*
 * Opens an envelope sealed to the device key. The sender's base64url ephemeral point is decoded
 * and checked, and ECDH with the device key yields a shared X coordinate. Its SHA-256 digest
 * becomes the AES-256-GCM key, and the ciphertext, whose last 16 bytes are the tag, is decrypted
 * and authenticated. Key material lives in Secret buffers that are wiped on scope exit. A
 * plaintext that fails authentication is wiped before the error returns.
 */
#include "pairing/decrypt.hpp"
#include "pairing/openssl_ptr.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>

#include <algorithm>
#include <array>
#include <climits>
#include <memory>

namespace kelm {
namespace {

// 65 = one prefix byte + a 32-byte X + a 32-byte Y of an uncompressed P-256 point.
constexpr size_t kPointBytes = 65;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

// Key material that is wiped when it goes out of scope.
template <size_t N>
struct Secret {
    std::array<unsigned char, N> bytes{};
    // OPENSSL_cleanse is used because a plain memset on an object about to die may be optimised
    // away.
    ~Secret() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

const unsigned char* bytesOf(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

std::string gotBytes(std::string_view want, size_t got) {
    return "want " + std::string(want) + ", got " + std::to_string(got);
}

// The sender's key: only the uncompressed form 04 || X || Y of a point on P-256. The compressed and
// hybrid forms and the point at infinity (a single zero byte) are refused by the length and prefix test;
// the import itself checks that the point lies on the curve.
Result<ossl::PkeyPtr> peerKey(const std::string& point) {
    if (point.size() != kPointBytes) return Error{"epk: " + gotBytes("65 bytes", point.size())};
    if (uint8_t(point[0]) != 0x04) return Error{"epk: not an uncompressed point"};
    // A writable array because the OSSL_PARAM constructor takes a non-const pointer; length 0 lets
    // OpenSSL measure the string.
    char group[] = SN_X9_62_prime256v1;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_end(),
    };
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
        EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return Error{"epk: not a point on P-256"};
    }
    ossl::PkeyPtr key(raw);
    // An explicit public-key check runs on the imported key before it takes part in key agreement.
    ossl::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return Error{"epk: not a point on P-256"};
    return key;
}

// ECDH: the X coordinate of the shared point, 32 bytes big-endian.
Status agree(EVP_PKEY* own, EVP_PKEY* peer, Secret<32>& out) {
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own, nullptr));
    // len starts at the buffer size and must come back as exactly 32; any other length counts as
    // failure.
    size_t len = out.bytes.size();
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.bytes.data(), &len) != 1 || len != out.bytes.size()) {
        return Error{"key agreement failed"};
    }
    return {};
}

}  // namespace

Result<std::string> decrypt(const DeviceKey& key, std::string_view epk, std::string_view iv,
                            std::string_view ct) {
    auto point = base64UrlDecode(epk);
    if (!point) return Error{"epk: " + point.error().text};
    auto peer = peerKey(point.value());
    if (!peer) return peer.error();

    Secret<32> shared;
    if (auto st = agree(key.pkey(), peer->get(), shared); !st) return st.error();
    Secret<32> aesKey;
    unsigned int digestLen = 0;
    // The AES key is the SHA-256 digest of the 32-byte X coordinate.
    if (EVP_Digest(shared.bytes.data(), shared.bytes.size(), aesKey.bytes.data(), &digestLen, EVP_sha256(),
                   nullptr) != 1 ||
        digestLen != aesKey.bytes.size()) {
        return Error{"SHA-256 failed"};
    }

    auto nonce = base64UrlDecode(iv);
    if (!nonce) return Error{"iv: " + nonce.error().text};
    auto sealed = base64UrlDecode(ct);
    if (!sealed) return Error{"ct: " + sealed.error().text};
    // Lengths are checked only after both fields decode, so a bad encoding is reported before a
    // bad length.
    if (nonce->size() != kNonceBytes) return Error{"iv: " + gotBytes("12 bytes", nonce->size())};
    if (sealed->size() < kTagBytes) return Error{"ct: " + gotBytes("at least 16 bytes", sealed->size())};
    // EVP_DecryptUpdate takes the length as an int, so a body beyond INT_MAX is refused before the
    // cast. Example: a 28-byte ct leaves a 12-byte body and the 16-byte tag.
    if (sealed->size() - kTagBytes > size_t(INT_MAX)) return Error{"ct: too long"};

    const size_t bodyLen = sealed->size() - kTagBytes;
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, int(kNonceBytes), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, aesKey.bytes.data(), bytesOf(*nonce)) != 1) {
        return Error{"AES-256-GCM unavailable"};
    }
    std::string plain(bodyLen, '\0');
    auto* out = reinterpret_cast<unsigned char*>(plain.data());
    int n = 0;
    // Decrypts the body, which is everything but the last 16 bytes. The tag must be set before
    // EVP_DecryptFinal_ex, which performs the authentication.
    bool ok = EVP_DecryptUpdate(ctx.get(), out, &n, bytesOf(*sealed), int(bodyLen)) == 1;
    size_t total = ok ? size_t(n) : 0;
    std::array<unsigned char, kTagBytes> tag{};
    std::copy(sealed->end() - kTagBytes, sealed->end(), tag.begin());
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagBytes), tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), out + total, &n) == 1;
    if (!ok) {
        // Nothing of an unauthenticated plaintext leaves this function.
        OPENSSL_cleanse(plain.data(), plain.size());
        return Error{"message authentication failed"};
    }
    // Trims to the byte counts reported by the update and final calls.
    plain.resize(total + size_t(n));
    return plain;
}

}  // namespace kelm
