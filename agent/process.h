// Child processes. Program names without a directory are looked up on the search path's
// absolute entries only, never in the current directory.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct Command {
    std::string program;
    std::vector<std::string> args;
};

// Where `name` is found: a name with a directory part as it is, else on PATH.
Result<std::string> findProgram(std::string_view name);

// Starts `command` with the null device as its standard streams and nothing else inherited, and
// does not wait for it; its exit status is collected out of sight.
Result<void> startDetached(const Command& command);

// The command that opens `target` with the desktop's associated program.
Command openWithOSCommand(std::string_view target);
