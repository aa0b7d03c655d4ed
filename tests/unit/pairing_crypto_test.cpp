// Base64url, the device key and scan decryption. Decryption runs against envelopes sealed once by
// data/make_decrypt_vectors.py with Python's cryptography package, independently of this code.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pairing/decrypt.hpp"
#include "pairing/device_key.hpp"

namespace kelm {
namespace {

// P-256 group order n, and the generator G (the public point of the scalar 1), uncompressed.
const std::string kOrderHex = "ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551";
const std::string kGeneratorHex =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// Reads the text two hex digits at a time into one byte each. A trailing odd digit is dropped
// because the loop needs both characters, and std::stoi throws on a pair that is not hex.
std::string fromHex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Adds a small number to a 32-byte big-endian value.
std::string plus(std::string bytes, unsigned add) {
    // Walks from the last byte towards the first, adding the carry and stopping as soon as it is
    // zero. For example, a last byte of 0xff plus 1 becomes 0x00 and carries 1 into the byte
    // before. A carry out of the first byte is lost, so the value wraps.
    for (size_t i = bytes.size(); i-- > 0 && add;) {
        unsigned v = uint8_t(bytes[i]) + add;
        bytes[i] = char(v & 0xff);
        add = v >> 8;
    }
    return bytes;
}

// One value in both forms: the raw bytes and their expected unpadded base64url text.
struct B64Case {
    std::string bytes, text;
};

TEST(PairingBase64, EncodesAndDecodesKnownValues) {
    // The inputs run from zero to six bytes, so every remainder modulo 3 appears. One leftover
    // byte gives two characters and two leftover bytes give three, with no '=' added. The
    // "\xfb\xff" case yields the two characters that differ from the standard alphabet, '-' and
    // '_'. The three NUL bytes check that embedded zeros are kept.
    const std::vector<B64Case> cases = {
        {"", ""},
        {"f", "Zg"},
        {"fo", "Zm8"},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg"},
        {"fooba", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    // Each case is checked both ways: encoding must give the text, and decoding the text must give
    // back the exact bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(base64UrlEncode(c.bytes), c.text);
        auto back = base64UrlDecode(c.text);
        ASSERT_TRUE(back.ok()) << c.text;
        EXPECT_EQ(back.value(), c.bytes) << c.text;
    }
}

// Each rejected text must fail with the same message, whatever the reason. "Zh" and "Zm9" carry
// more bits than whole bytes need, and the decoder refuses them when the spare low bits are not
// zero.
TEST(PairingBase64, RefusesWhatIsNotCanonicalUnpaddedBase64Url) {
    const std::vector<std::string> bad = {
        "Zg==",                   // padding
        "Zm8=",                   // padding
        "+/8",                    // standard alphabet
        "Zm9v YmE",               // white space inside
        "Zm9vYmE\n",              // trailing newline
        " Zm8",                   // leading space
        "Z",                      // one character cannot end a byte
        "Zm9vY",                  // nor can five
        "Zh",                     // unused low bits set
        "Zm9",                    // unused low bits set
        std::string("Zm\0v", 4),  // NUL
        "Zm\xc3\xa9v",            // non-ASCII
        "Zm.v",
    };
    for (const auto& text : bad) {
        auto r = base64UrlDecode(text);
        EXPECT_FALSE(r.ok()) << text;
        // The message is only read on a failure, because a text the decoder wrongly accepted has
        // no error to compare.
        if (!r.ok()) {
            EXPECT_EQ(r.error().text, "not base64url");
        }
    }
}

// The scalar 1 is written as 31 zero bytes followed by 0x01. Its private text must keep the
// leading zeros: 32 bytes are 256 bits, which need 43 six-bit characters.
TEST(PairingDeviceKey, ScalarOneGivesTheGeneratorAndLeftPaddedText) {
    std::string one(31, '\0');
    one.push_back('\x01');
    auto key = DeviceKey::fromPrivateText(base64UrlEncode(one));
    ASSERT_TRUE(key.ok()) << key.error().text;
    EXPECT_EQ(key->privateText(), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE");
    EXPECT_EQ(key->publicText(), base64UrlEncode(fromHex(kGeneratorHex)));
}

TEST(PairingDeviceKey, GeneratedKeyRoundTripsThroughItsTexts) {
    auto key = DeviceKey::generate();
    ASSERT_TRUE(key.ok()) << key.error().text;
    const std::string priv = key->privateText();
    const std::string pub = key->publicText();
    // Each text's length follows from its byte count. A 32-byte scalar gives 43 characters, and a
    // 65-byte uncompressed point (a 0x04 marker, then X and Y) gives 87.
    EXPECT_EQ(priv.size(), 43u);
    ASSERT_EQ(pub.size(), 87u);
    auto point = base64UrlDecode(pub);
    ASSERT_TRUE(point.ok());
    EXPECT_EQ(point->size(), 65u);
    EXPECT_EQ(uint8_t((*point)[0]), 0x04);

    // Parsing a key's own private text must rebuild the same key, with the same public text.
    auto again = DeviceKey::fromPrivateText(priv);
    ASSERT_TRUE(again.ok()) << again.error().text;
    EXPECT_EQ(again->privateText(), priv);
    EXPECT_EQ(again->publicText(), pub);

    auto other = DeviceKey::generate();
    ASSERT_TRUE(other.ok());
    // Two generate() calls must not give the same scalar.
    EXPECT_NE(other->privateText(), priv);
}

TEST(PairingDeviceKey, RefusesTextsThatAreNoP256Scalar) {
    // The group order as 32 big-endian bytes. The cases that follow use it to probe the top of the
    // valid range.
    const std::string n = fromHex(kOrderHex);
    struct Case {
        std::string name, text, error;
    };
    // Each error carries the prefix "private key: ". Text that is not base64url fails while
    // decoding, before the length is checked. A 32-byte value outside [1, n-1] (zero, n, n+1 or
    // all 0xff) fails only at the range check.
    const std::vector<Case> cases = {
        {"empty", "", "private key: want 32 bytes, got 0"},
        {"padded", base64UrlEncode(std::string(32, '\x07')) + "=", "private key: not base64url"},
        {"standard alphabet", "+" + base64UrlEncode(n).substr(1), "private key: not base64url"},
        {"31 bytes", base64UrlEncode(std::string(31, '\x07')), "private key: want 32 bytes, got 31"},
        {"33 bytes", base64UrlEncode(std::string(33, '\x07')), "private key: want 32 bytes, got 33"},
        {"zero", base64UrlEncode(std::string(32, '\0')), "private key: not a P-256 scalar in [1, n-1]"},
        {"n", base64UrlEncode(n), "private key: not a P-256 scalar in [1, n-1]"},
        {"n+1", base64UrlEncode(plus(n, 1)), "private key: not a P-256 scalar in [1, n-1]"},
        {"all ones", base64UrlEncode(std::string(32, '\xff')), "private key: not a P-256 scalar in [1, n-1]"},
    };
    for (const auto& c : cases) {
        auto key = DeviceKey::fromPrivateText(c.text);
        ASSERT_FALSE(key.ok()) << c.name;
        EXPECT_EQ(key.error().text, c.error) << c.name;
    }
    // n-1, the largest scalar, is a key.
    std::string nMinusOne = n;
    // Taking one from the last byte without a borrow gives n-1, because that byte of n is not
    // zero.
    nMinusOne.back() = char(uint8_t(nMinusOne.back()) - 1);
    EXPECT_TRUE(DeviceKey::fromPrivateText(base64UrlEncode(nMinusOne)).ok());
}

// The contents of the vector file: the device's key pair as texts, and the list of sealed cases.
struct Vectors {
    std::string devicePrivateKey, devicePublicKey;
    boost::json::array cases;
};

// The folder comes from the KELM_TEST_DATA macro. If the file cannot be read, the text is empty
// and boost::json::parse throws, so the test errors out instead of passing with no cases.
Vectors loadVectors() {
    std::ifstream in(std::string(KELM_TEST_DATA) + "/decrypt_vectors.json", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    auto v = boost::json::parse(ss.str());
    const auto& o = v.as_object();
    return {std::string(o.at("devicePrivateKey").as_string()),
            std::string(o.at("devicePublicKey").as_string()), o.at("cases").as_array()};
}

// Each case either has "plaintext", which decryption must return exactly, or "error", whose text a
// refusal must match exactly.
TEST(PairingDecrypt, OpensOrRefusesEachSealedEnvelope) {
    const auto vectors = loadVectors();
    ASSERT_FALSE(vectors.cases.empty());
    auto key = DeviceKey::fromPrivateText(vectors.devicePrivateKey);
    ASSERT_TRUE(key.ok()) << key.error().text;
    // The public text worked out from the stored private key must equal the one in the file. This
    // shows both sides agree on the key before any envelope is opened.
    EXPECT_EQ(key->publicText(), vectors.devicePublicKey);

    for (const auto& item : vectors.cases) {
        const auto& c = item.as_object();
        const std::string name(c.at("name").as_string());
        // at() throws if a case lacks the member, so a malformed vector file fails loudly.
        auto text = [&](const char* member) { return std::string(c.at(member).as_string()); };
        auto plain = decrypt(key.value(), text("epk"), text("iv"), text("ct"));
        if (c.contains("plaintext")) {
            ASSERT_TRUE(plain.ok()) << name << ": " << plain.error().text;
            EXPECT_EQ(plain.value(), text("plaintext")) << name;
        } else {
            ASSERT_FALSE(plain.ok()) << name;
            EXPECT_EQ(plain.error().text, text("error")) << name;
        }
    }
}

}  // namespace
}  // namespace kelm
