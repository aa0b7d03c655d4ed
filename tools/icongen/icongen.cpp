// Writes the program file's icon (kelm.ico: one PNG per size, RGB without alpha) from the same drawing
// as the tray icon. Run after changing the drawing, then commit the output:
//   ninja -C build/dev kelm_icongen && build/dev/kelm_icongen src/platform/win32/resources/kelm.ico
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tray/tray_icon.hpp"

namespace {
void appendLe(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.ico\n", argv[0]);
        return 2;
    }
    std::vector<std::string> images;
    for (int side : kelm::tray::kProgramIconSides) {
        auto png = kelm::tray::encodePng(kelm::tray::programIconCanvas(side));
        if (!png) {
            std::fprintf(stderr, "icongen: %d: %s\n", side, png.error().text.c_str());
            return 1;
        }
        images.push_back(*png);
    }
    std::string ico;
    appendLe(ico, 0, 2);
    appendLe(ico, 1, 2);
    appendLe(ico, static_cast<std::uint32_t>(images.size()), 2);
    std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(images.size());
    for (std::size_t i = 0; i < images.size(); ++i) {
        const int side = kelm::tray::kProgramIconSides[i];
        appendLe(ico, side >= 256 ? 0 : side, 1);  // 0 stands for 256
        appendLe(ico, side >= 256 ? 0 : side, 1);
        appendLe(ico, 0, 1);   // no palette
        appendLe(ico, 0, 1);   // reserved
        appendLe(ico, 1, 2);   // planes
        appendLe(ico, 24, 2);  // bits per pixel
        appendLe(ico, static_cast<std::uint32_t>(images[i].size()), 4);
        appendLe(ico, offset, 4);
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const auto& png : images) ico += png;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(ico.data(), static_cast<std::streamsize>(ico.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "icongen: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
