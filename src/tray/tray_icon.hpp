#pragma once
// The tray icon, drawn in memory on every menu refresh: seven level-meter bars on a transparent canvas,
// with a dot in the lower right corner (cut free from the bars by a transparent ring) while not paired.
// Also the program file's fixed icon, drawn from the same bars on a dark ground.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::platform {
class TrayHost;
}

namespace kelm::tray {

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kIconWhite{255, 255, 255, 255};
inline constexpr int kTrayIconSide = 32;

// A square of 8-bit, non-premultiplied pixels, rows top to bottom, `channels` bytes per pixel.
struct Canvas {
    int side = 0;
    int channels = 4;
    std::vector<std::uint8_t> pixels;

    Rgba at(int x, int y) const;
};

// The bars (and the badge when asked) on a transparent RGBA canvas.
Canvas barsCanvas(int side, Rgba colour, bool badge);

// The canvas as an 8-bit PNG (RGBA for 4 channels, RGB for 3), libpng's default settings.
Result<std::string> encodePng(const Canvas& canvas);

// barsCanvas encoded as PNG.
Result<std::string> barsPNG(int side, Rgba colour, bool badge);

// A one-image ICO file around a 32x32 PNG.
std::string icoWrap(std::string_view png);

// Draws the 32x32 white icon and hands it to the tray host.
void setTrayIcon(platform::TrayHost& host, bool badge);

// The program file's icon at one size: near-white bars on #080808, RGB without alpha.
inline constexpr int kProgramIconSides[] = {16, 24, 32, 48, 64, 128, 256};
Canvas programIconCanvas(int side);

}  // namespace kelm::tray
