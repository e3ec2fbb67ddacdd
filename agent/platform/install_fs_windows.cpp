#include "install_fs.h"
#include "paths.h"
#include "process_windows.h"
#include "win32.h"
#include "winrules.h"

const char* const installedProgramName = "Corvane-Remote.exe";
const char* const encoderFileName = "ffmpeg.exe";

namespace {

const SystemProc procCommandLineToArgvW(L"shell32.dll", "CommandLineToArgvW");

class HandleSource final : public InstallSource {
public:
    HandleSource(UniqueHandle file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}
    Result<std::size_t> read(std::span<char> into) override {
        DWORD n = 0;
        const DWORD size = static_cast<DWORD>(std::min<std::size_t>(into.size(), 1u << 30));
        if (!ReadFile(file_.get(), into.data(), size, &n, nullptr)) {
            return std::unexpected(pathError("read", path_, GetLastError()));
        }
        return n;
    }

private:
    UniqueHandle file_;
    std::string path_;
};

class HandleTarget final : public InstallTarget {
public:
    HandleTarget(UniqueHandle file, std::string path)
        : file_(std::move(file)), path_(std::move(path)) {}
    Result<void> write(std::span<const char> bytes) override {
        if (!writeAll(file_.get(), std::string_view(bytes.data(), bytes.size()))) {
            return std::unexpected(pathError("write", path_, GetLastError()));
        }
        return {};
    }
    Result<void> close() override {
        if (!CloseHandle(file_.release())) {
            return std::unexpected(pathError("close", path_, GetLastError()));
        }
        return {};
    }

private:
    UniqueHandle file_;
    std::string path_;
};

// An inheritable copy of a standard handle for a child, or none when this process has none.
UniqueHandle inheritableCopy(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    HANDLE copy = nullptr;
    if (!isHandle(handle) || !DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(),
                                              &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
        return {};
    }
    return UniqueHandle(copy);
}

class WindowsInstallFs final : public InstallFs {
public:
    Result<std::string> installDir() override { return ::installDir(); }

    Result<std::string> ownProgramPath() override { return executablePath(); }

    std::vector<std::string> ownArguments() override {
        int argc = 0;
        auto* argv = reinterpret_cast<LPWSTR*>(
            procCommandLineToArgvW.call(reinterpret_cast<std::uintptr_t>(GetCommandLineW()),
                                        reinterpret_cast<std::uintptr_t>(&argc)));
        if (argv == nullptr) {
            return {};
        }
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) {
            args.push_back(narrow(argv[i]));
        }
        LocalFree(argv);
        return args;
    }

    Result<std::string> resolvePath(const std::string& path) override {
        // Backup semantics open directories too; no access right is needed for the name.
        UniqueHandle file(CreateFileW(widen(path).c_str(), 0,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        if (!file) {
            return std::unexpected(pathError("open", path, GetLastError()));
        }
        std::wstring buffer(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetFinalPathNameByHandleW(file.get(), buffer.data(),
                                                      static_cast<DWORD>(buffer.size()),
                                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
            if (n == 0) {
                return std::unexpected(pathError("resolve", path, GetLastError()));
            }
            if (n < buffer.size()) {
                buffer.resize(n);
                return windowsFinalPath(narrow(buffer));
            }
            buffer.resize(n);  // n counts the terminating null here
        }
    }

    std::string dirOf(const std::string& path) override { return windowsDirName(path); }

    bool exists(const std::string& path) override {
        WIN32_FILE_ATTRIBUTE_DATA data;
        return GetFileAttributesExW(widen(path).c_str(), GetFileExInfoStandard, &data) != 0;
    }

    Result<std::unique_ptr<InstallSource>> openForRead(const std::string& path) override {
        UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return std::unexpected(pathError("open", path, GetLastError()));
        }
        return std::make_unique<HandleSource>(std::move(file), path);
    }

    Result<std::unique_ptr<InstallTarget>> createForWrite(const std::string& path) override {
        // Normal attributes, not read-only: the owner may write it.
        UniqueHandle file(CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) {
            return std::unexpected(pathError("open", path, GetLastError()));
        }
        return std::make_unique<HandleTarget>(std::move(file), path);
    }

    Result<void> renameReplacing(const std::string& from, const std::string& to) override {
        if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
            return std::unexpected(pathError("rename", to, GetLastError()));
        }
        return {};
    }

    Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
        if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(), 0)) {
            return std::unexpected(pathError("rename", to, GetLastError()));
        }
        return {};
    }

    void removeFile(const std::string& path) override { DeleteFileW(widen(path).c_str()); }

    Result<void> startInstalledCopy(const std::string& program,
                                    const std::vector<std::string>& args) override {
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        UniqueHandle nul(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!nul) {
            return std::unexpected(callError("CreateFileW", GetLastError()));
        }
        const UniqueHandle output = inheritableCopy(STD_OUTPUT_HANDLE);
        const UniqueHandle error = inheritableCopy(STD_ERROR_HANDLE);
        Result<Started> started = createProcess(program, Command{program, args}, nul.get(),
                                                output.get(), error.get(), /*flags=*/0);
        if (!started) {
            return std::unexpected(started.error());
        }
        return {};
    }
};

}  // namespace

InstallFs& systemInstallFs() {
    static WindowsInstallFs fs;
    return fs;
}
