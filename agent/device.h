// The install directory: one directory per user that holds every file of the agent.
#pragma once

#include <string>

#include "error.h"

inline constexpr const char* installDirName = "CorvaneRemote";

// Works the path out anew and creates the directory when it is missing, so a directory deleted
// while the agent runs comes back on the next call. Any thread.
Result<std::string> installDir();
