#include <sys/stat.h>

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
