// Shared by the Linux siblings: an owned file descriptor and errno texts.
#pragma once

#include <string>
#include <utility>

#include "error.h"

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset();
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// "no such file or directory": the system's text for `err`, first letter in lower case.
std::string errnoText(int err);

// "open /x/y: permission denied"
Error pathError(const char* op, const std::string& path, int err);

// Writes all of `data`, resuming after signals and partial writes; false on failure.
bool writeAll(int fd, std::string_view data);
