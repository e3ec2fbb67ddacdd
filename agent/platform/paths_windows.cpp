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

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
    std::expected<UniqueHandle, DWORD> opened = openRegularFile(
        path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    if (!opened) {
        const DWORD err = opened.error();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ||
            err == ERROR_BAD_NETPATH) {
            return std::nullopt;
        }
        if (err == notRegularFile) {
            return std::unexpected(notRegularFileError(path));
        }
        return std::unexpected(pathError("open", path, err));
    }
    const UniqueHandle file = std::move(*opened);
    std::string content;
    char buffer[4096];
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) {
            return std::unexpected(pathError("read", path, GetLastError()));
        }
        if (n == 0) {
            return content;
        }
        content.append(buffer, n);
    }
}

Result<void> replaceFile(const std::string& path, std::string_view content) {
    const std::string temporary = path + ".tmp";
    const std::wstring wideTemporary = widen(temporary);
    // Made anew, never opened through what is there: a link planted under the temporary name
    // would have the content written wherever it points. DeleteFileW removes a link itself.
    if (!DeleteFileW(wideTemporary.c_str())) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            return std::unexpected(pathError("remove", temporary, err));
        }
    }
    UniqueHandle file(CreateFileW(wideTemporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return std::unexpected(pathError("open", temporary, GetLastError()));
    }
    const auto discard = [&](const char* op, DWORD err) {
        file.reset();
        DeleteFileW(wideTemporary.c_str());
        return std::unexpected(pathError(op, temporary, err));
    };
    if (!writeAll(file.get(), content)) {
        return discard("write", GetLastError());
    }
    // On disk before the rename, so a crash leaves the old file or the new one, never a stub.
    if (!FlushFileBuffers(file.get())) {
        return discard("sync", GetLastError());
    }
    file.reset();
    if (!MoveFileExW(wideTemporary.c_str(), widen(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD err = GetLastError();
        DeleteFileW(wideTemporary.c_str());
        return std::unexpected(pathError("rename", path, err));
    }
    return {};
}

Result<void> removeFile(const std::string& path) {
    const std::wstring wide = widen(path);
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
        SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    }
    if (!DeleteFileW(wide.c_str())) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
            return std::unexpected(pathError("remove", path, err));
        }
    }
    return {};
}
