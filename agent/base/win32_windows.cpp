#include "win32.h"

#include "format.h"

std::wstring widen(std::string_view utf8) {
    if (utf8.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, out.data(), n);
    return out;
}

std::string narrow(std::wstring_view utf16) {
    if (utf16.empty()) {
        return {};
    }
    const int size = static_cast<int>(utf16.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), size, out.data(), n, nullptr, nullptr);
    return out;
}

std::string windowsErrorText(DWORD code) {
    if (code == notRegularFile) {
        return "not a regular file";
    }
    wchar_t buffer[512];
    DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, buffer, static_cast<DWORD>(std::size(buffer)), nullptr);
    while (n > 0 && (buffer[n - 1] == L'\n' || buffer[n - 1] == L'\r')) {
        --n;
    }
    if (n == 0) {
        return textf("Windows error %d", static_cast<unsigned long>(code));
    }
    return narrow(std::wstring_view(buffer, n));
}

Error callError(const char* call, DWORD code) {
    return Error(textf("%s failed: %s", std::string_view(call), windowsErrorText(code)));
}

Error pathError(const char* op, const std::string& path, DWORD code) {
    return Error(textf("%s %s: %s", std::string_view(op), path, windowsErrorText(code)));
}

bool writeAll(HANDLE handle, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        if (!WriteFile(handle, data.data(), chunk, &written, nullptr)) {
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

std::expected<UniqueHandle, DWORD> openRegularFile(const std::string& path, DWORD access,
                                                   DWORD share, DWORD disposition) {
    UniqueHandle file(CreateFileW(widen(path).c_str(), access, share, nullptr, disposition,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file) {
        return std::unexpected(GetLastError());
    }
    if (GetFileType(file.get()) != FILE_TYPE_DISK) {
        return std::unexpected(notRegularFile);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info)) {
        return std::unexpected(GetLastError());
    }
    if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        return std::unexpected(notRegularFile);
    }
    return file;
}
