// The pairing console on Windows: a console of the process's own, made its standard streams
// while it is open.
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

// The standard streams as AllocConsole left them, to be put back before FreeConsole: Wine's
// FreeConsole closes whatever standard handle it made itself, and must not close one of ours.
struct StandardHandles {
    HANDLE input = nullptr;
    HANDLE output = nullptr;
    HANDLE error = nullptr;
};

// Threads: open() and close() on the wizard thread; write() on the wizard and spinner threads.
// The console's own handles are held from open() to close() (touched on the wizard thread only,
// and runs never overlap). close() must close them: while any handle to the console is open,
// its host and its window stay, though no process is attached any more. Whether that shows
// depends on the standard input the process was given (Wine's AllocConsole opens, and its
// FreeConsole closes, an input handle only for a process that has none), so the relaunched
// installed copy, started with the null device as input, kept its window until it ended.
class WindowsConsole final : public Console {
public:
    // Every result is ignored: without a console the text goes wherever the standard streams
    // lead, and the dialogue still runs.
    void open() override {
        AllocConsole();
        allocated_ =
            StandardHandles{GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                            GetStdHandle(STD_ERROR_HANDLE)};
        SetConsoleOutputCP(CP_UTF8);
        output_.reset(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
        if (output_) {
            SetStdHandle(STD_OUTPUT_HANDLE, output_.get());
            SetStdHandle(STD_ERROR_HANDLE, output_.get());
        }
        input_.reset(CreateFileW(L"CONIN$", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr));
        if (input_) {
            SetStdHandle(STD_INPUT_HANDLE, input_.get());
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

    void close() override {
        SetStdHandle(STD_INPUT_HANDLE, allocated_.input);
        SetStdHandle(STD_OUTPUT_HANDLE, allocated_.output);
        SetStdHandle(STD_ERROR_HANDLE, allocated_.error);
        FreeConsole();
        output_.reset();
        input_.reset();
    }

private:
    StandardHandles allocated_;
    UniqueHandle output_;
    UniqueHandle input_;
};

}  // namespace

std::unique_ptr<Console> newConsole() {
    return std::make_unique<WindowsConsole>();
}
