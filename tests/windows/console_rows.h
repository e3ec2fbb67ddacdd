// What another process's console shows, for the tests that check a console program's screen.
#pragma once

#include <windows.h>

#include <expected>
#include <string>
#include <vector>

// Why no rows came back; the values are the exit codes of the test programs' reading modes.
enum class ConsoleFailure { noConsole = 2, unreadable = 3 };

// The rows of the console that process `pid` is attached to, from the first to the cursor's,
// trailing blanks cut. A process sees one console at most: this one first leaves its own, if it
// has one, and leaves `pid`'s again before returning. Not for two threads at once.
std::expected<std::vector<std::string>, ConsoleFailure> consoleRows(DWORD pid);
