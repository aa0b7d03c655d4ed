// File operations built only on the platform's primitives, the same on every system.
#include <random>
#include <system_error>

#include "platform/platform.hpp"

namespace kelm::platform {

namespace fs = std::filesystem;

Status createPrivateDirs(const fs::path& dir) {
    return createDirs(dir, 0700);
}

Status writeFileAtomic(const fs::path& path, const std::string& data, unsigned mode) {
    std::random_device rd;
    fs::path tmp = path;
    tmp += ".tmp-" + std::to_string(rd());
    auto file = OutFile::create(tmp, mode);
    if (!file) return file.error();
    Status st = file->write(data);
    if (st) st = file->sync();
    if (st) st = file->close();
    if (st) st = renameReplace(tmp, path);
    if (!st) {
        std::error_code ignored;
        fs::remove(tmp, ignored);
    }
    return st;
}

}  // namespace kelm::platform
