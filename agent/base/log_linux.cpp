#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "log.h"
#include "posix.h"

namespace {

class FdSink final : public LogSink {
public:
    explicit FdSink(UniqueFd fd) : fd_(std::move(fd)) {}
    void write(std::string_view line) override {
        if (fd_) {
            writeAll(fd_.get(), line);
        }
    }

private:
    UniqueFd fd_;
};

// Standard error before set-up: the descriptor itself, not a copy, and never closed.
class StandardErrorSink final : public LogSink {
public:
    void write(std::string_view line) override { writeAll(STDERR_FILENO, line); }
};

}  // namespace

LocalTime localNow() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

Result<std::unique_ptr<LogSink>> openLogFile(const std::string& path) {
    // Never through a link, and never a FIFO: the log would go wherever someone pointed it,
    // or the agent would wait at start for a reader.
    std::expected<UniqueFd, int> fd = openRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (!fd) {
        return std::unexpected(pathError("open", path, fd.error()));
    }
    return std::make_unique<FdSink>(std::move(*fd));
}

std::unique_ptr<LogSink> standardOutputSink() {
    // A private copy keeps the logger on this output when descriptor 1 is replaced later.
    return std::make_unique<FdSink>(UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3)));
}

std::unique_ptr<LogSink> standardErrorSink() {
    return std::make_unique<StandardErrorSink>();
}
