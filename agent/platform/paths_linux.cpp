#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "paths.h"
#include "posix.h"

std::optional<std::string> getEnv(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

Result<std::string> userDataDir() {
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (auto xdg = getEnv("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
        return *xdg;
    }
    auto home = getEnv("HOME");
    if (!home || home->empty()) {
        return fail("$HOME is not defined");
    }
    return joinPath(*home, ".local/share");
}

std::string joinPath(std::string_view dir, std::string_view name) {
    if (dir.empty()) {
        return std::string(name);
    }
    std::string joined = std::filesystem::path(std::string(dir) + "/" + std::string(name))
                             .lexically_normal()
                             .string();
    while (joined.size() > 1 && joined.back() == '/') {
        joined.pop_back();
    }
    return joined;
}

Result<void> makeDirs(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return {};
        }
        return std::unexpected(pathError("mkdir", path, ENOTDIR));
    }
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') {
        --end;
    }
    const std::size_t slash = path.rfind('/', end - 1);
    if (slash != std::string::npos && slash > 0) {
        if (Result<void> parent = makeDirs(path.substr(0, slash)); !parent) {
            return parent;
        }
    }
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int err = errno;
        if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            return {};  // made by someone else meanwhile
        }
        return std::unexpected(pathError("mkdir", path, err));
    }
    return {};
}

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
    std::expected<UniqueFd, int> opened = openRegularFile(path, O_RDONLY);
    if (!opened) {
        if (opened.error() == ENOENT || opened.error() == ENOTDIR) {
            return std::nullopt;
        }
        if (opened.error() == notRegularFile) {
            return std::unexpected(notRegularFileError(path));
        }
        return std::unexpected(pathError("open", path, opened.error()));
    }
    const UniqueFd fd = std::move(*opened);
    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n == 0) {
            return content;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return std::unexpected(pathError("read", path, errno));
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

Result<void> replaceFile(const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    // Made anew, never opened through what is there: a link planted under the temporary name
    // would have the content written wherever it points. unlink removes a link itself.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(pathError("remove", temporary, errno));
    }
    UniqueFd fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        return std::unexpected(pathError("open", temporary, errno));
    }
    const auto discard = [&](const char* op, int err) {
        fd.reset();
        ::unlink(temporary.c_str());
        return std::unexpected(pathError(op, temporary, err));
    };
    if (!writeAll(fd.get(), content)) {
        return discard("write", errno);
    }
    // On disk before the rename, so a crash leaves the old file or the new one, never a stub.
    if (::fsync(fd.get()) != 0) {
        return discard("sync", errno);
    }
    const int closed = ::close(fd.release());
    if (closed != 0) {
        return discard("close", errno);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(pathError("rename", path, err));
    }
    return {};
}

Result<void> removeFile(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected(pathError("remove", path, errno));
    }
    return {};
}
