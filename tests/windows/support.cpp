#include "support.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "console_rows.h"

std::string agentExe() {
    const DWORD size = GetEnvironmentVariableW(L"CORVANE_AGENT_EXE", nullptr, 0);
    std::wstring path(size, L'\0');
    path.resize(GetEnvironmentVariableW(L"CORVANE_AGENT_EXE", path.data(), size));
    return narrow(path);
}

std::string thisProgram() {
    wchar_t path[32768];
    const DWORD n = GetModuleFileNameW(nullptr, path, 32768);
    return narrow(std::wstring_view(path, n));
}

std::string installedAgent(const std::string& appData) {
    const std::wstring dir = widen(appData) + L"\\CorvaneRemote";
    CreateDirectoryW(widen(appData).c_str(), nullptr);
    CreateDirectoryW(dir.c_str(), nullptr);
    const std::wstring installed = dir + L"\\Corvane-Remote.exe";
    if (!CopyFileW(widen(agentExe()).c_str(), installed.c_str(), FALSE)) {
        throw std::runtime_error("could not install the agent in " + appData + ": " +
                                 windowsErrorText(GetLastError()));
    }
    return narrow(installed);
}

namespace {

std::wstring lowerCase(std::wstring text) {
    CharLowerBuffW(text.data(), static_cast<DWORD>(text.size()));
    return text;
}

// Whether `process` runs the program `wanted` (a lower-case path).
bool runs(HANDLE process, const std::wstring& wanted) {
    wchar_t image[32768];
    DWORD size = 32768;
    return process != nullptr && QueryFullProcessImageNameW(process, 0, image, &size) &&
           lowerCase(std::wstring(image, size)) == wanted;
}

}  // namespace

std::vector<DWORD> processesOf(const std::string& path) {
    std::vector<DWORD> found;
    const UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    const std::wstring wanted = lowerCase(widen(path));
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more;
         more = Process32NextW(snapshot.get(), &entry)) {
        const UniqueHandle process(
            OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (runs(process.get(), wanted)) {
            found.push_back(entry.th32ProcessID);
        }
    }
    return found;
}

void endProcessesOf(const std::string& path) {
    const std::wstring wanted = lowerCase(widen(path));
    for (const DWORD pid : processesOf(path)) {
        const UniqueHandle process(OpenProcess(
            PROCESS_TERMINATE | SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        // Its image once more, through the handle: Wine gives an ended process's id to the next
        // one at once, which may be another test's program.
        if (runs(process.get(), wanted)) {
            TerminateProcess(process.get(), 1);
            WaitForSingleObject(process.get(), 5000);
        }
    }
}

namespace {

UniqueHandle inheritableFile(const std::string& path) {
    if (path.empty()) {
        return {};
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return UniqueHandle(CreateFileW(widen(path).c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
}

}  // namespace

Child::Child(const std::string& program, const ChildOptions& options) {
    UniqueHandle out = inheritableFile(options.stdoutPath);
    UniqueHandle err = inheritableFile(options.stderrPath);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out.get();
    startup.hStdError = err.get();
    std::wstring commandLine = L"\"" + widen(program) + L"\"";
    if (!options.arguments.empty()) {
        commandLine += L" " + widen(options.arguments);
    }
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(widen(program).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                        options.creationFlags, nullptr, nullptr, &startup, &info)) {
        throw std::runtime_error("could not start " + program + ": " +
                                 windowsErrorText(GetLastError()));
    }
    CloseHandle(info.hThread);
    process_ = UniqueHandle(info.hProcess);
    pid_ = info.dwProcessId;
}

Child::~Child() {
    if (running()) {
        terminate();
    }
}

bool Child::running() const {
    return WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT;
}

std::optional<DWORD> Child::wait(std::chrono::milliseconds timeout) {
    if (WaitForSingleObject(process_.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
}

void Child::terminate() {
    TerminateProcess(process_.get(), 1);
    WaitForSingleObject(process_.get(), 5000);
}

namespace {

const char* handleType(DWORD which) {
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return "none";
    }
    switch (GetFileType(handle)) {
        case FILE_TYPE_CHAR:
            return "char";
        case FILE_TYPE_DISK:
            return "disk";
        case FILE_TYPE_PIPE:
            return "pipe";
        default:
            return "unknown";
    }
}

// The recorder: what a started program received, one item a line.
int record(const std::wstring& path) {
    std::ostringstream out;
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 1; i < argc; ++i) {
        out << "arg:" << narrow(argv[i]) << "\n";
    }
    LocalFree(argv);
    out << "stdin:" << handleType(STD_INPUT_HANDLE) << "\n";
    out << "stdout:" << handleType(STD_OUTPUT_HANDLE) << "\n";
    out << "stderr:" << handleType(STD_ERROR_HANDLE) << "\n";
    const std::wstring partial = path + L".tmp";
    std::ofstream(std::filesystem::path(partial), std::ios::binary) << out.str();
    MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}

int writeConsoleRows(DWORD pid, const std::wstring& outPath) {
    const auto rows = consoleRows(pid);
    if (!rows) {
        return static_cast<int>(rows.error());
    }
    std::string text;
    for (const std::string& row : *rows) {
        text += row + "\n";
    }
    const std::wstring partial = outPath + L".tmp";
    std::ofstream(std::filesystem::path(partial), std::ios::binary) << text;
    MoveFileExW(partial.c_str(), outPath.c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}

int writeConsoleWindow(DWORD pid, const std::wstring& outPath) {
    FreeConsole();
    if (!AttachConsole(pid)) {
        return 2;
    }
    const HWND window = GetConsoleWindow();
    FreeConsole();
    if (window == nullptr) {
        return 3;
    }
    const std::wstring partial = outPath + L".tmp";
    std::ofstream(std::filesystem::path(partial), std::ios::binary)
        << reinterpret_cast<std::uintptr_t>(window);
    MoveFileExW(partial.c_str(), outPath.c_str(), MOVEFILE_REPLACE_EXISTING);
    return 0;
}

int ctrlC(DWORD pid) {
    FreeConsole();
    if (!AttachConsole(pid)) {
        return 2;
    }
    // The event goes to every process on the console, this one too.
    SetConsoleCtrlHandler(nullptr, TRUE);
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) ? 0 : 3;
}

}  // namespace

Child readConsoleRows(DWORD pid, const std::string& outPath) {
    return Child(thisProgram(),
                 {"", "", "--console-rows " + std::to_string(pid) + " \"" + outPath + "\""});
}

Child readConsoleWindow(DWORD pid, const std::string& outPath) {
    return Child(thisProgram(),
                 {"", "", "--console-window " + std::to_string(pid) + " \"" + outPath + "\""});
}

Child sendCtrlC(DWORD pid) {
    return Child(thisProgram(), {"", "", "--console-ctrl-c " + std::to_string(pid)});
}

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--console-rows") {
        return writeConsoleRows(static_cast<DWORD>(std::stoul(argv[2])), widen(argv[3]));
    }
    if (argc == 4 && std::string_view(argv[1]) == "--console-window") {
        return writeConsoleWindow(static_cast<DWORD>(std::stoul(argv[2])), widen(argv[3]));
    }
    if (argc == 3 && std::string_view(argv[1]) == "--console-ctrl-c") {
        return ctrlC(static_cast<DWORD>(std::stoul(argv[2])));
    }
    const DWORD size = GetEnvironmentVariableW(L"CORVANE_TEST_RECORD", nullptr, 0);
    if (size > 0) {
        std::wstring path(size, L'\0');
        path.resize(GetEnvironmentVariableW(L"CORVANE_TEST_RECORD", path.data(), size));
        return record(path);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
