// Shared by the Linux siblings: an owned file descriptor and errno texts.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>

#include "error.h"
#include "handle.h"

void closeFd(int fd);
constexpr bool isDescriptor(int fd) {
    return fd >= 0;
}
using UniqueFd = UniqueOwner<int, closeFd, -1, isDescriptor>;

// "no such file or directory": the system's text for `err`, first letter in lower case.
// notRegularFile reads "not a regular file".
std::string errnoText(int err);

// What openRegularFile fails with for a path that is a symbolic link, a FIFO, a device or a
// directory: no errno value of its own says that.
inline constexpr int notRegularFile = -1;

// Opens `path` with `flags` (and `mode` when they create it) only when it is a regular file:
// a symbolic link in its last element is not followed, and a FIFO or a device is refused
// without blocking on it. The descriptor is close-on-exec and blocking. Fails with errno, or
// notRegularFile.
std::expected<UniqueFd, int> openRegularFile(const std::string& path, int flags, mode_t mode = 0);

// "open /x/y: permission denied"
Error pathError(const char* op, const std::string& path, int err);

// Writes all of `data`, resuming after signals and partial writes; false on failure.
bool writeAll(int fd, std::string_view data);
