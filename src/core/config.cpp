/*
 * Locates, reads and writes the identity file. The path comes from the AppData variable. Loading
 * parses four string members through the JSON helpers. Saving builds fixed text and passes it to
 * the platform's private-folder and atomic-write calls.
 */
#include "core/config.hpp"

#include <fstream>
#include <sstream>

#include "core/json.hpp"
#include "platform/platform.hpp"

namespace kelm {

namespace fs = std::filesystem;

fs::path configPath() {
    std::string base = platform::getEnv("AppData");
    // With no AppData the path is relative, so the file lands under the current working directory.
    fs::path root = base.empty() ? fs::path(".") : fs::path(base);
    return root / "sorven-kelm" / "config.json";
}

std::optional<Config> loadConfig(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return std::nullopt;
    Config c;
    auto st = json::decodeStrings(
        ss.str(),
        {{"token", &c.Token}, {"kelmId", &c.KelmID}, {"privKey", &c.PrivKey}, {"pubKey", &c.PubKey}});
    // A file that parses but has no token counts as absent, so start-up makes a new identity.
    if (!st || c.Token.empty()) return std::nullopt;
    return c;
}

std::string encodeConfig(const Config& c) {
    return "{\n  \"token\": " + json::quote(c.Token) + ",\n  \"kelmId\": " + json::quote(c.KelmID) +
           ",\n  \"privKey\": " + json::quote(c.PrivKey) + ",\n  \"pubKey\": " + json::quote(c.PubKey) +
           "\n}";
}

Status saveConfig(const Config& c, const fs::path& path) {
    auto dir = path.parent_path();
    // The folder is made before the write, and its failure is returned without attempting the
    // write.
    if (auto st = platform::createPrivateDirs(dir); !st) return st;
    return platform::writeFileAtomic(path, encodeConfig(c), 0600);
}

}  // namespace kelm
