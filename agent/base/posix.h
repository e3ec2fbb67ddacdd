// Shared by the Linux siblings: an owned file descriptor and errno texts.
#pragma once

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
std::string errnoText(int err);

// "open /x/y: permission denied"
Error pathError(const char* op, const std::string& path, int err);

// Writes all of `data`, resuming after signals and partial writes; false on failure.
bool writeAll(int fd, std::string_view data);
