// Shared by the Windows siblings: owned handles, UTF-8/UTF-16 conversion and error texts.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <utility>

#include "error.h"

// Owns a kernel handle; both NULL and INVALID_HANDLE_VALUE mean none.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    UniqueHandle& operator=(UniqueHandle other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (*this) {
            CloseHandle(handle_);
        }
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view utf16);

// The system's text for a Windows error code, without the trailing line break.
std::string windowsErrorText(DWORD code);

// "CreateProcessW failed: The system cannot find the file specified."
Error callError(const char* call, DWORD code);

// "open C:\x\y: Access is denied."
Error pathError(const char* op, const std::string& path, DWORD code);

// Writes all of `data` to a file or pipe handle; false on failure.
bool writeAll(HANDLE handle, std::string_view data);
