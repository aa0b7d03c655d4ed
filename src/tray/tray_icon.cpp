/*
 * Draws the bar logo, optionally with a badge dot, into a square pixel canvas, encodes that as PNG
 * with libpng and wraps the PNG in a one-image ICO for the tray host. barsCanvas feeds encodePng,
 * and setTrayIcon chains barsPNG, icoWrap and TrayHost::setIcon. programIconCanvas flattens the
 * same bars onto an opaque ground as RGB. A side outside 1..kMaxSide gives an empty canvas, which
 * each caller checks or simply loops over zero times.
 */
#include "tray/tray_icon.hpp"

#include <png.h>

#include <csetjmp>

#include "core/log.hpp"
#include "platform/tray.hpp"

namespace kelm::tray {
namespace {

// Fractions of the side: centre x, width, top y, height.
struct Bar {
    double centre, width, top, height;
};
constexpr Bar kBars[] = {
    {0.14, 0.09, 0.22, 0.64}, {0.26, 0.06, 0.32, 0.44}, {0.38, 0.09, 0.26, 0.56}, {0.50, 0.06, 0.18, 0.72},
    {0.62, 0.09, 0.30, 0.48}, {0.74, 0.06, 0.24, 0.56}, {0.86, 0.09, 0.34, 0.40},
};
constexpr double kBadgeCentre = 0.82;
constexpr double kDotRadius = 0.16;
constexpr double kRingWidth = 0.06;
// Large enough for any icon, small enough that side * side * 4 stays far from overflow.
constexpr int kMaxSide = 4096;

constexpr Rgba kProgramIconGround{0x08, 0x08, 0x08, 255};
constexpr Rgba kProgramIconBars{0xF2, 0xF2, 0xF2, 255};

// v + 0.5 truncated toward zero.
int px(double v) {
    return static_cast<int>(v + 0.5);
}

void paint(Canvas& c, int x, int y, Rgba colour) {
    // There is no bounds check here, so callers must keep x and y inside 0..side-1.
    auto* p = &c.pixels[(static_cast<std::size_t>(y) * c.side + x) * c.channels];
    p[0] = colour.r;
    p[1] = colour.g;
    p[2] = colour.b;
    if (c.channels == 4) p[3] = colour.a;
}

void appendLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void writeToString(png_structp png, png_bytep data, png_size_t length) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), length);
}
void flushNothing(png_structp) {}

// Kept free of C++ objects with destructors: libpng reports errors by longjmp out of its calls.
bool writePng(const Canvas* c, std::string* out) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // On a libpng error, control comes back here with a nonzero value and both structs are freed.
    // Bytes already appended to out stay there, but encodePng then returns an error instead of
    // them.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, out, writeToString, flushNothing);
    png_set_IHDR(png, info, static_cast<png_uint_32>(c->side), static_cast<png_uint_32>(c->side), 8,
                 c->channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(c->side) * c->channels;
    for (int y = 0; y < c->side; ++y) png_write_row(png, &c->pixels[y * stride]);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

Canvas emptyCanvas(int side, int channels) {
    Canvas c;
    // An out-of-range side leaves side at 0 and pixels empty, which barsCanvas tests with c.side
    // == 0.
    if (side < 1 || side > kMaxSide) return c;
    c.side = side;
    c.channels = channels;
    c.pixels.assign(static_cast<std::size_t>(side) * side * channels, 0);
    return c;
}

}  // namespace

Rgba Canvas::at(int x, int y) const {
    const auto* p = &pixels[(static_cast<std::size_t>(y) * side + x) * channels];
    return Rgba{p[0], p[1], p[2], channels == 4 ? p[3] : std::uint8_t{255}};
}

Canvas barsCanvas(int side, Rgba colour, bool badge) {
    Canvas c = emptyCanvas(side, 4);
    if (c.side == 0) return c;
    for (const auto& bar : kBars) {
        const double half = bar.width * 0.5;
        // For side 32, the first bar gives left px(0.095*32 = 3.04) = 3 and right px(0.185*32 =
        // 5.92) = 6. Its top is px(7.04) = 7 and its bottom is px(27.52) = 28. It fills columns
        // 3..5 and rows 7..27, and every bar ends at or before 0.905 of the side.
        const int left = px((bar.centre - half) * side);
        const int right = px((bar.centre + half) * side);
        const int top = px(bar.top * side);
        const int bottom = px((bar.height + bar.top) * side);
        for (int y = top; y < bottom; ++y)
            for (int x = left; x < right; ++x) paint(c, x, y, colour);
    }
    if (badge) {
        const double centre = kBadgeCentre * side;
        const double dot = kDotRadius * side;
        // This is the outer radius of the ring, the dot radius plus the ring width. For side 32
        // the dot radius is 5.12 and the outer radius is 7.04, both around the point 26.24, 26.24,
        // measured from pixel centres.
        const double ring = kRingWidth * side + kDotRadius * side;
        for (int y = 0; y < side; ++y) {
            for (int x = 0; x < side; ++x) {
                const double dx = x + 0.5 - centre;
                const double dy = y + 0.5 - centre;
                const double d2 = dx * dx + dy * dy;
                // Ring first, so the dot stands free of the bars it overlaps.
                if (d2 <= ring * ring) paint(c, x, y, Rgba{});
                if (d2 <= dot * dot) paint(c, x, y, colour);
            }
        }
    }
    return c;
}

Result<std::string> encodePng(const Canvas& canvas) {
    // These checks make the pixel buffer exactly side rows of side * channels bytes, so writePng's
    // row pointers stay inside it.
    if (canvas.side < 1 || (canvas.channels != 3 && canvas.channels != 4) ||
        canvas.pixels.size() != static_cast<std::size_t>(canvas.side) * canvas.side * canvas.channels)
        return Error{"png: invalid canvas"};
    std::string out;
    if (!writePng(&canvas, &out)) return Error{"png: encoding failed"};
    return out;
}

Result<std::string> barsPNG(int side, Rgba colour, bool badge) {
    if (side < 1 || side > kMaxSide)
        return Error{"bars icon: side " + std::to_string(side) + " out of range"};
    return encodePng(barsCanvas(side, colour, badge));
}

std::string icoWrap(std::string_view png) {
    std::string ico;
    ico.reserve(22 + png.size());
    // The 6-byte header and one 16-byte directory entry make 22 bytes. That puts the size at byte
    // 14 and the offset at byte 18, where Win32Tray::setIcon reads them back. The entry always
    // declares 32 by 32 at 32 bits.
    appendLe(ico, 0, 2);   // reserved
    appendLe(ico, 1, 2);   // type: icon
    appendLe(ico, 1, 2);   // one image
    appendLe(ico, 32, 1);  // width
    appendLe(ico, 32, 1);  // height
    appendLe(ico, 0, 1);   // no palette
    appendLe(ico, 0, 1);   // reserved
    appendLe(ico, 1, 2);   // planes
    appendLe(ico, 32, 2);  // bits per pixel
    appendLe(ico, static_cast<std::uint32_t>(png.size()), 4);
    appendLe(ico, 22, 4);  // image data right after this header
    ico.append(png);
    return ico;
}

void setTrayIcon(platform::TrayHost& host, bool badge) {
    auto png = barsPNG(kTrayIconSide, kIconWhite, badge);
    // On failure the host's current icon is left unchanged and only a log line is written.
    if (!png) {
        logLine("tray icon: " + png.error().text);
        return;
    }
    host.setIcon(icoWrap(*png));
}

Canvas programIconCanvas(int side) {
    const Canvas bars = barsCanvas(side, kProgramIconBars, false);
    Canvas c = emptyCanvas(side, 3);
    for (int y = 0; y < c.side; ++y)
        for (int x = 0; x < c.side; ++x) paint(c, x, y, bars.at(x, y).a ? bars.at(x, y) : kProgramIconGround);
    return c;
}

}  // namespace kelm::tray
