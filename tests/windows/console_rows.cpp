#include "console_rows.h"

#include <optional>
#include <utility>

#include "win32.h"

namespace {

// The rows of the console this process is attached to; nullopt when it cannot be read.
std::optional<std::vector<std::string>> attachedRows() {
    UniqueHandle screen(CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                    nullptr));
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(screen.get(), &info)) {
        return std::nullopt;
    }
    std::vector<std::string> rows;
    for (SHORT y = 0; y <= info.dwCursorPosition.Y; ++y) {
        std::wstring row(static_cast<std::size_t>(info.dwSize.X), L' ');
        DWORD read = 0;
        ReadConsoleOutputCharacterW(screen.get(), row.data(), static_cast<DWORD>(row.size()),
                                    COORD{0, y}, &read);
        row.resize(read);
        row.erase(row.find_last_not_of(L' ') + 1);
        rows.push_back(narrow(row));
    }
    return rows;
}

}  // namespace

std::expected<std::vector<std::string>, ConsoleFailure> consoleRows(DWORD pid) {
    FreeConsole();
    if (!AttachConsole(pid)) {
        return std::unexpected(ConsoleFailure::noConsole);
    }
    std::optional<std::vector<std::string>> rows = attachedRows();
    FreeConsole();
    if (!rows) {
        return std::unexpected(ConsoleFailure::unreadable);
    }
    return std::move(*rows);
}
