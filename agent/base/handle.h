// The one move-only owner of an operating-system handle (file descriptor, HANDLE, socket, X
// display, WinHTTP handle ...): whoever opened the handle puts it in an owner at once, and the
// owner frees it exactly once.
#pragma once

#include <utility>

template <class Handle, Handle none>
constexpr bool differsFrom(Handle handle) {
    return handle != none;
}

// `close` frees a valid handle. `none` is what an owner of nothing holds; `valid` tells a handle
// worth closing, for handle types with a second "none" value (INVALID_HANDLE_VALUE beside NULL).
// In a header, `close` and `valid` must be named functions, not lambdas: a lambda's type would
// give every function that takes the owner internal linkage.
// Not thread-safe: an owner belongs to one thread at a time, like the handle it holds.
template <class Handle, auto close, Handle none = Handle{}, auto valid = differsFrom<Handle, none>>
class UniqueOwner {
public:
    UniqueOwner() = default;
    explicit UniqueOwner(Handle handle) : handle_(handle) {}
    ~UniqueOwner() { reset(); }
    UniqueOwner(UniqueOwner&& other) noexcept : handle_(other.release()) {}
    UniqueOwner& operator=(UniqueOwner other) noexcept {
        std::swap(handle_, other.handle_);
        return *this;
    }

    Handle get() const { return handle_; }
    explicit operator bool() const { return valid(handle_); }

    // Closes the handle held, if any, and takes `handle`.
    void reset(Handle handle = none) {
        if (valid(handle_)) {
            close(handle_);
        }
        handle_ = handle;
    }
    // Gives the handle up without closing it.
    [[nodiscard]] Handle release() { return std::exchange(handle_, none); }

private:
    Handle handle_ = none;
};
