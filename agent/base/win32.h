// Shared by the Windows siblings: owned handles, UTF-8/UTF-16 conversion and error texts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <expected>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"
#include "handle.h"

// Owns a kernel handle; both NULL and INVALID_HANDLE_VALUE mean none.
inline void closeHandle(HANDLE handle) {
    CloseHandle(handle);
}
inline bool isHandle(HANDLE handle) {
    return handle != nullptr && handle != INVALID_HANDLE_VALUE;
}
using UniqueHandle = UniqueOwner<HANDLE, closeHandle, HANDLE{}, isHandle>;

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Windows error code, without the trailing line break;
// notRegularFile reads "not a regular file".
std::string windowsErrorText(DWORD code);

// What openRegularFile fails with for a reparse point (a symbolic link, a junction), a
// directory, or anything that is not a file on a disk (a pipe, a device). The customer bit
// keeps it apart from the system's codes.
inline constexpr DWORD notRegularFile = 0x20000001;

// CreateFileW of `path` with `access`, `share` and `disposition`, only when what it opens is a
// plain file: a reparse point is opened itself, never followed, and then refused. Not
// inherited by child processes. Fails with GetLastError's code, or notRegularFile.
std::expected<UniqueHandle, DWORD> openRegularFile(const std::string& path, DWORD access,
                                                   DWORD share, DWORD disposition);

// "CreateProcessW failed: The system cannot find the file specified."
Error callError(const char* call, DWORD code);

// "open C:\x\y: Access is denied."
Error pathError(const char* op, const std::string& path, DWORD code);

// Writes all of `data` to a file or pipe handle; false on failure.
bool writeAll(HANDLE handle, std::string_view data);

// A function of a DLL in the Windows system directory, looked up by name on its first call;
// nullptr for good when the DLL or the function is missing. Any thread.
class SystemProc {
public:
    constexpr SystemProc(const wchar_t* dll, const char* name) : dll_(dll), name_(name) {}

    FARPROC address() const {
        std::call_once(once_, [this] {
            // Never released: the bindings live as long as the process.
            if (HMODULE module = LoadLibraryExW(dll_, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
                address_ = GetProcAddress(module, name_);
            }
        });
        return address_;
    }

    // Calls the function with pointer-sized integers and gives its primary return value; a
    // function that cannot be found returns 0. Every integer and pointer argument travels in a
    // full 64-bit slot under the x64 calling convention, so this one signature fits the
    // functions bound this way.
    template <class... Args>
    std::uintptr_t call(Args... args) const {
        static_assert((std::is_same_v<Args, std::uintptr_t> && ...));
        FARPROC proc = address();
        if (proc == nullptr) {
            return 0;
        }
        using Function = std::uintptr_t(WINAPI*)(Args...);
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(proc))(args...);
    }

private:
    const wchar_t* dll_;
    const char* name_;
    mutable std::once_flag once_;
    mutable FARPROC address_ = nullptr;
};
