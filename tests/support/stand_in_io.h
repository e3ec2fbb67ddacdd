// The stand-in encoder's contact with its OS: its standard streams and its process id.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// Up to `size` bytes of standard input; 0 at its end.
std::size_t readInput(void* into, std::size_t size);
bool writeOutput(const void* data, std::size_t size);
bool writeErrors(const void* data, std::size_t size);

// What standard stream `which` (0, 1, 2) is: "pipe", "null" (the null device), "file",
// "terminal", "other" or "none".
std::string streamKind(int which);

unsigned long processId();

// Whether `handle` (a descriptor on Linux, a HANDLE's value on Windows) is open in this process.
bool handleIsOpen(unsigned long long handle);

// Starts `program` with `args`, the null device as its standard input and output, this
// process's standard error as its own, and nothing else inherited; does not wait for it. Its
// process id, or 0 when it could not be started.
unsigned long startSharingErrors(const std::string& program, const std::vector<std::string>& args);

// The first `count` bytes of what the stand-in writes to its standard error when asked to (see
// encoder_stand_in.cpp): numbered lines, so that a test can tell which part of it it was given.
inline std::string standInErrorText(std::size_t count) {
    std::string text;
    text.reserve(count + 32);
    for (unsigned long line = 0; text.size() < count; ++line) {
        char buffer[32];
        const int n = std::snprintf(buffer, sizeof buffer, "error line %07lu\n", line);
        text.append(buffer, static_cast<std::size_t>(n));
    }
    text.resize(count);
    return text;
}
