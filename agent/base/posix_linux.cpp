#include "posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "format.h"

void closeFd(int fd) {
    ::close(fd);
}

std::string errnoText(int err) {
    if (err == notRegularFile) {
        return "not a regular file";
    }
    char buffer[256];
    // GNU strerror_r may return a static string instead of filling the buffer.
    std::string text = ::strerror_r(err, buffer, sizeof buffer);
    if (!text.empty()) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return text;
}

Error pathError(const char* op, const std::string& path, int err) {
    return Error(textf("%s %s: %s", std::string_view(op), path, errnoText(err)));
}

bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::expected<UniqueFd, int> openRegularFile(const std::string& path, int flags, mode_t mode) {
    // Non-blocking only while it is opened: an open of a FIFO waits for its other end.
    UniqueFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
    if (!fd) {
        const int err = errno;
        // ELOOP: the last element is a link; ENXIO: a FIFO without a reader, or a device
        // without its driver, opened for writing.
        return std::unexpected(err == ELOOP || err == ENXIO ? notRegularFile : err);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return std::unexpected(errno);
    }
    if (!S_ISREG(st.st_mode)) {
        return std::unexpected(notRegularFile);
    }
    const int status = ::fcntl(fd.get(), F_GETFL);
    if (status < 0 || ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
        return std::unexpected(errno);
    }
    return fd;
}
