#pragma once
// What the program needs from the operating system. win32/ implements it for the product; posix/ stands
// in for it on Linux so that every part builds, runs and is tested there. Nothing here includes an OS header.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace kelm::platform {

// Environment lookup; an unset variable reads as empty.
std::string getEnv(const std::string& name);
// Sets (or, with an empty value, removes) a variable of this process's environment.
void setEnv(const std::string& name, const std::string& value);

// The user's home folder: USERPROFILE, else HOME (POSIX stand-in). Error when neither is known.
Result<std::filesystem::path> homeDir();

// The running executable's path as the system reports it (links not yet resolved). It stays the path
// the process was started from, also after the file has been renamed while running.
Result<std::filesystem::path> executablePath();

// The path with every symbolic link in it resolved; the file must exist.
Result<std::filesystem::path> resolveLinks(const std::filesystem::path& path);

// The user's temporary folder.
std::filesystem::path tempDir();

// Creates a new folder, private to the user, named `prefix` and a random suffix in the temporary folder.
Result<std::filesystem::path> makeTempDir(std::string_view prefix);

// Starts a program without waiting for it (and without leaving a zombie behind on POSIX). The child
// inherits the environment, the working folder and the standard streams, but no other open handle.
// `program` is a path, or a bare name looked up on PATH.
Status startDetached(const std::string& program, const std::vector<std::string>& args);

struct RunOutput {
    int exitStatus = 0;
    std::string output;  // standard output and standard error together
};
// Runs a program found on PATH with the given arguments, waits for it, and captures its output.
// An error means it could not be started or did not end normally.
Result<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& args);

// Opens a URL in the default browser without waiting; failures are ignored.
// Windows: rundll32 url.dll,FileProtocolHandler <url>. POSIX stand-in: xdg-open <url>.
void openUrl(const std::string& url);

// Creates a folder and its missing parents, owner-only (0700) where modes exist.
Status createPrivateDirs(const std::filesystem::path& dir);

// Creates a folder and its missing parents with `mode` (before the umask) where modes exist.
// An existing folder is fine.
Status createDirs(const std::filesystem::path& dir, unsigned mode);

// Writes `data` to a temporary file in the same folder with `mode`, flushes it to disk and renames it
// over `path`.
Status writeFileAtomic(const std::filesystem::path& path, const std::string& data, unsigned mode);

// Renames, replacing an existing destination file.
Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// A file opened for writing, created or truncated. `mode` (permission bits, before the umask) applies to
// a newly created file; on Windows a mode without the owner's write bit makes the file read-only.
// Dropping an open file closes it and ignores errors; callers that need the data call close().
class OutFile {
public:
    static Result<OutFile> create(const std::filesystem::path& path, unsigned mode);
    OutFile(OutFile&& other) noexcept;
    OutFile& operator=(OutFile&& other) noexcept;
    OutFile(const OutFile&) = delete;
    OutFile& operator=(const OutFile&) = delete;
    ~OutFile();

    Status write(std::string_view data);
    // Forces the written data to the disk.
    Status sync();
    // Closes the file; a failure means the data may not have been stored.
    Status close();

private:
    OutFile(std::intptr_t handle, std::filesystem::path path) : handle_(handle), path_(std::move(path)) {}
    std::intptr_t handle_ = -1;
    std::filesystem::path path_;
};

// Loads the system's trusted root certificates into an OpenSSL SSL_CTX (Windows only; the POSIX stand-in
// relies on OpenSSL's default paths).
void addSystemRootCertificates(void* sslCtx);

// A path as UTF-8 text (for messages and comparisons), and back.
inline std::string pathText(const std::filesystem::path& p) {
    auto u = p.u8string();
    return std::string(u.begin(), u.end());
}
inline std::filesystem::path pathFromText(std::string_view utf8) {
    return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace kelm::platform
