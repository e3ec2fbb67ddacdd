// Test fixtures for the Windows backends, run under Wine: temporary directories, environment
// overrides, files and child processes.
#pragma once

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win32.h"

// A fresh directory under %TEMP%, removed with everything in it at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "\\" + name; }

private:
    std::string path_;
};

// Sets (or, with nullopt, unsets) a variable of this process, and so of its children.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
bool isDirectory(const std::string& path);

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        Sleep(20);
    }
    return true;
}

bool portAccepts(std::uint16_t port);

// This test program's own path; started with CORVANE_TEST_RECORD=<file> it only writes its
// arguments and standard handles' types to that file and exits (see support.cpp's main).
std::string thisProgram();

struct ChildOptions {
    std::string stdoutPath;  // "" = no standard output handle at all
    std::string stderrPath;  // "" = none
};

class Child {
public:
    Child(const std::string& program, const ChildOptions& options);
    ~Child();  // terminates a child that still runs
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool running() const;
    // The exit code, or nullopt when it did not end in time.
    std::optional<DWORD> wait(std::chrono::milliseconds timeout = std::chrono::seconds(15));
    void terminate();

private:
    UniqueHandle process_;
};
