#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/platform.hpp"

extern char** environ;

namespace kelm::platform {

namespace fs = std::filesystem;

namespace {
Error errnoError(const std::string& context, int err) { return Error{context + ": " + std::strerror(err)}; }

std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}
}  // namespace

std::string getEnv(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return v ? std::string(v) : std::string();
}

Result<fs::path> homeDir() {
    auto h = getEnv("USERPROFILE");
    if (h.empty()) h = getEnv("HOME");
    if (h.empty()) return Error{"home folder not known: neither USERPROFILE nor HOME is set"};
    return fs::path(h);
}

Result<fs::path> executablePath() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error{"executable path: " + ec.message()};
    return p;
}

fs::path tempDir() {
    std::error_code ec;
    auto p = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : p;
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    // A double fork: the grandchild runs the program and is adopted by init, so nothing is left to reap.
    auto argv = argvOf(program, args);
    pid_t child = fork();
    if (child < 0) return errnoError("start " + program, errno);
    if (child == 0) {
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) _exit(grandchild < 0 ? 1 : 0);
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
    if (pipe(fds) != 0) return errnoError("pipe", errno);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    auto argv = argvOf(program, args);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return errnoError("exec: \"" + program + "\"", rc);
    }
    RunOutput out;
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.output.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return errnoError("wait", errno);
    }
    if (WIFEXITED(status)) {
        out.exitStatus = WEXITSTATUS(status);
        return out;
    }
    return Error{"signal: " + std::string(strsignal(WTERMSIG(status)))};
}

void openUrl(const std::string& url) { (void)startDetached("xdg-open", {url}); }

Status createPrivateDirs(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty()) return {};
    if (fs::is_directory(dir, ec)) return {};
    auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto st = createPrivateDirs(parent); !st) return st;
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return errnoError("mkdir " + dir.string(), errno);
    return {};
}

Status writeFileAtomic(const fs::path& path, const std::string& data, unsigned mode) {
    std::random_device rd;
    auto tmp = path;
    tmp += ".tmp-" + std::to_string(rd());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) return errnoError("open " + tmp.string(), errno);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            unlink(tmp.c_str());
            return errnoError("write " + tmp.string(), e);
        }
        off += static_cast<size_t>(n);
    }
    if (fsync(fd) != 0) {
        int e = errno;
        close(fd);
        unlink(tmp.c_str());
        return errnoError("sync " + tmp.string(), e);
    }
    if (close(fd) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return errnoError("close " + tmp.string(), e);
    }
    if (rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        unlink(tmp.c_str());
        return errnoError("rename " + path.string(), e);
    }
    return {};
}

Status renameReplace(const fs::path& from, const fs::path& to) {
    if (rename(from.c_str(), to.c_str()) != 0) return errnoError("rename " + from.string() + " " + to.string(), errno);
    return {};
}

void addSystemRootCertificates(void*) {}

}  // namespace kelm::platform
