#pragma once
// The listener's identity file: "config.json" in "sorven-kelm" under the roaming application-data folder.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace kelm {

struct Config {
    std::string Token;
    std::string KelmID;
    std::string PrivKey;
    std::string PubKey;
    bool operator==(const Config&) const = default;
};

// AppData/sorven-kelm/config.json, or sorven-kelm/config.json under "." when AppData is unset or empty.
std::filesystem::path configPath();

// None for a missing, unreadable or unparsable file, or one with an empty token.
std::optional<Config> loadConfig(const std::filesystem::path& path = configPath());

// Writes the file (indented JSON, mode 0600, folder 0700) through a temporary file and a rename, so a
// crash mid-write never leaves a damaged identity behind.
Status saveConfig(const Config& c, const std::filesystem::path& path = configPath());

// The file's text: four members in fixed order, two-space indent, no newline at the end.
std::string encodeConfig(const Config& c);

}  // namespace kelm
