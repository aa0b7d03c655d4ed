/*
 * Implements the platform layer with POSIX and Linux calls, turning each failure into an Error
 * that holds a context and the system's message. The executable path is read from /proc/self/exe
 * once while the program loads, and that result is cached. startDetached double-forks so nothing
 * is left waiting on the program. runCapture spawns the program with standard output and error
 * joined in one pipe, reads that pipe to the end, then reaps the child. OutFile keeps a descriptor
 * in handle_, where -1 means closed.
 */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.hpp"

extern char** environ;

namespace kelm::platform {

namespace fs = std::filesystem;

namespace {
// The error number is passed in, because posix_spawnp returns its failure instead of setting
// errno, and other callers must save errno first.
Error errnoError(const std::string& context, int err) {
    return Error{context + ": " + std::strerror(err)};
}

// The array points into program and args, so both must outlive it; exec takes char* const[], hence
// the casts.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

// Read once at load time: the link names the file's current name, and after an update has renamed the
// running file aside it would name the old build instead of the path this process was started from.
Result<fs::path> readExecutablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"executable path: " + ec.message()};
    return p;
}
const Result<fs::path>& startPath() {
    static const Result<fs::path> path = readExecutablePath();
    return path;
}
// Forces the first call to startPath during static initialisation, before main runs, so the cached
// result is the start path.
[[maybe_unused]] const bool gStartPathRead = startPath().ok();

// Closes every descriptor above the standard streams, so a started program holds no socket or pipe of
// ours (the listening socket above all: the port must free up when this process ends).
void closeInheritedDescriptors() {
    // With ~0U as the upper bound, one call closes 3 and every descriptor above it. If that call
    // fails, each number below the open-file limit is closed, with the limit taken as 65536 when
    // it is unknown or larger.
    if (close_range(3, ~0U, 0) == 0) return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536) max = 65536;
    for (int fd = 3; fd < max; ++fd) close(fd);
}
}  // namespace

std::string getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

void setEnv(const std::string& name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name.c_str());
    } else {
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

Result<fs::path> homeDir() {
    auto h = getEnv("USERPROFILE");
    if (h.empty()) h = getEnv("HOME");
    if (h.empty()) return Error{"home folder not known: neither USERPROFILE nor HOME is set"};
    return fs::path(h);
}

Result<fs::path> executablePath() {
    return startPath();
}

Result<fs::path> resolveLinks(const fs::path& path) {
    std::error_code ec;
    auto p = fs::canonical(path, ec);
    if (ec) return Error{"resolve " + path.string() + ": " + ec.message()};
    return p;
}

fs::path tempDir() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

Result<fs::path> makeTempDir(std::string_view prefix) {
    // mkdtemp replaces the six trailing X characters in place and creates the folder with mode
    // 0700; with prefix pre, a result looks like /tmp/preA1b2C3.
    std::string tmpl = (tempDir() / (std::string(prefix) + "XXXXXX")).string();
    if (mkdtemp(tmpl.data()) == nullptr) return errnoError("mkdtemp " + tmpl, errno);
    return fs::path(tmpl);
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    // A double fork: the grandchild runs the program and is adopted by init, so nothing is left to reap.
    auto argv = argvOf(program, args);
    pid_t child = fork();
    if (child < 0) return errnoError("start " + program, errno);
    if (child == 0) {
        // The new session has no controlling terminal, so signals from this process's terminal do
        // not reach the program.
        setsid();
        pid_t grandchild = fork();
        // The intermediate child exits at once, leaving the grandchild with no parent waiting on
        // it; that exit status is not checked below.
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
        closeInheritedDescriptors();
        if (program.find('/') != std::string::npos) {
            execv(program.c_str(), argv.data());
        } else {
            execvp(program.c_str(), argv.data());
        }
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

Result<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& args) {
    int fds[2];
    // O_CLOEXEC keeps both ends out of other programs started meanwhile; the child gets the write
    // end only as descriptors 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    auto argv = argvOf(program, args);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent's write end must be closed before reading, or read would never report end of
    // file.
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return errnoError("exec: \"" + program + "\"", rc);
    }
    RunOutput out;
    char buf[4096];
    for (;;) {
        // Reads until end of file, which normally comes when the child exits. EINTR retries, and
        // any other error stops reading and keeps what was gathered.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    // The output is drained before waiting, since a child that fills the pipe would block and
    // never exit.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("wait", errno);
    }
    // A normal exit is returned with whatever status it has; a death by signal becomes an error,
    // such as "signal: Killed" for SIGKILL.
    if (WIFEXITED(status)) {
        out.exitStatus = WEXITSTATUS(status);
        return out;
    }
    return Error{"signal: " + std::string(strsignal(WTERMSIG(status)))};
}

void openUrl(const std::string& url) {
    (void)startDetached("xdg-open", {url});
}

// Parents are created first, from the top down: for a/b/c where only a exists, b is made and then
// c. mode applies only to folders made here.
Status createDirs(const fs::path& dir, unsigned mode) {
    std::error_code ec;
    if (dir.empty()) return {};
    if (fs::is_directory(dir, ec)) return {};
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto st = createDirs(parent, mode); !st) return st;
    }
    if (mkdir(dir.c_str(), static_cast<mode_t>(mode)) != 0) {
        int e = errno;
        // Another creator may have won the race; anything else of that name is no folder.
        if (e != EEXIST) return errnoError("mkdir " + dir.string(), e);
        if (!fs::is_directory(dir, ec)) return errnoError("mkdir " + dir.string(), ENOTDIR);
    }
    return {};
}

// rename replaces an existing destination in one step but cannot cross file systems, so the source
// belongs in the destination's folder.
Status renameReplace(const fs::path& from, const fs::path& to) {
    if (rename(from.c_str(), to.c_str()) != 0)
        return errnoError("rename " + from.string() + " " + to.string(), errno);
    return {};
}

Result<OutFile> OutFile::create(const fs::path& path, unsigned mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errnoError("open " + path.string(), errno);
    return OutFile(fd, path);
}

OutFile::OutFile(OutFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) ::close(static_cast<int>(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

OutFile::~OutFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Status OutFile::write(std::string_view data) {
    if (handle_ < 0) return Error{"write " + path_.string() + ": file already closed"};
    while (!data.empty()) {
        // write may store fewer bytes than asked; the loop goes on with the rest and retries when
        // interrupted.
        ssize_t n = ::write(static_cast<int>(handle_), data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("write " + path_.string(), errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status OutFile::sync() {
    if (handle_ < 0) return Error{"sync " + path_.string() + ": file already closed"};
    if (fsync(static_cast<int>(handle_)) != 0) return errnoError("sync " + path_.string(), errno);
    return {};
}

Status OutFile::close() {
    if (handle_ < 0) return Error{"close " + path_.string() + ": file already closed"};
    int fd = static_cast<int>(handle_);
    handle_ = -1;
    // The descriptor is gone even when close reports an error, so it is never closed twice.
    if (::close(fd) != 0) return errnoError("close " + path_.string(), errno);
    return {};
}

void addSystemRootCertificates(void*) {}

}  // namespace kelm::platform
