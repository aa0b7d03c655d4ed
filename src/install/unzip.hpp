#pragma once
// Extraction of an update archive.
#include <filesystem>

#include "core/error.hpp"

namespace kelm {

// Extracts every entry of the ZIP archive under `destination`, in central-directory order. An entry whose
// cleaned path would not lie strictly inside `destination` fails with "unsafe path in archive: <name>"
// (entries before it stay written). Files get their recorded permission bits, at most rwxrwxrwx and always
// readable and writable by the owner; folders get 0755. A later entry of the same name overwrites.
Status unzip(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace kelm
