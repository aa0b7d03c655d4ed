// The operating-system layer on Windows. Texts cross this boundary as UTF-8 and are widened to UTF-16
// for every Win32 call; paths travel as std::filesystem::path, whose native form is already UTF-16.
#include <windows.h>
// <wincrypt.h> needs the types of <windows.h> first.
#include <wincrypt.h>

// After <wincrypt.h>: OpenSSL's headers undo its X509_NAME and similar macros.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/utf16.hpp"

namespace kelm::platform {

using win32::narrow;
using win32::widen;

namespace fs = std::filesystem;

namespace {

// The system's text for an error code, without its trailing line break.
std::string errorText(DWORD code) {
    // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text and store its address in
    // buf, which is why the pointer's address is passed as the buffer. LocalFree releases it, and
    // language 0 lets the system choose.
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string text;
    if (n > 0 && buf) text = narrow(std::wstring_view(buf, n));
    if (buf) LocalFree(buf);
    // Trims the tail: "Access is denied." followed by a line break becomes "Access is denied".
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) text = "error " + std::to_string(code);
    return text;
}

Error win32Error(const std::string& context, DWORD code) {
    return Error{context + ": " + errorText(code)};
}
// GetLastError is read here, so callers call this right after the failing call, before anything
// else can overwrite the code.
Error lastError(const std::string& context) {
    return win32Error(context, GetLastError());
}

HANDLE toHandle(std::intptr_t h) {
    return reinterpret_cast<HANDLE>(h);
}

bool hasSeparator(std::string_view s) {
    return s.find_first_of("/\\") != std::string_view::npos;
}

// Finds a program the way a command search does, but never in the current folder: a name with a
// folder in it is taken as it is, a bare name is looked up in each PATH folder, adding ".exe" or ".com"
// when it has no extension of its own. Batch files are never run.
Result<std::wstring> lookPath(const std::string& program) {
    const fs::path given(widen(program));
    // Any extension counts. "tool" tries tool.exe and tool.com. "python3.11" is tried as given
    // first, then with .exe and with .com added.
    const bool hasExt = given.has_extension();
    auto candidates = [&](const fs::path& base) {
        std::vector<fs::path> out;
        if (hasExt) out.push_back(base);
        out.push_back(fs::path(base.native() + L".exe"));
        out.push_back(fs::path(base.native() + L".com"));
        return out;
    };
    auto isFile = [](const fs::path& p) {
        const DWORD attr = GetFileAttributesW(p.c_str());
        return attr != INVALID_FILE_ATTRIBUTES && !(attr & FILE_ATTRIBUTE_DIRECTORY);
    };
    // A name with a separator is checked only as given, with a relative one taken against the
    // current folder, and is never searched on PATH.
    if (hasSeparator(program)) {
        for (const auto& c : candidates(given)) {
            if (isFile(c)) return c.native();
        }
        return Error{"exec: \"" + program + "\": file does not exist"};
    }
    std::wstring path = widen(getEnv("PATH"));
    std::size_t start = 0;
    // start <= size lets a trailing empty piece be visited. Quoted entries lose their quotes and
    // empty ones are skipped, so C:\a;"C:\b c";; yields C:\a and C:\b c.
    while (start <= path.size()) {
        std::size_t end = path.find(L';', start);
        if (end == std::wstring::npos) end = path.size();
        std::wstring dir = path.substr(start, end - start);
        start = end + 1;
        if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') dir = dir.substr(1, dir.size() - 2);
        if (dir.empty()) continue;
        for (const auto& c : candidates(fs::path(dir) / given)) {
            if (isFile(c)) return c.native();
        }
    }
    return Error{"exec: \"" + program + "\": executable file not found in %PATH%"};
}

// Quotes one argument so that the C runtime's command-line parsing gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
    if (!line.empty()) line += L' ';
    // An argument with no blank, tab, newline or quote goes in bare; an empty one is always
    // quoted, so it survives as an empty argument.
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        line += arg;
        return;
    }
    line += L'"';
    std::size_t backslashes = 0;
    // Backslashes are counted and doubled only before a quote or the closing quote, where the
    // runtime would read them as escapes: the argument a\"b becomes "a\\\"b".
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            line.append(backslashes * 2 + 1, L'\\');
        } else {
            line.append(backslashes, L'\\');
        }
        backslashes = 0;
        line += c;
    }
    line.append(backslashes * 2, L'\\');
    line += L'"';
}

std::wstring commandLine(const std::wstring& app, const std::vector<std::string>& args) {
    std::wstring line;
    appendQuoted(line, app);
    for (const auto& a : args) appendQuoted(line, widen(a));
    return line;
}

// Win32 marks a missing handle with null in some calls and with INVALID_HANDLE_VALUE in others;
// GetStdHandle can return either.
bool usable(HANDLE h) {
    return h != nullptr && h != INVALID_HANDLE_VALUE;
}

// Starts a process that inherits exactly the given standard handles and nothing else (no socket, no
// other pipe), with this process's environment and working folder. Returns the process handle.
Result<HANDLE> spawn(const std::wstring& app, const std::vector<std::string>& args, HANDLE in, HANDLE out,
                     HANDLE err) {
    // Inheritable duplicates of the standard handles, listed one by one for the child.
    std::vector<HANDLE> owned;
    // A handle that is absent, or that cannot be duplicated, becomes null, and the child then has
    // no such stream.
    auto inheritable = [&](HANDLE h) -> HANDLE {
        if (!usable(h)) return nullptr;
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                             DUPLICATE_SAME_ACCESS)) {
            return nullptr;
        }
        owned.push_back(dup);
        return dup;
    };
    // Our duplicates are closed on every path out; once CreateProcessW has run, the child holds
    // its own copies.
    auto closeOwned = [&] {
        for (HANDLE h : owned) CloseHandle(h);
    };

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = inheritable(in);
    si.StartupInfo.hStdOutput = inheritable(out);
    si.StartupInfo.hStdError = inheritable(err);

    std::vector<char> attrBuf;
    // CREATE_NEW_PROCESS_GROUP puts the child in a group of its own, so a console Ctrl+C aimed at
    // this process's group does not reach it.
    DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    // Inheritance is switched on only when there is a handle to pass. The handle list then limits
    // it to exactly those duplicates, so other inheritable handles of this process stay out.
    const bool inherit = !owned.empty();
    if (inherit) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        attrBuf.resize(size);
        si.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
        if (!InitializeProcThreadAttributeList(si.lpAttributeList, 1, 0, &size)) {
            auto e = lastError("start " + narrow(app));
            closeOwned();
            return e;
        }
        if (!UpdateProcThreadAttribute(si.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, owned.data(),
                                       owned.size() * sizeof(HANDLE), nullptr, nullptr)) {
            auto e = lastError("start " + narrow(app));
            DeleteProcThreadAttributeList(si.lpAttributeList);
            closeOwned();
            return e;
        }
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    std::wstring line = commandLine(app, args);
    PROCESS_INFORMATION pi{};
    // With the resolved path as the application name, no search takes place; the command line is
    // passed writable because CreateProcessW may change that buffer.
    const BOOL ok = CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, inherit ? TRUE : FALSE, flags,
                                   nullptr, nullptr, &si.StartupInfo, &pi);
    const DWORD code = GetLastError();
    if (inherit) DeleteProcThreadAttributeList(si.lpAttributeList);
    closeOwned();
    if (!ok) return win32Error("exec: \"" + narrow(app) + "\"", code);
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace

std::string getEnv(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring buf(256, L'\0');
    // When the value fits, the call returns its length without the terminator; otherwise it
    // returns the size needed with the terminator. A 300-character value first returns 301, the
    // buffer grows to 301, and the second call returns 300.
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        const DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return narrow(buf);
        }
        buf.resize(n);
    }
}

void setEnv(const std::string& name, const std::string& value) {
    const std::wstring wvalue = widen(value);
    // A null value deletes the variable; wvalue is a named variable so that its text stays valid
    // through the call.
    SetEnvironmentVariableW(widen(name).c_str(), value.empty() ? nullptr : wvalue.c_str());
}

Result<fs::path> homeDir() {
    auto h = getEnv("USERPROFILE");
    if (h.empty()) h = getEnv("HOME");
    if (h.empty()) return Error{"home folder not known: neither USERPROFILE nor HOME is set"};
    return pathFromText(h);
}

Result<fs::path> executablePath() {
    // The module's file name is the one the process was loaded from, also after a rename.
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        // A null module means the executable. When the name is cut off, the call returns the
        // buffer size, so n equal to the size means the buffer must grow; it doubles from MAX_PATH
        // until it reaches 32768 characters.
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return lastError("executable path");
        if (n < buf.size()) {
            buf.resize(n);
            return fs::path(buf);
        }
        if (buf.size() >= 32768) return Error{"executable path: name too long"};
        buf.resize(buf.size() * 2);
    }
}

Result<fs::path> resolveLinks(const fs::path& path) {
    // Opening follows links, so the handle's final path is the target's. FILE_READ_ATTRIBUTES with
    // full sharing blocks no one else, and backup semantics let folders be opened too.
    HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("resolve " + pathText(path));
    std::wstring buf(MAX_PATH, L'\0');
    DWORD n = 0;
    for (;;) {
        // When the buffer is too small, the call returns the size needed, terminator included;
        // otherwise it returns the length without it.
        n = GetFinalPathNameByHandleW(h, buf.data(), static_cast<DWORD>(buf.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            auto e = lastError("resolve " + pathText(path));
            CloseHandle(h);
            return e;
        }
        if (n < buf.size()) break;
        buf.resize(n + 1);
    }
    CloseHandle(h);
    buf.resize(n);
    // The answer carries the long-path prefix: \\?\C:\… or \\?\UNC\server\share\….
    if (buf.rfind(LR"(\\?\UNC\)", 0) == 0) {
        // \\?\UNC\srv\share\f becomes \\srv\share\f, and \\?\C:\x becomes C:\x.
        buf = L"\\\\" + buf.substr(8);
    } else if (buf.rfind(LR"(\\?\)", 0) == 0) {
        buf = buf.substr(4);
    }
    return fs::path(buf);
}

fs::path tempDir() {
    wchar_t buf[MAX_PATH + 2];
    // The answer ends with a backslash; a length over MAX_PATH+1 means it did not fit, and the
    // fixed folder is used instead.
    const DWORD n = GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return fs::path(L"C:\\Windows\\Temp");
    std::wstring s(buf, n);
    while (s.size() > 3 && (s.back() == L'\\' || s.back() == L'/')) s.pop_back();
    return fs::path(s);
}

Result<fs::path> makeTempDir(std::string_view prefix) {
    std::random_device rd;
    const fs::path base = tempDir();
    // A taken name fails with ERROR_ALREADY_EXISTS and another random name is tried, up to 100
    // times; any other failure ends the loop at once. With prefix pre, a name looks like
    // pre3141592653.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path dir = base / (widen(prefix) + std::to_wstring(rd()));
        if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        const DWORD code = GetLastError();
        if (code != ERROR_ALREADY_EXISTS) return win32Error("mkdir " + pathText(dir), code);
    }
    return Error{"mkdir " + pathText(base) + ": no free name for a temporary folder"};
}

Status startDetached(const std::string& program, const std::vector<std::string>& args) {
    auto app = lookPath(program);
    if (!app) return app.error();
    // The child gets this process's own standard handles and is not waited for; its process handle
    // is closed at once.
    auto process = spawn(app.value(), args, GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                         GetStdHandle(STD_ERROR_HANDLE));
    if (!process) return process.error();
    CloseHandle(process.value());
    return {};
}

Result<RunOutput> runCapture(const std::string& program, const std::vector<std::string>& args) {
    auto app = lookPath(program);
    if (!app) return app.error();
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    // Null attributes leave both ends uninheritable; spawn gives the child inheritable copies of
    // the write end.
    if (!CreatePipe(&readEnd, &writeEnd, nullptr, 0)) return lastError("pipe");
    // Input comes from NUL, so a child that reads it sees end of input at once; if NUL cannot be
    // opened, the child gets no input handle.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                             0, nullptr);
    auto process = spawn(app.value(), args, nul, writeEnd, writeEnd);
    if (usable(nul)) CloseHandle(nul);
    // Our copy of the write end must go, or reading would never see the end of the output.
    CloseHandle(writeEnd);
    if (!process) {
        CloseHandle(readEnd);
        return process.error();
    }
    RunOutput out;
    char buf[4096];
    for (;;) {
        DWORD n = 0;
        // ReadFile fails with a broken pipe once every write end is closed, which normally happens
        // at the child's exit; that failure and a zero count both end the loop.
        if (!ReadFile(readEnd, buf, sizeof buf, &n, nullptr) || n == 0) break;
        out.output.append(buf, n);
    }
    CloseHandle(readEnd);
    // Waiting comes after the output is drained, so a child blocked on a full pipe cannot stall
    // it; any exit code is returned as the status.
    WaitForSingleObject(process.value(), INFINITE);
    DWORD code = 0;
    const BOOL got = GetExitCodeProcess(process.value(), &code);
    CloseHandle(process.value());
    if (!got) return lastError("wait");
    out.exitStatus = static_cast<int>(code);
    return out;
}

void openUrl(const std::string& url) {
    (void)startDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

// mode is ignored here; the recursion stops at a root such as C:\, which cannot be created.
Status createDirs(const fs::path& dir, unsigned) {
    if (dir.empty()) return {};
    const DWORD attr = GetFileAttributesW(dir.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return {};
    const auto parent = dir.parent_path();
    if (!parent.empty() && parent != dir && parent != dir.root_path()) {
        if (auto st = createDirs(parent, 0); !st) return st;
    }
    if (!CreateDirectoryW(dir.c_str(), nullptr)) {
        const DWORD code = GetLastError();
        const DWORD now = GetFileAttributesW(dir.c_str());
        // Another creator may have won the race; anything else of that name is no folder.
        if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES &&
            (now & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        return win32Error("mkdir " + pathText(dir), code);
    }
    return {};
}

Status renameReplace(const fs::path& from, const fs::path& to) {
    if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return lastError("rename " + pathText(from) + " " + pathText(to));
    }
    return {};
}

Result<OutFile> OutFile::create(const fs::path& path, unsigned mode) {
    // Without the owner's write bit a new file is read-only, as modes are understood on this system.
    const DWORD attrs = (mode & 0200) ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
    // CREATE_ALWAYS truncates an existing file; others may read or delete the file meanwhile but
    // not write to it.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, attrs, nullptr);
    if (h == INVALID_HANDLE_VALUE) return lastError("open " + pathText(path));
    return OutFile(reinterpret_cast<std::intptr_t>(h), path);
}

OutFile::OutFile(OutFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
    other.handle_ = -1;
}

OutFile& OutFile::operator=(OutFile&& other) noexcept {
    if (this != &other) {
        if (handle_ != -1) CloseHandle(toHandle(handle_));
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

OutFile::~OutFile() {
    if (handle_ != -1) CloseHandle(toHandle(handle_));
}

Status OutFile::write(std::string_view data) {
    if (handle_ == -1) return Error{"write " + pathText(path_) + ": file already closed"};
    while (!data.empty()) {
        // WriteFile takes a DWORD count, so data goes in pieces of at most 1 GiB, and a partial
        // write continues with the rest.
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(toHandle(handle_), data.data(), chunk, &written, nullptr)) {
            return lastError("write " + pathText(path_));
        }
        data.remove_prefix(written);
    }
    return {};
}

Status OutFile::sync() {
    if (handle_ == -1) return Error{"sync " + pathText(path_) + ": file already closed"};
    if (!FlushFileBuffers(toHandle(handle_))) return lastError("sync " + pathText(path_));
    return {};
}

Status OutFile::close() {
    if (handle_ == -1) return Error{"close " + pathText(path_) + ": file already closed"};
    HANDLE h = toHandle(handle_);
    handle_ = -1;
    // handle_ is cleared first, so the handle is never closed twice, even when closing fails.
    if (!CloseHandle(h)) return lastError("close " + pathText(path_));
    return {};
}

void addSystemRootCertificates(void* sslCtx) {
    auto* ctx = static_cast<SSL_CTX*>(sslCtx);
    if (!ctx) return;
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
    if (!root) return;
    PCCERT_CONTEXT cert = nullptr;
    // Each call releases the previous context; a certificate OpenSSL cannot read is skipped.
    while ((cert = CertEnumCertificatesInStore(root, cert)) != nullptr) {
        const unsigned char* der = cert->pbCertEncoded;
        // d2i_X509 parses the DER bytes into a new X509 and advances der; the store keeps its own
        // reference, so ours is freed right away.
        X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
        if (!x) continue;
        X509_STORE_add_cert(store, x);  // a duplicate is refused harmlessly
        X509_free(x);
    }
    CertCloseStore(root, 0);
}

}  // namespace kelm::platform
