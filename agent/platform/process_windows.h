// Shared by the Windows siblings that start processes.
#pragma once

#include "process.h"
#include "win32.h"

// A started child: its process and its first thread.
struct Started {
    UniqueHandle process;
    UniqueHandle thread;
};

// Starts `path` with `command` quoted into its command line and the given standard handles,
// which are the only handles it inherits: no other handle of the agent (the log file, the
// single-instance socket, the other ends of its pipes) leaks into it. A null standard handle
// is passed as none. The environment and the working directory are this process's.
Result<Started> createProcess(const std::string& path, const Command& command, HANDLE input,
                              HANDLE output, HANDLE error, DWORD flags);

// The running program's file, as GetModuleFileNameW reports it.
Result<std::string> executablePath();
