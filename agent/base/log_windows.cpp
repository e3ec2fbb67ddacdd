#include "log.h"
#include "win32.h"

namespace {

class FileSink final : public LogSink {
public:
    explicit FileSink(UniqueHandle file) : file_(std::move(file)) {}
    void write(std::string_view line) override { writeAll(file_.get(), line); }

private:
    UniqueHandle file_;
};

// A standard handle is the process's, not ours: it is written to and never closed.
class StandardHandleSink final : public LogSink {
public:
    explicit StandardHandleSink(HANDLE handle) : handle_(handle) {}
    void write(std::string_view line) override {
        if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
            writeAll(handle_, line);
        }
    }

private:
    HANDLE handle_;
};

// Before set-up the logger follows standard error wherever it points at the moment.
class StandardErrorSink final : public LogSink {
public:
    void write(std::string_view line) override {
        StandardHandleSink(GetStdHandle(STD_ERROR_HANDLE)).write(line);
    }
};

}  // namespace

LocalTime localNow() {
    SYSTEMTIME t{};
    GetLocalTime(&t);
    return {t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
}

Result<std::unique_ptr<LogSink>> openLogFile(const std::string& path) {
    // Append-only access makes every write land at the current end, so two agents appending
    // during a self-install interleave whole lines. Never through a link or into a pipe: the
    // log would go wherever someone pointed it.
    std::expected<UniqueHandle, DWORD> file = openRegularFile(
        path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
    if (!file) {
        return std::unexpected(pathError("open", path, file.error()));
    }
    return std::make_unique<FileSink>(std::move(*file));
}

std::unique_ptr<LogSink> standardOutputSink() {
    // Kept as it is now: the pairing console replaces the standard handles later, and log
    // lines must not appear in it.
    return std::make_unique<StandardHandleSink>(GetStdHandle(STD_OUTPUT_HANDLE));
}

std::unique_ptr<LogSink> standardErrorSink() {
    return std::make_unique<StandardErrorSink>();
}
