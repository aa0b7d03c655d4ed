/*
 * Checks qrPng by decoding its PNG with libpng's simplified API into rows of grey bytes. Every
 * pixel is compared with a reference symbol built by qrcodegen at level M with boosting turned
 * off. A payload longer than any QR version can hold must make qrPng fail.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <qrcodegen.hpp>
#include <vector>

#include "web/qr.hpp"

using namespace kelm::web;

namespace {

// Stays 0 by 0 when decoding fails, so the size assertions in the test catch a bad PNG.
struct Image {
    int width = 0, height = 0;
    std::vector<std::vector<png_byte>> gray;  // 0 black, 255 white
};

Image readPng(const std::string& bytes) {
    Image img;
    png_image pi{};
    pi.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) return img;
    // Asks libpng to convert whatever the file holds into one grey byte per pixel.
    pi.format = PNG_FORMAT_GRAY;
    std::vector<png_byte> buf(PNG_IMAGE_SIZE(pi));
    // A row stride of 0 lets libpng use the packed stride, here width bytes for each row.
    if (!png_image_finish_read(&pi, nullptr, buf.data(), 0, nullptr)) return img;
    img.width = static_cast<int>(pi.width);
    img.height = static_cast<int>(pi.height);
    for (int y = 0; y < img.height; ++y)
        img.gray.emplace_back(buf.begin() + y * img.width, buf.begin() + (y + 1) * img.width);
    return img;
}

// The image shows exactly the level-M symbol (no level boost), with a 4-module quiet zone and the
// column/row of pixel (x, y) given by floor(x * n / 512).
TEST(QrImage, ShowsLevelMSymbolScaledTo512) {
    // An empty code, a short code and a 40-character code exercise different symbol versions.
    for (std::string code : std::vector<std::string>{"", "K7Q2XM", std::string(40, 'Z')}) {
        const std::string payload = std::string(kQrPrefix) + code;
        auto png = qrPng(payload);
        ASSERT_TRUE(png.ok());
        auto img = readPng(png.value());
        ASSERT_EQ(img.width, 512);
        ASSERT_EQ(img.height, 512);

        auto want = qrcodegen::QrCode::encodeSegments(qrcodegen::QrSegment::makeSegments(payload.c_str()),
                                                      qrcodegen::QrCode::Ecc::MEDIUM, 1, 40, -1, false);
        ASSERT_EQ(want.getErrorCorrectionLevel(), qrcodegen::QrCode::Ecc::MEDIUM);
        // Four light modules on each side add eight to the width. Version 1 has 21 modules, giving
        // n = 29: pixel 511 maps to 511 * 29 / 512 = 28, minus 4 gives module 24, which lies
        // outside the symbol.
        const int n = want.getSize() + 8;
        int mismatches = 0;
        for (int y = 0; y < 512; ++y) {
            for (int x = 0; x < 512; ++x) {
                // getModule reports light for coordinates outside the symbol, so the quiet zone
                // compares as white.
                bool dark = want.getModule(x * n / 512 - 4, y * n / 512 - 4);
                if ((img.gray[y][x] == 0) != dark) ++mismatches;
            }
        }
        EXPECT_EQ(mismatches, 0) << payload;
    }
}

TEST(QrImage, PayloadTooLongForAnyVersionFails) {
    // 5000 bytes exceed the capacity of version 40 at every correction level, so no symbol can be
    // built.
    EXPECT_FALSE(qrPng(std::string(kQrPrefix) + std::string(5000, 'x')).ok());
}

}  // namespace
