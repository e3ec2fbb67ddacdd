// The stand-in encoder's contact with its OS: its standard streams and its process id.
#pragma once

#include <cstddef>
#include <string>

// Up to `size` bytes of standard input; 0 at its end.
std::size_t readInput(void* into, std::size_t size);
bool writeOutput(const void* data, std::size_t size);

// What standard stream `which` (0, 1, 2) is: "pipe", "null" (the null device), "file",
// "terminal", "other" or "none".
std::string streamKind(int which);

unsigned long processId();

// Whether `handle` (a descriptor on Linux, a HANDLE's value on Windows) is open in this process.
bool handleIsOpen(unsigned long long handle);
