/*
 * Turns a pairing payload into a QR symbol with qrcodegen, samples it onto a fixed square grid
 * with a four-module quiet zone, and writes that grid through libpng into a string as a two-entry
 * palette PNG. Library exceptions and libpng failures come back as Error values.
 */
#include "web/qr.hpp"

#include <png.h>

#include <qrcodegen.hpp>
#include <vector>

namespace kelm::web {

namespace {
void appendToString(png_structp png, png_bytep data, png_size_t len) {
    auto* out = static_cast<std::string*>(png_get_io_ptr(png));
    out->append(reinterpret_cast<const char*>(data), len);
}
void noFlush(png_structp) {}
}  // namespace

Result<std::string> qrPng(std::string_view payload) {
    using qrcodegen::QrCode;
    std::vector<qrcodegen::QrSegment> segs;
    try {
        segs = qrcodegen::QrSegment::makeSegments(std::string(payload).c_str());
    } catch (const std::exception& e) {
        return Error{std::string("qr: ") + e.what()};
    }
    std::optional<QrCode> code;
    try {
        // Versions 1 to 40, mask picked by the library (-1), level not raised; a payload too long
        // for version 40 throws and is returned as an error.
        code.emplace(QrCode::encodeSegments(segs, QrCode::Ecc::MEDIUM, 1, 40, -1, false));
    } catch (const std::exception& e) {
        return Error{std::string("qr: ") + e.what()};
    }

    const int quiet = 4;
    const int n = code->getSize() + 2 * quiet;
    const int side = kQrImageSide;
    // One byte per pixel with a palette: index 0 white, 1 black.
    std::vector<png_byte> rows(static_cast<size_t>(side) * side);
    for (int y = 0; y < side; ++y) {
        // Nearest-neighbour scaling: for version 1 (21 modules) n is 29, so y = 0 maps to module
        // -4 and y = 511 to 511*29/512 - 4 = 24, both inside the quiet zone.
        int my = y * n / side - quiet;
        for (int x = 0; x < side; ++x) {
            int mx = x * n / side - quiet;
            rows[static_cast<size_t>(y) * side + x] = code->getModule(mx, my) ? 1 : 0;  // outside reads light
        }
    }

    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return Error{"qr: png writer"};
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return Error{"qr: png writer"};
    }
    std::string out;
    // libpng reports errors by longjmp back to this point; the structs are freed here and an error
    // is returned.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return Error{"qr: png encoding failed"};
    }
    png_set_write_fn(png, &out, appendToString, noFlush);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color palette[2] = {{0xff, 0xff, 0xff}, {0x00, 0x00, 0x00}};
    png_set_PLTE(png, info, palette, 2);
    png_write_info(png, info);
    png_set_packing(png);
    for (int y = 0; y < side; ++y) png_write_row(png, &rows[static_cast<size_t>(y) * side]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace kelm::web
