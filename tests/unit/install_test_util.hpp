#pragma once
// Small helpers shared by the install and update tests: a scratch folder, scoped environment values,
// captured log lines, files, and a ZIP writer that can make broken archives.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "platform/platform.hpp"

namespace kelm::testutil {

namespace fs = std::filesystem;

class ScratchDir {
public:
    ScratchDir() {
        auto d = platform::makeTempDir("kelm-install-test-");
        EXPECT_TRUE(d.ok());
        path_ = d.ok() ? d.value() : fs::path();
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const fs::path& p) const { return path_ / p; }

private:
    fs::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::string& value)
        : name_(std::move(name)), old_(platform::getEnv(name_)) {
        platform::setEnv(name_, value);
    }
    ~ScopedEnv() { platform::setEnv(name_, old_); }

private:
    std::string name_;
    std::string old_;
};

// Log lines without their time stamp, while the capture lives.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard lock(mu());
        lines().clear();
        setLogSink(&sink);
    }
    ~LogCapture() { setLogSink(nullptr); }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mu());
        return lines();
    }

private:
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void sink(std::string_view line) {
        // "YYYY/MM/DD HH:MM:SS " then the message and a newline.
        std::string s(line.substr(line.size() > 20 ? 20 : 0));
        if (!s.empty() && s.back() == '\n') s.pop_back();
        std::lock_guard lock(mu());
        lines().push_back(s);
    }
};

inline void writeFile(const fs::path& p, const std::string& data,
                      fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << data;
    fs::permissions(p, perms);
}

inline std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// One entry of a stored (uncompressed) ZIP archive.
struct ZipEntry {
    std::string name;
    std::string data;
    uint32_t unixMode = 0100644;  // with the type bits: 0040755 for a folder
    bool badCrc = false;
};

inline uint32_t crc32(const std::string& s) {
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
    }
    return ~c;
}

// A ZIP file made by hand, so that tests can have duplicated names and wrong checksums.
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
    auto le = [](std::string& out, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string body, central;
    for (const auto& e : entries) {
        const uint32_t crc = crc32(e.data) ^ (e.badCrc ? 1u : 0u);
        const uint64_t offset = body.size();
        le(body, 0x04034b50, 4);
        le(body, 20, 2);      // version needed
        le(body, 0x0800, 2);  // names in UTF-8
        le(body, 0, 2);       // stored
        le(body, 0, 2);       // time
        le(body, 0x21, 2);    // date 1980-01-01
        le(body, crc, 4);
        le(body, e.data.size(), 4);
        le(body, e.data.size(), 4);
        le(body, e.name.size(), 2);
        le(body, 0, 2);
        body += e.name;
        body += e.data;

        le(central, 0x02014b50, 4);
        le(central, (3u << 8) | 20u, 2);  // made by Unix
        le(central, 20, 2);
        le(central, 0x0800, 2);
        le(central, 0, 2);
        le(central, 0, 2);
        le(central, 0x21, 2);
        le(central, crc, 4);
        le(central, e.data.size(), 4);
        le(central, e.data.size(), 4);
        le(central, e.name.size(), 2);
        le(central, 0, 2);  // extra
        le(central, 0, 2);  // comment
        le(central, 0, 2);  // disk
        le(central, 0, 2);  // internal attributes
        le(central, static_cast<uint64_t>(e.unixMode) << 16, 4);
        le(central, offset, 4);
        central += e.name;
    }
    std::string out = body + central;
    le(out, 0x06054b50, 4);
    le(out, 0, 2);
    le(out, 0, 2);
    le(out, entries.size(), 2);
    le(out, entries.size(), 2);
    le(out, central.size(), 4);
    le(out, body.size(), 4);
    le(out, 0, 2);
    return out;
}

}  // namespace kelm::testutil
