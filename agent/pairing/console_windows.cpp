// The pairing console on Windows: a console of the process's own, made its standard streams.
#include <windows.h>

#include <cstdlib>

#include "console.h"
#include "win32.h"

namespace {

// Runs on a thread Windows creates for the event.
BOOL WINAPI endOnConsoleEvent(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            // Ends the agent at once, with nothing saved or closed first.
            TerminateProcess(GetCurrentProcess(), 0);
            return TRUE;
        default:
            return FALSE;
    }
}

// Threads: open() and close() on the wizard thread; write() on the wizard and spinner threads.
// The streams of the last console are owned here so a later run can close them (they are
// touched on the wizard thread only, and runs never overlap).
class WindowsConsole final : public Console {
public:
    // Every result is ignored: without a console the text goes wherever the standard streams
    // lead, and the dialogue still runs.
    void open() override {
        AllocConsole();
        SetConsoleOutputCP(CP_UTF8);
        UniqueHandle out(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr));
        if (out) {
            SetStdHandle(STD_OUTPUT_HANDLE, out.get());
            SetStdHandle(STD_ERROR_HANDLE, out.get());
            output() = std::move(out);
        }
        UniqueHandle in(CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
        if (in) {
            SetStdHandle(STD_INPUT_HANDLE, in.get());
            input() = std::move(in);
        }
        SetConsoleCtrlHandler(endOnConsoleEvent, TRUE);
    }

    void write(std::string_view text) override {
        const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
        // UTF-16 to the console shows every character whatever its code page; a redirected
        // stream gets the UTF-8 bytes.
        const std::wstring wide = widen(text);
        DWORD written = 0;
        if (!WriteConsoleW(out, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr)) {
            (void)writeAll(out, text);
        }
    }

    void close() override { FreeConsole(); }

private:
    static UniqueHandle& output() {
        static UniqueHandle handle;
        return handle;
    }
    static UniqueHandle& input() {
        static UniqueHandle handle;
        return handle;
    }
};

}  // namespace

std::unique_ptr<Console> newConsole() {
    return std::make_unique<WindowsConsole>();
}
