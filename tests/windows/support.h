// Windows test fixtures beyond the shared ones: this program as a stand-in child, and child
// processes.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "win32.h"

// The agent under test, from CORVANE_AGENT_EXE ("" when it is not set).
std::string agentExe();

// This test program's own path; started with CORVANE_TEST_RECORD=<file> it only writes its
// arguments and standard handles' types to that file and exits (see support.cpp's main).
std::string thisProgram();

// The agent as a user's second start finds it: copied into the install directory under
// `appData` (made when missing), where it runs without installing itself. Its path.
std::string installedAgent(const std::string& appData);

// Ids of the running processes whose program file is `path` (letter case aside).
std::vector<DWORD> processesOf(const std::string& path);
// Ends every process whose program file is `path` and waits for them to go.
void endProcessesOf(const std::string& path);

struct ChildOptions {
    std::string stdoutPath;  // "" = no standard output handle at all
    std::string stderrPath;  // "" = none
    std::string arguments;   // appended to the quoted program path, as they stand
    DWORD creationFlags = 0;
};

class Child {
public:
    Child(const std::string& program, const ChildOptions& options);
    ~Child();  // terminates a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD pid() const { return pid_; }
    bool running() const;
    // The exit code, or nullopt when it did not end in time.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void terminate();

private:
    UniqueHandle process_;
    DWORD pid_ = 0;
};

// Modes of this test program, started as a child: it attaches to the console of process `pid`
// and writes its rows (trailing blanks cut) or its window's handle (a number) to `outPath`, or
// sends that console a Ctrl+C. Exit code 0 on success, 2 when the process has no console.
Child readConsoleRows(DWORD pid, const std::string& outPath);
Child readConsoleWindow(DWORD pid, const std::string& outPath);
Child sendCtrlC(DWORD pid);
