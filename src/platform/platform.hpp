#pragma once
// What the program needs from the operating system. win32/ implements it for the product; posix/ stands
// in for it on Linux so that every part builds, runs and is tested there. Nothing here includes an OS header.
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kelm::platform {

// Environment lookup; an unset variable reads as empty.
std::string getEnv(const std::string& name);

// The user's home folder: USERPROFILE, else HOME (POSIX stand-in). Error when neither is known.
Result<std::filesystem::path> homeDir();

// The running executable's path as the system reports it (links not yet resolved).
Result<std::filesystem::path> executablePath();

// The user's temporary folder.
std::filesystem::path tempDir();

// Starts a program without waiting for it (and without leaving a zombie behind on POSIX).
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

// Writes `data` to a temporary file in the same folder with `mode`, flushes it to disk and renames it
// over `path`.
Status writeFileAtomic(const std::filesystem::path& path, const std::string& data, unsigned mode);

// Renames, replacing an existing destination file.
Status renameReplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Loads the system's trusted root certificates into an OpenSSL SSL_CTX (Windows only; the POSIX stand-in
// relies on OpenSSL's default paths).
void addSystemRootCertificates(void* sslCtx);

}  // namespace kelm::platform
