#include "paths.h"
#include "win32.h"
#include "winrules.h"

std::optional<std::string> getEnv(const char* name) {
    const std::wstring wide = widen(name);
    SetLastError(ERROR_SUCCESS);
    DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (size == 0) {
        if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
            return std::nullopt;
        }
        return std::string();
    }
    std::wstring value(size, L'\0');
    size = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
    value.resize(size);
    return narrow(value);
}

Result<std::string> userDataDir() {
    std::optional<std::string> appData = getEnv("AppData");
    if (!appData || appData->empty()) {
        return fail("%AppData% is not defined");
    }
    return *appData;
}

std::string joinPath(std::string_view dir, std::string_view name) {
    return windowsJoinPath(dir, name);
}

Result<void> makeDirs(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            return {};
        }
        return std::unexpected(pathError("mkdir", path, ERROR_DIRECTORY));
    }
    std::size_t end = path.size();
    while (end > 0 && (path[end - 1] == '\\' || path[end - 1] == '/')) {
        --end;
    }
    std::size_t start = end;
    while (start > 0 && path[start - 1] != '\\' && path[start - 1] != '/') {
        --start;
    }
    if (start > 1) {
        std::string parent = path.substr(0, start - 1);
        if (parent.size() == 2 && parent[1] == ':') {
            parent += '\\';  // "C:" alone means the drive's current directory, not its root
        }
        if (Result<void> made = makeDirs(parent); !made) {
            return made;
        }
    }
    // The directory inherits its access rights from its parent; Windows has no mode bits.
    if (!CreateDirectoryW(wide.c_str(), nullptr)) {
        const DWORD err = GetLastError();
        const DWORD now = GetFileAttributesW(wide.c_str());
        if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) {
            return {};
        }
        return std::unexpected(pathError("mkdir", path, err));
    }
    return {};
}
