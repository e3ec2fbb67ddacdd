#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "install_fs.h"
#include "paths.h"
#include "posix.h"

const char* const installedProgramName = "Corvane-Remote";
const char* const encoderFileName = "ffmpeg";

namespace {

class FdSource final : public InstallSource {
public:
    FdSource(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Result<std::size_t> read(std::span<char> into) override {
        for (;;) {
            const ssize_t n = ::read(fd_.get(), into.data(), into.size());
            if (n >= 0) {
                return static_cast<std::size_t>(n);
            }
            if (errno != EINTR) {
                return std::unexpected(pathError("read", path_, errno));
            }
        }
    }

private:
    UniqueFd fd_;
    std::string path_;
};

class FdTarget final : public InstallTarget {
public:
    FdTarget(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
    Result<void> write(std::span<const char> bytes) override {
        if (!writeAll(fd_.get(), std::string_view(bytes.data(), bytes.size()))) {
            return std::unexpected(pathError("write", path_, errno));
        }
        return {};
    }
    Result<void> close() override {
        if (::close(fd_.release()) != 0) {
            return std::unexpected(pathError("close", path_, errno));
        }
        return {};
    }

private:
    UniqueFd fd_;
    std::string path_;
};

std::vector<std::string> splitCommandLine(const std::string& text) {
    std::vector<std::string> args;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
        args.push_back(text.substr(start, end - start));
    }
    return args;
}

class LinuxInstallFs final : public InstallFs {
public:
    Result<std::string> installDir() override { return ::installDir(); }

    Result<std::string> ownProgramPath() override {
        std::string buffer(PATH_MAX, '\0');
        for (;;) {
            const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
            if (n < 0) {
                return std::unexpected(pathError("readlink", "/proc/self/exe", errno));
            }
            if (static_cast<std::size_t>(n) < buffer.size()) {
                buffer.resize(static_cast<std::size_t>(n));
                return buffer;
            }
            buffer.resize(buffer.size() * 2);
        }
    }

    std::vector<std::string> ownArguments() override {
        Result<std::optional<std::string>> cmdline = readWholeFile("/proc/self/cmdline");
        if (!cmdline || !*cmdline) {
            return {};
        }
        std::vector<std::string> args = splitCommandLine(**cmdline);
        if (!args.empty()) {
            args.erase(args.begin());
        }
        return args;
    }

    Result<std::string> resolvePath(const std::string& path) override {
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (resolved == nullptr) {
            return std::unexpected(pathError("realpath", path, errno));
        }
        std::string result(resolved);
        std::free(resolved);
        return result;
    }

    std::string dirOf(const std::string& path) override {
        return std::filesystem::path(path).parent_path().string();
    }

    bool exists(const std::string& path) override {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0;
    }

    Result<std::unique_ptr<InstallSource>> openForRead(const std::string& path) override {
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            return std::unexpected(pathError("open", path, errno));
        }
        return std::make_unique<FdSource>(std::move(fd), path);
    }

    Result<std::unique_ptr<InstallTarget>> createForWrite(const std::string& path) override {
        UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
        if (!fd) {
            return std::unexpected(pathError("open", path, errno));
        }
        // A file left by an interrupted attempt keeps its old mode through O_TRUNC; the owner
        // must be able to run what is installed.
        struct stat st {};
        if (::fstat(fd.get(), &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) {
            ::fchmod(fd.get(), (st.st_mode & 07777) | S_IRWXU);
        }
        return std::make_unique<FdTarget>(std::move(fd), path);
    }

    Result<void> renameReplacing(const std::string& from, const std::string& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return std::unexpected(pathError("rename", to, errno));
        }
        return {};
    }

    Result<void> renameNoReplace(const std::string& from, const std::string& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        if (errno != EINVAL && errno != ENOSYS) {
            return std::unexpected(pathError("rename", to, errno));
        }
        // A file system without the no-replace rename: a hard link fails the same way when the
        // name is taken.
        if (::link(from.c_str(), to.c_str()) != 0) {
            return std::unexpected(pathError("link", to, errno));
        }
        ::unlink(from.c_str());
        return {};
    }

    void removeFile(const std::string& path) override { ::unlink(path.c_str()); }

    Result<void> startInstalledCopy(const std::string& program,
                                    const std::vector<std::string>& args) override {
        UniqueFd nul(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (!nul) {
            return std::unexpected(pathError("open", "/dev/null", errno));
        }
        // Input is put back if the exec fails: this process then carries on as it was.
        UniqueFd input(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
        if (::dup2(nul.get(), STDIN_FILENO) < 0) {
            return std::unexpected(pathError("dup2", "/dev/null", errno));
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        const int err = errno;
        if (input) {
            ::dup2(input.get(), STDIN_FILENO);
        } else {
            ::close(STDIN_FILENO);
        }
        return std::unexpected(pathError("exec", program, err));
    }
};

}  // namespace

InstallFs& systemInstallFs() {
    static LinuxInstallFs fs;
    return fs;
}
