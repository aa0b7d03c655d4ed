/*
 * Extracts a ZIP archive with libzip into a destination folder and refuses any entry that would
 * land outside it. unzip reads the whole archive into memory, opens it from that buffer and walks
 * the entries in order. Each entry name is joined to the cleaned destination, cleaned again, and
 * must begin with the destination plus a separator. entryKind decides between folder and file, and
 * the permission bits, from the external attributes as the recording system wrote them.
 * extractFile then streams one file's data to disk in 64 KiB chunks. The first error stops the
 * walk and is returned.
 */
#include "install/unzip.hpp"

#include <zip.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "platform/platform.hpp"

namespace kelm {

namespace fs = std::filesystem;
using platform::pathText;

namespace {
constexpr unsigned kFolderMode = 0755;
// These are the Unix st_mode file-type mask and directory type, stored in the high 16 bits of the
// attributes.
constexpr unsigned kUnixTypeMask = 0170000;
constexpr unsigned kUnixFolder = 0040000;
// These are the MS-DOS attribute bits for read-only and directory.
constexpr unsigned kMsdosReadOnly = 0x01;
constexpr unsigned kMsdosFolder = 0x10;
// What we extract must stay readable and writable for us: the swap copies it, clean-up removes it.
constexpr unsigned kOwnerReadWrite = 0600;

struct ZipCloser {
    // zip_discard closes the archive without writing anything back, which fits the read-only open.
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// "." and ".." resolved, and no trailing separator (a folder entry's target names the folder itself).
fs::path cleanPath(const fs::path& p) {
    auto n = p.lexically_normal();
    auto s = n.native();
    // Drops trailing separators but never reduces a root such as "/" to nothing. For example,
    // "/tmp/u/" becomes "/tmp/u", which keeps the prefix test in unzip from seeing a doubled
    // separator.
    while (s.size() > 1 && s.back() == fs::path::preferred_separator && n.root_path().native() != s) {
        s.pop_back();
        n = fs::path(s);
    }
    return n;
}

struct EntryKind {
    bool folder = false;
    unsigned perm = 0;
};

// The entry's recorded mode, read the way the creating system wrote it.
EntryKind entryKind(zip_t* za, zip_uint64_t index, const std::string& name) {
    EntryKind k;
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0) {
        if (opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_OS_X) {
            // Example: attr 0x41ED0000 gives mode 040755, which is a folder with perm 0755.
            const unsigned mode = attr >> 16;
            k.folder = (mode & kUnixTypeMask) == kUnixFolder;
            k.perm = mode & 0777;
        } else if (opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT) {
            k.folder = (attr & kMsdosFolder) != 0;
            // Only the read-only bit maps to permissions: 0444 when it is set, 0666 otherwise.
            k.perm = (attr & kMsdosReadOnly) ? 0444 : 0666;
        }
    }
    // A name ending in "/" is a folder whatever the attributes say; an unknown system or failed
    // lookup leaves perm 0.
    if (!name.empty() && name.back() == '/') k.folder = true;
    return k;
}

Status extractFile(zip_t* za, zip_uint64_t index, const std::string& name, const fs::path& target,
                   unsigned perm) {
    std::unique_ptr<zip_file_t, ZipFileCloser> entry(zip_fopen_index(za, index, 0));
    if (!entry) return Error{"open " + name + " in archive: " + zip_strerror(za)};
    // The owner bits are forced on: 0444 becomes 0644 and a perm of 0 becomes 0600.
    auto out = platform::OutFile::create(target, (perm & 0777) | kOwnerReadWrite);
    if (!out) return out.error();
    std::string buf(64 * 1024, '\0');
    for (;;) {
        // zip_fread returns the byte count, 0 at end of data and -1 on error.
        zip_int64_t n = zip_fread(entry.get(), buf.data(), buf.size());
        if (n < 0) return Error{"read " + name + " in archive: " + zip_file_strerror(entry.get())};
        if (n == 0) break;
        if (auto st = out->write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !st) return st;
    }
    if (auto st = out->close(); !st) return st;
    // release() hands the handle to zip_fclose so the deleter does not close it a second time; a
    // non-zero return is a libzip error code, turned into text here.
    if (int ze = zip_fclose(entry.release()); ze != 0) {
        zip_error_t err;
        zip_error_init_with_code(&err, ze);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error{"read " + name + " in archive: " + text};
    }
    return {};
}
}  // namespace

Status unzip(const fs::path& archive, const fs::path& destination) {
    // The buffer is declared before `za`, so it outlives the archive that reads from it without
    // owning it (freep is 0).
    std::string data;
    {
        std::ifstream in(archive, std::ios::binary);
        if (!in) return Error{"open " + pathText(archive) + ": " + std::strerror(errno)};
        std::ostringstream ss;
        ss << in.rdbuf();
        if (in.bad()) return Error{"read " + pathText(archive) + ": input/output error"};
        data = std::move(ss).str();
    }

    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
    if (!src) {
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error{"open " + pathText(archive) + ": " + text};
    }
    std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(src, ZIP_RDONLY, &err));
    if (!za) {
        // A failed zip_open_from_source leaves the source with the caller, so it is freed here; on
        // success `za` owns it.
        zip_source_free(src);
        std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        return Error{"open " + pathText(archive) + ": " + text};
    }
    zip_error_fini(&err);

    const fs::path root = cleanPath(destination);
    // Example with destination /tmp/u: the prefix is "/tmp/u/". "../x" cleans to /tmp/x,
    // "a/../../u2/f" cleans to /tmp/u2/f, and "." cleans to /tmp/u itself, so all three fail the
    // test below. An absolute entry name replaces the root when joined and fails the same way.
    const auto prefix = root.native() + fs::path::preferred_separator;
    const zip_int64_t count = zip_get_num_entries(za.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(za.get(), index, 0);
        if (!rawName) return Error{"archive entry " + std::to_string(i) + ": " + zip_strerror(za.get())};
        const std::string name = rawName;

        const fs::path target = cleanPath(root / platform::pathFromText(name));
        if (!target.native().starts_with(prefix)) return Error{"unsafe path in archive: " + name};

        const auto kind = entryKind(za.get(), index, name);
        if (kind.folder) {
            // A folder entry only creates folders; nothing is opened.
            if (auto st = platform::createDirs(target, kFolderMode); !st) return st;
            continue;
        }
        // Files whose folders have no entry of their own still get their parent folders.
        if (auto st = platform::createDirs(target.parent_path(), kFolderMode); !st) return st;
        if (auto st = extractFile(za.get(), index, name, target, kind.perm); !st) return st;
    }
    return {};
}

}  // namespace kelm
